// The Metal backend in the op-check table: contexts of the Metal test
// runtime at SIMD widths 32 and 8, each at a threadgroup limit of whole SIMD
// groups and at one that is not a power of two.
#if KR_METAL_TEST_RUNTIME
#include <gtest/gtest.h>

#include "backends/metal/metal_backend.h"
#include "gpu/op_check.h"
#include "metal/runtime/metal_runtime.h"
#include "metal/runtime/objc_runtime.h"

namespace {

template <uint32_t simd_width, uint32_t max_threads>
device_context_t *create_metal_context(bool reverse, int32_t) {
    metal_backend_install();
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

const bool registered = (metal_backend_install(),
                         op_check_register_backend({"metal_w32_t1024", BACKEND_METAL, create_metal_context<32, 1024>,
                                                    destroy_metal_context}),
                         op_check_register_backend({"metal_w32_t896", BACKEND_METAL, create_metal_context<32, 896>,
                                                    destroy_metal_context}),
                         op_check_register_backend({"metal_w8_t256", BACKEND_METAL, create_metal_context<8, 256>,
                                                    destroy_metal_context}),
                         op_check_register_backend({"metal_w8_t200", BACKEND_METAL, create_metal_context<8, 200>,
                                                    destroy_metal_context}),
                         true);

}  // namespace
#endif
