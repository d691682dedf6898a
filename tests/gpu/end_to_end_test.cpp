// The committed scripture model on the emulated CUDA device: loaded through
// the public interface with the device string "gpu" (weights uploaded and
// repacked by the CUDA repack op), it must generate the CPU's greedy tokens,
// and its logits must agree with the CPU's within a small tolerance (the
// kernels' summation orders differ from the CPU kernels', so the logits are
// not bit for bit equal; the tolerance is far below the gaps between the top
// logits that decide the greedy tokens).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "api/kr_orrin.h"
#include "gpu/emulator/fake_cuda_runtime.h"

namespace {

const std::string kModel = std::string(KR_SOURCE_DIR) + "/models/scripture-q4.ornm";
constexpr float kLogitTolerance = 2e-3f;  // absolute, on logits of magnitude up to about 20

struct greedy_t {
    std::string completion;
    std::vector<std::string> tokens;
};

greedy_t generate(kr_orrin_t *instance, const char *prompt, int32_t count) {
    kr_orrin_usage_t usage;
    kr_orrin_endpoint_t endpoint;
    kr_orrin_completion_token_t *tokens = nullptr;
    int32_t token_count = 0;
    char *completion = nullptr;
    greedy_t out;
    EXPECT_EQ(kr_orrin_generate(instance, prompt, count, nullptr, 0, 0, 0.0f, 0.0f, 0.0f, 1.0f, 0, nullptr, nullptr,
                                &usage, &endpoint, &tokens, &token_count, &completion),
              KR_STATUS_SUCCESS);
    if (completion == nullptr) return out;
    out.completion = completion;
    for (int32_t i = 0; i < token_count; i++) out.tokens.emplace_back(tokens[i].token.token);
    kr_orrin_delete_completion_tokens(tokens, token_count);
    kr_orrin_delete_completion(completion);
    return out;
}

std::vector<float> logits_after(kr_orrin_t *instance, const std::vector<int32_t> &ids) {
    std::vector<float> last;
    EXPECT_EQ(kr_orrin_reset(instance), KR_STATUS_SUCCESS);
    for (int32_t id : ids) {
        int32_t count = 0;
        float *logits = nullptr;
        EXPECT_EQ(kr_orrin_forward(instance, id, &count, &logits), KR_STATUS_SUCCESS);
        if (logits == nullptr) return {};
        last.assign(logits, logits + count);
        kr_orrin_delete_logits(logits);
    }
    return last;
}

TEST(CudaEndToEnd, ScriptureModelGeneratesTheCpuGreedyTokens) {
    FILE *probe = fopen(kModel.c_str(), "rb");
    if (probe == nullptr) GTEST_SKIP() << kModel << " is absent";
    fclose(probe);
    fake_cuda_reset();
    kr_log_disable();

    kr_orrin_t *cpu = nullptr;
    kr_orrin_t *gpu = nullptr;
    ASSERT_EQ(kr_orrin_init(kModel.c_str(), "cpu:1", false, &cpu), KR_STATUS_SUCCESS);
    ASSERT_EQ(kr_orrin_init(kModel.c_str(), "gpu", false, &gpu), KR_STATUS_SUCCESS);

    const char *prompt = "In the beginning God created";
    const greedy_t want = generate(cpu, prompt, 6);
    const greedy_t got = generate(gpu, prompt, 6);
    EXPECT_EQ(got.tokens, want.tokens);
    EXPECT_EQ(got.completion, want.completion);
    EXPECT_EQ(want.tokens.size(), 6u);
    printf("greedy completion: \"%s\"\n", got.completion.c_str());

    // The logits after a few tokens, one forward step at a time.
    int32_t *ids = nullptr;
    int32_t id_count = 0;
    ASSERT_EQ(kr_orrin_tokenize(cpu, "And the earth was", true, false, &id_count, &ids), KR_STATUS_SUCCESS);
    const std::vector<int32_t> tokens(ids, ids + id_count);
    kr_orrin_delete_tokens(ids);
    const std::vector<float> expected = logits_after(cpu, tokens);
    const std::vector<float> actual = logits_after(gpu, tokens);
    ASSERT_EQ(actual.size(), expected.size());
    ASSERT_FALSE(expected.empty());
    float worst = 0.0f;
    for (size_t i = 0; i < expected.size(); i++) {
        const float difference = fabsf(actual[i] - expected[i]);
        if (!(difference <= worst)) worst = difference;  // NaN sticks
    }
    printf("largest logit difference from the CPU: %g\n", worst);
    EXPECT_LE(worst, kLogitTolerance);

    // Which kernels ran on the device (the others' ops ran on the host).
    std::set<std::string> kernels;
    for (const fake_cuda_launch_t &launch : fake_cuda_launches()) kernels.insert(launch.name);
    std::string names;
    for (const std::string &name : kernels) names += " " + name;
    printf("kernels launched:%s\n", names.c_str());
    EXPECT_GT(kernels.size(), 1u);

    kr_orrin_delete(gpu);
    kr_orrin_delete(cpu);
    EXPECT_EQ(fake_cuda_live_allocations(), 0);
    EXPECT_EQ(fake_cuda_live_streams(), 0);
    kr_log_enable();
}

}  // namespace
