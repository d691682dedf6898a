// The CUDA backend in the op-check table: a context of the emulated device
// behind the fake runtime. The context is on the second of two devices, and
// the first is made current before every launcher runs: each launcher must
// make its own device current, so every runtime call it makes (allocations,
// copies, fills, launches) happens on that device.
#include <gtest/gtest.h>

#include "backends/cuda/cuda_device.h"
#include "gpu/emulator/fake_cuda_runtime.h"
#include "gpu/op_check.h"

namespace {

device_context_t *create_cuda_context(bool reverse, int32_t grid_clamp) {
    fake_cuda_reset();
    fake_cuda_set_device_count(2);
    fake_cuda_set_reverse_schedule(reverse);
    if (grid_clamp > 0) fake_cuda_set_grid_clamp(grid_clamp);
    cuda_device_t *device = nullptr;
    if (cuda_device_create(1, &device) != KR_STATUS_SUCCESS) return nullptr;
    device_context_t *context = nullptr;
    if (device_context_create(BACKEND_CUDA, device, &context) != KR_STATUS_SUCCESS) {
        cuda_device_destroy(device);
        return nullptr;
    }
    return context;
}

void destroy_cuda_context(device_context_t *context) {
    device_context_destroy(context);
    EXPECT_EQ(fake_cuda_live_allocations(), 0) << "device memory left allocated";
    EXPECT_EQ(fake_cuda_live_streams(), 0) << "streams left alive";
}

// Calls made on device 0 before the launcher ran.
int64_t calls_on_the_other_device = 0;

void make_the_other_device_current(device_context_t *) {
    ASSERT_EQ(cuda_rt_set_device(0), CUDA_RT_SUCCESS);
    calls_on_the_other_device = fake_cuda_device_calls(0);
}

void expect_no_call_on_the_other_device(device_context_t *) {
    EXPECT_EQ(fake_cuda_device_calls(0), calls_on_the_other_device)
        << "the launcher worked on another device than its own: it did not make its device current";
}

gpu_backend_entry_t cuda_entry() {
    // Attention with relative positions has no launcher (it has a CPU one).
    gpu_backend_entry_t entry = {"cuda", BACKEND_CUDA, create_cuda_context, destroy_cuda_context,
                                 {OP_ATTENTION_REL_POS}};
    entry.before_call = make_the_other_device_current;
    entry.after_call = expect_no_call_on_the_other_device;
    return entry;
}

const bool registered = (op_check_register_backend(cuda_entry()), true);

}  // namespace
