// The CUDA backend in the op-check table: a context of the emulated device
// behind the fake runtime.
#include <gtest/gtest.h>

#include "backends/cuda/cuda_device.h"
#include "gpu/emulator/fake_cuda_runtime.h"
#include "gpu/op_check.h"

namespace {

device_context_t *create_cuda_context(bool reverse, int32_t grid_clamp) {
    fake_cuda_reset();
    fake_cuda_set_reverse_schedule(reverse);
    if (grid_clamp > 0) fake_cuda_set_grid_clamp(grid_clamp);
    cuda_device_t *device = nullptr;
    if (cuda_device_create(0, &device) != KR_STATUS_SUCCESS) return nullptr;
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

const bool registered = (op_check_register_backend({"cuda", BACKEND_CUDA, create_cuda_context, destroy_cuda_context}),
                         true);

}  // namespace
