// The CUDA device and memory operations against the fake runtime: creation
// failures (each with its message, status and nothing left allocated),
// listing, mappings and the copy failures.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "backends/cuda/cuda_device.h"
#include "core/device_context.h"
#include "api/kr_orrin.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "gpu/emulator/fake_cuda_runtime.h"
#include "support/error_stack_helpers.h"

namespace {

// The calling thread's messages since the last call.
std::vector<std::string> messages() {
    // Drains the calling thread's messages and restarts the stack, so each call sees only what
    // happened since the previous one; SetUp calls it to drop whatever earlier tests left behind.
    std::vector<std::string> lines = take_error_stack();
    error_stack_begin();
    return lines;
}
// Same as messages() but returns the numeric codes, again restarting the stack so consecutive
// checks do not see each other's codes.
std::vector<int64_t> codes() {
    std::vector<int64_t> list = take_error_codes();
    error_stack_begin();
    return list;
}

// Resets the fake runtime before each test, and after it requires no device allocation or stream
// still alive, so every test must destroy whatever it creates.
class CudaDevice : public testing::Test {
   protected:
    void SetUp() override {
        fake_cuda_reset();
        messages();
    }
    void TearDown() override {
        EXPECT_EQ(fake_cuda_live_allocations(), 0);
        EXPECT_EQ(fake_cuda_live_streams(), 0);
    }
};

// One creation failure: arrange injects the fault into the freshly reset runtime, and code is the
// error code that must appear in the single message, printed in hex.
struct creation_case_t {
    const char *what;
    void (*arrange)();
    int32_t index;
    kr_status_t status;
    int64_t code;
    const char *text;  // expected in the message, or null
};

TEST_F(CudaDevice, CreationFailuresReleaseEverything) {
    const creation_case_t cases[] = {
        {"no driver", [] { fake_cuda_fail(FAKE_CUDA_GET_DEVICE_COUNT, 0, CUDA_RT_ERROR_INSUFFICIENT_DRIVER); }, 0, 7,
         820, "Failed to communicate with device."},
        {"index 2 of 2", [] { fake_cuda_set_device_count(2); }, 2, 3, 821,
         "GPU device index `2` is out of range. Found `2` available GPU devices."},
        {"negative index", [] {}, -1, 7, 820, nullptr},
        {"set device fails", [] { fake_cuda_fail(FAKE_CUDA_SET_DEVICE, 1, CUDA_RT_ERROR_INVALID_DEVICE); }, 0, 7, 820,
         nullptr},
        {"get device fails", [] { fake_cuda_fail(FAKE_CUDA_GET_DEVICE, 1, CUDA_RT_ERROR_INVALID_VALUE); }, 0, 7, 820,
         nullptr},
        {"probe launch refused", [] { fake_cuda_fail(FAKE_CUDA_LAUNCH, 1, CUDA_RT_ERROR_NO_KERNEL_IMAGE); }, 0, 7, 822,
         "GPU device drivers are incompatible (device error: no kernel image is available for execution on the "
         "device). Refer to docs to find the appropriate version for updating."},
        {"probe faults afterwards", [] { fake_cuda_fault_launch(1, CUDA_RT_ERROR_LAUNCH_FAILURE); }, 0, 7, 822,
         "unspecified launch failure"},
        {"warp of 16", [] { fake_cuda_properties().warp_size = 16; }, 0, 7, 823,
         "Selected GPU device is incompatible with the library."},
        {"grid x of 65534", [] { fake_cuda_properties().max_grid_dims[0] = 65534; }, 0, 7, 823, nullptr},
        {"properties unreadable", [] { fake_cuda_fail(FAKE_CUDA_GET_PROPERTIES, 1, CUDA_RT_ERROR_INVALID_VALUE); }, 0,
         7, 823, nullptr},
        {"first stream", [] { fake_cuda_fail(FAKE_CUDA_STREAM_CREATE, 1, CUDA_RT_ERROR_MEMORY_ALLOCATION); }, 0, 7, 829,
         "Failed to create gpu stream."},
        {"sixth stream", [] { fake_cuda_fail(FAKE_CUDA_STREAM_CREATE, 6, CUDA_RT_ERROR_MEMORY_ALLOCATION); }, 0, 7, 829,
         nullptr},
    };
    // Each case resets the runtime first, because an injected failure or changed property would
    // otherwise carry into the next case.
    for (const creation_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        fake_cuda_reset();
        c.arrange();
        // A non-null sentinel rather than null, so the check below can tell "left untouched" from
        // "overwritten with null".
        cuda_device_t *device = reinterpret_cast<cuda_device_t *>(0x1);
        EXPECT_EQ(cuda_device_create(c.index, &device), c.status);
        EXPECT_EQ(device, reinterpret_cast<cuda_device_t *>(0x1)) << "the out pointer is written only on success";
        const std::vector<std::string> stack = messages();
        // Exactly one message: a failure must not stack a second report on top of its own.
        ASSERT_EQ(stack.size(), 1u);
        char code[16];
        // The code is searched as eight uppercase hex digits; for example 820 is 0x334, so the
        // message must contain "00000334".
        snprintf(code, sizeof(code), "%08X", static_cast<unsigned>(c.code));
        EXPECT_NE(stack[0].find(code), std::string::npos) << stack[0];
        if (c.text != nullptr) {
            EXPECT_NE(stack[0].find(c.text), std::string::npos) << stack[0];
        }
        // Even the sixth-stream case, which fails after earlier streams were created, must leave
        // no stream or allocation behind.
        EXPECT_EQ(fake_cuda_live_streams(), 0);
        EXPECT_EQ(fake_cuda_live_allocations(), 0);
    }
}

// Host records that cannot be allocated: 200 and status 1, nothing left.
int g_calloc_countdown = 0;
// Counts down on every call and returns null only on the call that reaches zero; with a countdown
// of 2 the first call allocates and the second fails, and later calls go below zero and allocate
// again.
void *failing_calloc(size_t count, size_t size) {
    return --g_calloc_countdown == 0 ? nullptr : calloc(count, size);
}

// Fails each of the three host records of creation in turn, then the first record of the device
// listing.
TEST_F(CudaDevice, HostRecordFailuresGive200) {
    // The handle, the property record and the stream array, in that order.
    for (int nth = 1; nth <= 3; nth++) {
        SCOPED_TRACE(nth);
        fake_cuda_reset();
        g_calloc_countdown = nth;
        cuda_record_calloc = failing_calloc;
        cuda_device_t *device = nullptr;
        EXPECT_EQ(cuda_device_create(0, &device), KR_STATUS_OUT_OF_MEMORY);
        // The real calloc is put back right after the call, so the fixture's later work and the
        // next iteration allocate normally.
        cuda_record_calloc = calloc;
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(codes(), std::vector<int64_t>{200});
        EXPECT_EQ(fake_cuda_live_streams(), 0);
    }
    g_calloc_countdown = 1;
    cuda_record_calloc = failing_calloc;
    char **names = nullptr;
    int32_t count = -1;
    // The list fails as a whole: names stays null and the count, set to -1 beforehand, must come
    // back as 0.
    EXPECT_EQ(cuda_list_devices(&names, &count), KR_STATUS_OUT_OF_MEMORY);
    cuda_record_calloc = calloc;
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(codes(), std::vector<int64_t>{200});
}

// A failed driver-version query is kept only as text in the device info; creation still succeeds
// and records no message.
TEST_F(CudaDevice, CreationReadsTheDeviceAndVersionFailuresOnlyLeaveText) {
    fake_cuda_set_device_count(3);
    fake_cuda_fail(FAKE_CUDA_DRIVER_VERSION, 1, CUDA_RT_ERROR_INSUFFICIENT_DRIVER);
    cuda_device_t *device = nullptr;
    ASSERT_EQ(cuda_device_create(2, &device), KR_STATUS_SUCCESS);
    EXPECT_EQ(device->device_ordinal, 2);
    EXPECT_EQ(device->info->cc_major, 7);
    EXPECT_EQ(device->info->cc_minor, 5);
    // Compute capability 7.5 and four multiprocessors are what the emulated device reports.
    EXPECT_EQ(cuda_multiprocessor_count(device), 4);
    EXPECT_STREQ(device->info->driver_version_error,
                 "CUDA driver version is insufficient for CUDA runtime version");
    EXPECT_EQ(device->info->runtime_version, 13000);
    EXPECT_EQ(device->info->runtime_version_error, nullptr);
    // The device keeps CUDA_STREAM_COUNT streams alive until it is destroyed, which TearDown then
    // checks.
    EXPECT_EQ(fake_cuda_live_streams(), CUDA_STREAM_COUNT);
    // The probe ran once, with one thread.
    ASSERT_EQ(fake_cuda_launches().size(), 1u);
    EXPECT_EQ(fake_cuda_launches()[0].name, "compatibility_test_kernel");
    // The grid width times the block width is the total thread count of a one-dimensional launch;
    // here it must be 1.
    EXPECT_EQ(fake_cuda_launches()[0].grid.x * fake_cuda_launches()[0].block.x, 1u);
    EXPECT_TRUE(messages().empty());
    cuda_device_destroy(device);
    // Destroying null must be accepted without effect.
    cuda_device_destroy(nullptr);
}

TEST_F(CudaDevice, ListsEveryDeviceOrNothingWithoutADriver) {
    fake_cuda_set_device_count(2);
    char **names = nullptr;
    int32_t count = -1;
    ASSERT_EQ(cuda_list_devices(&names, &count), KR_STATUS_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "gpu:0 - Emulated GPU");
    EXPECT_STREQ(names[1], "gpu:1 - Emulated GPU");
    cuda_free_device_list(names, count);
    // Freeing a null list with a nonzero count must also be accepted.
    cuda_free_device_list(nullptr, 3);

    // Without a driver, listing still succeeds with an empty list, but code 820 is left on the
    // stack.
    fake_cuda_fail(FAKE_CUDA_GET_DEVICE_COUNT, 1, CUDA_RT_ERROR_INSUFFICIENT_DRIVER);
    ASSERT_EQ(cuda_list_devices(&names, &count), KR_STATUS_SUCCESS);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(codes(), std::vector<int64_t>{820});

    // A property failure fails the list and hands out nothing.
    fake_cuda_fail(FAKE_CUDA_GET_PROPERTIES, 2, CUDA_RT_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuda_list_devices(&names, &count), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(codes(), std::vector<int64_t>{820});
}

TEST_F(CudaDevice, HardwareListShowsTheCpuThenTheGpus) {
    fake_cuda_set_device_count(2);
    char **devices = nullptr;
    int32_t count = 0;
    ASSERT_EQ(kr_orrin_list_hardware_devices(&devices, &count), KR_STATUS_SUCCESS);
    ASSERT_EQ(count, 3);
    // The CPU entry comes first and starts with "cpu:[0-"; the text after that is not checked.
    EXPECT_EQ(std::string(devices[0]).rfind("cpu:[0-", 0), 0u) << devices[0];
    EXPECT_STREQ(devices[1], "gpu:0 - Emulated GPU");
    EXPECT_STREQ(devices[2], "gpu:1 - Emulated GPU");
    kr_orrin_free_hardware_devices(devices, count);
    // "gpu:1" selects the second device through the device string.
    device_context_t *context = nullptr;
    // The number after "gpu:" selects the device ordinal: "gpu:1" gives ordinal 1.
    ASSERT_EQ(select_device("gpu:1", &context), KR_STATUS_SUCCESS);
    EXPECT_EQ(context->backend_kind, BACKEND_CUDA);
    EXPECT_EQ(static_cast<cuda_device_t *>(context->backend)->device_ordinal, 1);
    device_context_destroy(context);
    EXPECT_TRUE(codes().empty());
}

// Adds a device 0 to each test, destroyed before the base TearDown so the leak checks run after
// its streams are gone.
class CudaBuffers : public CudaDevice {
   protected:
    void SetUp() override {
        CudaDevice::SetUp();
        ASSERT_EQ(cuda_device_create(0, &device_), KR_STATUS_SUCCESS);
    }
    void TearDown() override {
        cuda_device_destroy(device_);
        CudaDevice::TearDown();
    }
    cuda_device_t *device_ = nullptr;
};

TEST_F(CudaBuffers, NestedMapsShareOneShadow) {
    buffer_t *buffer = cuda_buffer_alloc(device_, 64, BUFFER_FLAG_WORK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(cuda_buffer_size(device_, buffer), 64);
    EXPECT_EQ(cuda_buffer(buffer)->flags, BUFFER_FLAG_WORK);
    uint8_t bytes[64];
    for (int i = 0; i < 64; i++) bytes[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(cuda_buffer_write(device_, buffer, bytes, 0, 64), KR_STATUS_SUCCESS);

    uint8_t *first = static_cast<uint8_t *>(cuda_buffer_map(device_, buffer, true));
    ASSERT_NE(first, nullptr);
    // Mapped shadows are 64-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    EXPECT_EQ(first[10], 10);
    first[10] = 99;
    // A nested map with read downloads again, over the host's write.
    uint8_t *second = static_cast<uint8_t *>(cuda_buffer_map(device_, buffer, true));
    EXPECT_EQ(second, first);
    EXPECT_EQ(cuda_buffer(buffer)->map_count, 2);
    EXPECT_EQ(second[10], 10);
    second[11] = 77;
    // With two maps open, unmapping only lowers the count; the shadow stays at the same address.
    cuda_buffer_unmap(device_, buffer, true);
    EXPECT_EQ(cuda_buffer(buffer)->map_count, 1);
    EXPECT_EQ(cuda_buffer(buffer)->host_shadow, first);
    cuda_buffer_unmap(device_, buffer, false);
    EXPECT_EQ(cuda_buffer(buffer)->map_count, 0);
    EXPECT_EQ(cuda_buffer(buffer)->host_shadow, nullptr);
    uint8_t back[64];
    ASSERT_EQ(cuda_buffer_read(device_, buffer, back, 0, 64), KR_STATUS_SUCCESS);
    // Although the final unmap passed false, the 77 written through the nested mapping must reach
    // the device.
    EXPECT_EQ(back[11], 77);  // the dirty unmap uploaded the whole shadow
    cuda_buffer_free(device_, buffer);
    // Freeing null must be accepted.
    cuda_buffer_free(device_, nullptr);
}

TEST_F(CudaBuffers, CopyFailuresReportTheirCodes) {
    buffer_t *buffer = cuda_buffer_alloc(device_, 32, 0);
    ASSERT_NE(buffer, nullptr);
    uint8_t bytes[32] = {};

    fake_cuda_fail(FAKE_CUDA_MEMCPY_TO_DEVICE, 1, CUDA_RT_ERROR_LAUNCH_FAILURE);
    EXPECT_EQ(cuda_buffer_write(device_, buffer, bytes, 0, 32), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(codes(), std::vector<int64_t>{826});
    fake_cuda_fail(FAKE_CUDA_MEMCPY_FROM_DEVICE, 1, CUDA_RT_ERROR_LAUNCH_FAILURE);
    EXPECT_EQ(cuda_buffer_read(device_, buffer, bytes, 0, 32), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(codes(), std::vector<int64_t>{827});
    // Ranges outside the buffer fail without touching device memory.
    EXPECT_EQ(cuda_buffer_write(device_, buffer, bytes, 8, 32), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(cuda_buffer_read(device_, buffer, bytes, -4, 8), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(codes(), (std::vector<int64_t>{826, 827}));

    // A failed download at the first map: null, no count, no shadow.
    fake_cuda_fail(FAKE_CUDA_MEMCPY_FROM_DEVICE, 1, CUDA_RT_ERROR_LAUNCH_FAILURE);
    EXPECT_EQ(cuda_buffer_map(device_, buffer, true), nullptr);
    EXPECT_EQ(cuda_buffer(buffer)->map_count, 0);
    EXPECT_EQ(cuda_buffer(buffer)->host_shadow, nullptr);
    EXPECT_EQ(codes(), std::vector<int64_t>{827});
    // ... at a nested map: the outer mapping and its shadow stay.
    void *outer = cuda_buffer_map(device_, buffer, false);
    ASSERT_NE(outer, nullptr);
    fake_cuda_fail(FAKE_CUDA_MEMCPY_FROM_DEVICE, 1, CUDA_RT_ERROR_LAUNCH_FAILURE);
    EXPECT_EQ(cuda_buffer_map(device_, buffer, true), nullptr);
    EXPECT_EQ(cuda_buffer(buffer)->map_count, 1);
    EXPECT_EQ(cuda_buffer(buffer)->host_shadow, outer);
    // Drops the 827 left by the nested map's failure before the unmap check.
    messages();
    // A failed upload at unmap is reported and still ends the mapping.
    fake_cuda_fail(FAKE_CUDA_MEMCPY_TO_DEVICE, 1, CUDA_RT_ERROR_LAUNCH_FAILURE);
    // The upload failure gives 826, yet the count and the shadow are cleared, so the buffer is not
    // left mapped.
    cuda_buffer_unmap(device_, buffer, true);
    EXPECT_EQ(cuda_buffer(buffer)->map_count, 0);
    EXPECT_EQ(cuda_buffer(buffer)->host_shadow, nullptr);
    EXPECT_EQ(codes(), std::vector<int64_t>{826});
    cuda_buffer_free(device_, buffer);
}

TEST_F(CudaBuffers, AllocationFailureGives825AndNull) {
    fake_cuda_fail(FAKE_CUDA_MALLOC, 1, CUDA_RT_ERROR_MEMORY_ALLOCATION);
    EXPECT_EQ(cuda_buffer_alloc(device_, 16, 0), nullptr);
    // A size of -1 must also give 825 and null, even though the single injected malloc failure was
    // already used by the call before.
    EXPECT_EQ(cuda_buffer_alloc(device_, -1, 0), nullptr);
    EXPECT_EQ(codes(), (std::vector<int64_t>{825, 825}));
    void *host = cuda_host_alloc(device_, 100);
    ASSERT_NE(host, nullptr);
    // Host allocations follow the same 64-byte alignment as mapped shadows.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(host) % 64, 0u);
    cuda_host_free(device_, host);
}

TEST_F(CudaBuffers, EveryEntryPointMakesTheDeviceCurrentOnItsThread) {
    fake_cuda_set_device_count(2);
    cuda_device_t *second = nullptr;
    ASSERT_EQ(cuda_device_create(1, &second), KR_STATUS_SUCCESS);
    buffer_t *buffer = nullptr;
    std::thread worker([&] {
        // A new thread has no current device; the allocation must select device 1 on that thread
        // itself.
        EXPECT_EQ(fake_cuda_current_device(), -1);
        buffer = cuda_buffer_alloc(second, 16, 0);
        EXPECT_EQ(fake_cuda_current_device(), 1);
    });
    worker.join();
    ASSERT_NE(buffer, nullptr);
    // A failing set-device is a communication failure of the call.
    fake_cuda_fail(FAKE_CUDA_SET_DEVICE, 1, CUDA_RT_ERROR_INVALID_DEVICE);
    uint8_t bytes[16] = {};
    EXPECT_EQ(cuda_buffer_write(second, buffer, bytes, 0, 16), KR_STATUS_RUNTIME_ERROR);
    // A failed set-device reports 820, then 310 for the write it interrupted.
    EXPECT_EQ(codes(), (std::vector<int64_t>{820, 310}));
    cuda_buffer_free(second, buffer);
    cuda_device_destroy(second);
}

TEST_F(CudaBuffers, LaunchFailuresGive828) {
    // Through a launcher: a refused launch, then an asynchronous fault that
    // the next launch check reports.
    device_context_t *context = nullptr;
    ASSERT_EQ(device_context_create(BACKEND_CUDA, device_, &context), KR_STATUS_SUCCESS);
    buffer_t *buffer = cuda_buffer_alloc(device_, 64, 0);
    ASSERT_NE(buffer, nullptr);
    elementwise_args_t args = {buffer, buffer, buffer, 16, 0, 0, 0};
    fake_cuda_fail(FAKE_CUDA_LAUNCH, 1, CUDA_RT_ERROR_INVALID_CONFIGURATION);
    EXPECT_EQ(run_op(context, OP_ADD, &args), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(codes(), std::vector<int64_t>{828});
    // The fault is injected into the next launch and shows up at that launch's check, so the
    // second run fails.
    fake_cuda_fault_launch(1, CUDA_RT_ERROR_LAUNCH_FAILURE);
    EXPECT_EQ(run_op(context, OP_ADD, &args), KR_STATUS_RUNTIME_ERROR);
    // A third run succeeds, and only one 828 is on the stack for the fault: it is reported once
    // and then cleared.
    EXPECT_EQ(run_op(context, OP_ADD, &args), KR_STATUS_SUCCESS);  // the fault is reported once
    EXPECT_EQ(codes(), std::vector<int64_t>{828});
    cuda_buffer_free(device_, buffer);
    // The context owns the handle now.
    device_context_destroy(context);
    // The context destroys the device itself, so the fixture's pointer is cleared and TearDown
    // destroys null, which is accepted.
    device_ = nullptr;
}

}  // namespace
