// Work buffers kept on the CPU device: kept while large enough, replaced
// when they must grow, emptied by a failed allocation and by a release,
// freed with the device (LeakSanitizer checks the last part).
#include <gtest/gtest.h>
#include <stdint.h>

#include "core/cpu/cpu_device.h"

namespace {

int allocations = 0;
void *counting_alloc(int64_t size, int64_t alignment) {
    allocations++;
    return cpu_work_alloc(size, alignment);
}
void *failing_alloc(int64_t, int64_t) { return nullptr; }

TEST(CpuWork, SlotsKeepGrowAndRelease) {
    cpu_device_t *dev = nullptr;
    ASSERT_EQ(cpu_device_create(1, &dev), KR_STATUS_SUCCESS);
    for (const cpu_work_slot_t &slot : dev->work) EXPECT_EQ(slot.data, nullptr);
    allocations = 0;
    void *first = cpu_device_work(dev, CPU_WORK_DENSE_SUMS, 1000, 64, counting_alloc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    // Smaller or equal: the same buffer, no allocation.
    EXPECT_EQ(cpu_device_work(dev, CPU_WORK_DENSE_SUMS, 1000, 64, counting_alloc), first);
    EXPECT_EQ(cpu_device_work(dev, CPU_WORK_DENSE_SUMS, 10, 64, counting_alloc), first);
    EXPECT_EQ(allocations, 1);
    // Larger: a new buffer of the new size.
    void *grown = cpu_device_work(dev, CPU_WORK_DENSE_SUMS, 5000, 64, counting_alloc);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(dev->work[CPU_WORK_DENSE_SUMS].bytes, 5000);
    EXPECT_EQ(allocations, 2);
    // Other slots are their own.
    ASSERT_NE(cpu_device_work(dev, CPU_WORK_QMATMUL_TILE, 8, 64, counting_alloc), nullptr);
    // A failed growth leaves the slot empty; the next request allocates again.
    EXPECT_EQ(cpu_device_work(dev, CPU_WORK_DENSE_SUMS, 6000, 64, failing_alloc), nullptr);
    EXPECT_EQ(dev->work[CPU_WORK_DENSE_SUMS].data, nullptr);
    EXPECT_EQ(dev->work[CPU_WORK_DENSE_SUMS].bytes, 0);
    ASSERT_NE(cpu_device_work(dev, CPU_WORK_DENSE_SUMS, 16, 64, counting_alloc), nullptr);
    cpu_device_release_work(dev);
    for (const cpu_work_slot_t &slot : dev->work) EXPECT_EQ(slot.data, nullptr);
    // Kept buffers go with the device.
    ASSERT_NE(cpu_device_work(dev, CPU_WORK_QMATMUL_INPUTS, 4096, 64, counting_alloc), nullptr);
    cpu_device_destroy(dev);
}

}  // namespace
