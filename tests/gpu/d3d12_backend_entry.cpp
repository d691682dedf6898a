// The Direct3D 12 backend in the op-check table: a context on the Direct3D
// 12 test device, whose shaders run on Mesa's CPU Vulkan driver.
#include <gtest/gtest.h>

#include "backends/d3d12/d3d12_backend.h"
#include "gpu/d3d12_op_check_rules.h"
#include "tests/d3d12/d3d12_group_clamp.h"
#include "tests/d3d12/device/test_device.h"

namespace {

// The device has one schedule: the second run of a case lowers the group
// clamp to 2 instead, so every shader's grid-stride loop takes several
// rounds on the table's shapes (the first run takes the shape's clamp).
// Mesa's CPU driver stops an invocation silently after 65535 loop
// iterations: the top-k shader's thread takes k x experts of them per row,
// so its rows share 4 groups (75 rows of "past a block" each, not 150).
int32_t lowered_group_clamp(const op_case_t &c, const op_shape_t &) { return c.op == OP_TOPK_SOFTMAX ? 4 : 2; }

device_context_t *create_d3d12_context(bool, int32_t grid_clamp) {
    d3d12_test_reset();
    d3d12_set_group_clamp(grid_clamp);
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
    d3d12_set_group_clamp(0);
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
    entry.second_run_grid_clamp = lowered_group_clamp;
    return entry;
}

const bool registered = (op_check_register_backend(d3d12_entry()), testing::AddGlobalTestEnvironment(new D3d12Slots),
                         true);

}  // namespace
