// The Metal backend in the op-check table: contexts of the Metal test
// runtime at SIMD widths 32 and 8, each at a threadgroup limit of whole SIMD
// groups and at one that is not a power of two.
#if KR_METAL_TEST_RUNTIME
#include <gtest/gtest.h>

#include "backends/metal/metal_backend.h"
#include "core/device_select.h"
#include "gpu/op_check.h"
#include "metal/runtime/metal_runtime.h"
#include "metal/runtime/objc_runtime.h"

namespace {

template <uint32_t simd_width, uint32_t max_threads>
device_context_t *create_metal_context(bool reverse, int32_t) {
    metal_test_reset();
    metal_test_config.simd_width = simd_width;
    metal_test_config.max_threads = max_threads;
    metal_test_config.reverse_schedule = reverse;
    metal_device_t *device = nullptr;
    if (metal_device_create(0, &device) != KR_STATUS_SUCCESS) return nullptr;
    device_context_t *context = nullptr;
    if (device_context_create(BACKEND_METAL, device, &context) != KR_STATUS_SUCCESS) {
        metal_device_destroy(device);
        return nullptr;
    }
    return context;
}

void destroy_metal_context(device_context_t *context) {
    device_context_destroy(context);
    EXPECT_EQ(objc_test_live_objects(), 0) << "Metal objects left alive: " << objc_test_live_summary();
}

// The error function and the hyperbolic tangent's double-precision step of
// the host GELU have no exact Metal counterpart: 1 + tanh cancels near the
// negative end of GELU, and the error function is a polynomial of absolute
// error near 2e-7, both scaled by x / 2 (absolute errors up to about 4e-7
// over a few thousand inputs in [-10, 10]).
void metal_tolerance(uint32_t op, float *absolute, float *relative) {
    if (op == OP_GELU_TANH || op == OP_GELU_ERF) {
        *absolute = *absolute > 1e-6f ? *absolute : 1e-6f;
        *relative = *relative > 2e-6f ? *relative : 2e-6f;
    }
}

gpu_backend_entry_t metal_entry(const char *name, device_context_t *(*create)(bool, int32_t)) {
    // Attention with relative positions has no kernel (it has a CPU one).
    gpu_backend_entry_t entry = {name, BACKEND_METAL, create, destroy_metal_context, {OP_ATTENTION_REL_POS}};
    // Copies and fills of bytes not in multiples of 4, cropping pad copies
    // and shapes beyond a pipeline's limits go to the host implementation.
    entry.declines_by_choice = true;
    entry.tolerance = metal_tolerance;
    return entry;
}

// Fills kind 4 of the op tables and memory ops; the device list and "gpu"
// stay the CUDA backend's in this program.
bool install_metal_slots() {
    const gpu_backend_hooks_t gpu = gpu_backend_hooks;
    metal_backend_install();
    gpu_backend_hooks = gpu;
    memory_ops.list_devices[BACKEND_METAL] = nullptr;
    memory_ops.free_device_list[BACKEND_METAL] = nullptr;
    return true;
}

const bool registered = (install_metal_slots(),
                         op_check_register_backend(metal_entry("metal_w32_t1024", create_metal_context<32, 1024>)),
                         op_check_register_backend(metal_entry("metal_w32_t896", create_metal_context<32, 896>)),
                         op_check_register_backend(metal_entry("metal_w8_t256", create_metal_context<8, 256>)),
                         op_check_register_backend(metal_entry("metal_w8_t200", create_metal_context<8, 200>)),
                         true);

}  // namespace
#endif
