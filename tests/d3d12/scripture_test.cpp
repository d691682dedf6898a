// The committed scripture model generates the CPU's greedy tokens on the
// Direct3D 12 test device.
#include <unistd.h>

#include <string>

#include "core/device_select.h"
#include "support/greedy_completion.h"
#include "tests/d3d12/d3d12_fixture.h"

namespace {

// Adapts d3d12_device_create to the hook's void ** form, writing the out pointer only on success
// so a failed creation leaves the caller's pointer as it was.
kr_status_t create_d3d12(int32_t index, void **out) {
    d3d12_device_t *device = nullptr;
    kr_status_t status = d3d12_device_create(index, &device);
    if (status == KR_STATUS_SUCCESS) *out = device;
    return status;
}

TEST_F(D3d12Test, ScriptureModelGeneratesTheCpuTokens) {
    if (access(scripture_model_path().c_str(), R_OK) != 0) GTEST_SKIP() << scripture_model_path() << " is absent";
    const std::string expected = greedy_completion("cpu:1", 12);
    ASSERT_FALSE(expected.empty());
    // The hooks are swapped only around the "gpu" run and restored before any check, so the CPU
    // reference uses the default hooks and later tests inherit them.
    const gpu_backend_hooks_t saved = gpu_backend_hooks;
    gpu_backend_hooks = {BACKEND_D3D12, create_d3d12, d3d12_device_destroy};
    const std::string actual = greedy_completion("gpu", 12);
    gpu_backend_hooks = saved;
    EXPECT_EQ(actual, expected);
    // More than 100 submitted lists shows the twelve tokens were computed on the device.
    EXPECT_GT(d3d12_test_lists_submitted(), 100);
}

}  // namespace
