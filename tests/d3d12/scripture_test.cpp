// The committed scripture model generates the CPU's greedy tokens on the
// Direct3D 12 test device.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "api/kr_orrin.h"
#include "core/device_select.h"
#include "tests/d3d12/d3d12_fixture.h"

namespace {

const std::string kModel = std::string(KR_SOURCE_DIR) + "/models/scripture-q4.ornm";

kr_status_t create_d3d12(int32_t index, void **out) {
    d3d12_device_t *device = nullptr;
    kr_status_t status = d3d12_device_create(index, &device);
    if (status == KR_STATUS_SUCCESS) *out = device;
    return status;
}

std::string greedy(const char *device_string, int32_t limit) {
    kr_orrin_t *instance = nullptr;
    EXPECT_EQ(kr_orrin_init(kModel.c_str(), device_string, false, &instance), KR_STATUS_SUCCESS);
    if (instance == nullptr) return "";
    kr_orrin_usage_t usage{};
    kr_orrin_endpoint_t endpoint = -1;
    kr_orrin_completion_token_t *tokens = nullptr;
    int32_t count = 0;
    char *completion = nullptr;
    EXPECT_EQ(kr_orrin_generate(instance, "And God said", limit, nullptr, 0, 3, 0, 0, 0.0f, 1.0f, 0, nullptr,
                                nullptr, &usage, &endpoint, &tokens, &count, &completion),
              KR_STATUS_SUCCESS);
    std::string text = completion != nullptr ? completion : "";
    kr_orrin_delete_completion_tokens(tokens, count);
    kr_orrin_delete_completion(completion);
    kr_orrin_delete(instance);
    return text;
}

TEST_F(D3d12Test, ScriptureModelGeneratesTheCpuTokens) {
    if (access(kModel.c_str(), R_OK) != 0) GTEST_SKIP() << kModel << " is absent";
    const std::string expected = greedy("cpu:1", 12);
    ASSERT_FALSE(expected.empty());
    const gpu_backend_hooks_t saved = gpu_backend_hooks;
    gpu_backend_hooks = {BACKEND_D3D12, create_d3d12, d3d12_device_destroy};
    const std::string actual = greedy("gpu", 12);
    gpu_backend_hooks = saved;
    EXPECT_EQ(actual, expected);
    EXPECT_GT(d3d12_test_lists_submitted(), 100);
}

}  // namespace
