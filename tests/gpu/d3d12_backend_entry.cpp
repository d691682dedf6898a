// The Direct3D 12 backend in the op-check table: a context on the Direct3D
// 12 test device, whose shaders run on Mesa's CPU Vulkan driver.
#include <gtest/gtest.h>

#include "backends/d3d12/d3d12_backend.h"
#include "gpu/d3d12_op_check_rules.h"
#include "tests/d3d12/device/test_device.h"

namespace {

// The device has one schedule, so both runs of a case are the same
// dispatches. Its group clamp stays at 65535: a lowered clamp cuts every
// axis of a dispatch, and the attention shaders do not step along all of
// theirs (tests/d3d12 runs the elementwise shaders past a lowered clamp).
device_context_t *create_d3d12_context(bool, int32_t) {
    d3d12_test_reset();
    d3d12_device_t *device = nullptr;
    if (d3d12_device_create(0, &device) != KR_STATUS_SUCCESS) return nullptr;
    device_context_t *context = nullptr;
    if (device_context_create(BACKEND_D3D12, device, &context) != KR_STATUS_SUCCESS) {
        d3d12_device_destroy(device);
        return nullptr;
    }
    return context;
}

void destroy_d3d12_context(device_context_t *context) {
    device_context_destroy(context);
    EXPECT_EQ(d3d12_test_hazard_count(), 0) << d3d12_test_last_hazard();
    EXPECT_EQ(d3d12_test_unimplemented_calls(), 0);
    EXPECT_EQ(d3d12_test_empty_views(), 0);
    EXPECT_EQ(d3d12_test_live_objects(), 0) << "device objects left alive";
}

// The backend's op slots are installed before the first test runs (the
// table checks which slots are empty), not during static initialisation.
class D3d12Slots : public testing::Environment {
   public:
    void SetUp() override { d3d12_register_backend(); }
};

gpu_backend_entry_t d3d12_entry() {
    gpu_backend_entry_t entry = {"d3d12", BACKEND_D3D12, create_d3d12_context, destroy_d3d12_context,
                                 d3d12_unimplemented_ops()};
    entry.extra_tolerance = d3d12_tolerance;
    entry.declines = d3d12_declines;
    return entry;
}

const bool registered = (op_check_register_backend(d3d12_entry()), testing::AddGlobalTestEnvironment(new D3d12Slots),
                         true);

}  // namespace
