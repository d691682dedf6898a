// The Direct3D 12 backend with the Windows build's shader bytecode on Wine's
// Direct3D 12 (run by scripts/windows_check.sh): every op of the shared GPU
// op-check table against its host implementation, the quantised product over
// every width on both paths, and the committed model's greedy tokens on the
// device against the CPU's.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "backends/d3d12/d3d12_backend.h"
#include "core/device_context.h"
#include "gpu/d3d12_op_check_rules.h"
#include "support/greedy_completion.h"
#include "tests/d3d12/qmatmul_check.h"

namespace {

// Wine's adapter on Mesa's CPU driver is a software adapter of feature level
// 11_0, which the library's adapter choice passes over.
bool any_adapter(const d3d12_adapter_entry_t *) { return true; }

// One context serves every run of the table: making one on Wine compiles all
// 29 pipelines (seconds each for the quantised product's), and the device
// has one schedule and no grid clamp of its own to lower, so a fresh one per
// run would repeat the same dispatches at many times the cost. The buffers
// of a run are freed after it; the ops' scratch buffers stay, as in a model.
device_context_t *shared_context = nullptr;

device_context_t *create_d3d12_context(bool, int32_t) {
    if (shared_context != nullptr) return shared_context;
    d3d12_device_t *device = nullptr;
    if (d3d12_device_create(0, &device) != KR_STATUS_SUCCESS) return nullptr;
    if (device_context_create(BACKEND_D3D12, device, &shared_context) != KR_STATUS_SUCCESS) {
        d3d12_device_destroy(device);
        return nullptr;
    }
    return shared_context;
}

void keep_d3d12_context(device_context_t *) {}

// Before the first test: the adapter hooks, and the backend's op slots (the
// table skips an op whose slot is empty). After the last: the context.
class WineDirect3d12 : public testing::Environment {
   public:
    void SetUp() override {
        d3d12_adapter_filter = any_adapter;
        d3d12_feature_level = D3D_FEATURE_LEVEL_11_0;
        d3d12_register_backend();
    }
    void TearDown() override {
        device_context_destroy(shared_context);
        shared_context = nullptr;
    }
};

gpu_backend_entry_t d3d12_entry() {
    gpu_backend_entry_t entry = {"d3d12", BACKEND_D3D12, create_d3d12_context, keep_d3d12_context,
                                 d3d12_unimplemented_ops()};
    entry.extra_tolerance = d3d12_tolerance;
    entry.declines = d3d12_declines;
    return entry;
}

const bool registered = (op_check_register_backend(d3d12_entry()),
                         testing::AddGlobalTestEnvironment(new WineDirect3d12), true);

// Every op of the backend has bytecode: an op without it would keep its
// host implementation and pass the table unnoticed.
TEST(WineDirect3d12Shaders, EveryShaderHasBytecode) {
    for (int32_t i = 0; i < D3D12_SHADER_COUNT; i++) {
        EXPECT_NE(d3d12_shader_codes[i].bytecode, nullptr) << "shader " << i;
        EXPECT_GT(d3d12_shader_codes[i].size, 0) << "shader " << i;
    }
}

// The quantised product's calls that reach the Direct3D 12 implementation
// and succeed there, while the counting slot is installed.
backend_op_fn d3d12_qmatmul_slot = nullptr;
int32_t d3d12_qmatmul_calls = 0;
kr_status_t counting_qmatmul(void *device, void *state, const void *args) {
    const kr_status_t status = d3d12_qmatmul_slot(device, state, args);
    if (status == KR_STATUS_SUCCESS) d3d12_qmatmul_calls++;
    return status;
}
int32_t qmatmul_calls() { return d3d12_qmatmul_calls; }

// Counts the products run on the device while it lives.
class CountingQmatmul {
   public:
    CountingQmatmul() : slot_((*backend_op_table[OP_QMATMUL])[BACKEND_D3D12]) {
        d3d12_qmatmul_slot = slot_;
        d3d12_qmatmul_calls = 0;
        slot_ = counting_qmatmul;
    }
    ~CountingQmatmul() { slot_ = d3d12_qmatmul_slot; }

   private:
    backend_op_fn &slot_;
};

// The op-check table's product cases take the gather path of the stored
// widths only; this takes both paths over every width, the repack shaders
// included.
TEST(WineDirect3d12Qmatmul, EveryWidthOnBothPaths) {
    device_context_t *context = create_d3d12_context(false, 0);
    ASSERT_NE(context, nullptr);
    CountingQmatmul counting;
    check_qmatmul_on_both_paths(context, qmatmul_calls);
}

TEST(WineDirect3d12Model, ScriptureModelGeneratesTheCpuTokens) {
    const std::string expected = greedy_completion("cpu:1", 20);
    ASSERT_FALSE(expected.empty());
    std::string actual;
    {
        CountingQmatmul counting;
        actual = greedy_completion("gpu", 20);
    }
    EXPECT_EQ(actual, expected);
    EXPECT_GT(d3d12_qmatmul_calls, 0) << "the model's products did not run on the device";
    printf("%d quantised products on the device\n", d3d12_qmatmul_calls);
}

}  // namespace
