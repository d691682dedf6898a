// The scripture model on the emulated CUDA device: loaded through
// the public interface with the device string "gpu" (weights uploaded and
// repacked by the CUDA repack op), it must generate the CPU's greedy tokens,
// and its logits must agree with the CPU's within a small tolerance (the
// kernels' summation orders differ from the CPU kernels', so the logits are
// not bit for bit equal; the tolerance is far below the gaps between the top
// logits that decide the greedy tokens).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "api/kr_orrin.h"
#include "gpu/emulator/fake_cuda_runtime.h"
#include "tools/ornm_converter.h"

namespace {

const std::string kModel = std::string(KR_SOURCE_DIR) + "/models/scripture-q4.ornm";
const std::string kCheckpoint = std::string(KR_SOURCE_DIR) + "/../shared/models/scripture";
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

// Loads the model file on the CPU and on the emulated device and compares
// greedy generation and the logits of a few forward steps.
// Returns the names of the kernels that ran.
std::set<std::string> expect_gpu_matches_cpu(const std::string &model) {
    std::set<std::string> kernels;
    fake_cuda_reset();
    kr_log_disable();

    kr_orrin_t *cpu = nullptr;
    kr_orrin_t *gpu = nullptr;
    EXPECT_EQ(kr_orrin_init(model.c_str(), "cpu:1", false, &cpu), KR_STATUS_SUCCESS);
    EXPECT_EQ(kr_orrin_init(model.c_str(), "gpu", false, &gpu), KR_STATUS_SUCCESS);
    if (cpu == nullptr || gpu == nullptr) {
        kr_orrin_delete(cpu);
        kr_orrin_delete(gpu);
        return kernels;
    }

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
    EXPECT_EQ(kr_orrin_tokenize(cpu, "And the earth was", true, false, &id_count, &ids), KR_STATUS_SUCCESS);
    const std::vector<int32_t> tokens(ids, ids + id_count);
    kr_orrin_delete_tokens(ids);
    const std::vector<float> expected = logits_after(cpu, tokens);
    const std::vector<float> actual = logits_after(gpu, tokens);
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_FALSE(expected.empty());
    float worst = 0.0f;
    for (size_t i = 0; i < expected.size() && i < actual.size(); i++) {
        const float difference = fabsf(actual[i] - expected[i]);
        if (!(difference <= worst)) worst = difference;  // NaN sticks
    }
    printf("largest logit difference from the CPU: %g\n", worst);
    EXPECT_LE(worst, kLogitTolerance);

    // Which kernels ran on the device (the other ops ran on the host).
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
    return kernels;
}

void expect_kernels_ran(const std::set<std::string> &kernels, const std::vector<std::string> &required) {
    for (const std::string &name : required) EXPECT_EQ(kernels.count(name), 1u) << name << " did not run";
}

TEST(CudaEndToEnd, ScriptureModelGeneratesTheCpuGreedyTokens) {
    FILE *probe = fopen(kModel.c_str(), "rb");
    if (probe == nullptr) GTEST_SKIP() << kModel << " is absent";
    fclose(probe);
    expect_kernels_ran(expect_gpu_matches_cpu(kModel), {"qmatmul_matvec_b4_kernel", "qmatmul_tile_b4_kernel"});
}

// The model converted at mixed widths of 3 to 7 bits: the 3-, 5-, 6- and
// 7-bit block columns are repacked on the device at load and read in their
// repacked layout by the product kernels.
TEST(CudaEndToEnd, MixedWidthScriptureModelsGenerateTheCpuGreedyTokens) {
    FILE *probe = fopen((kCheckpoint + "/weights.npz").c_str(), "rb");
    if (probe == nullptr) GTEST_SKIP() << kCheckpoint << " is absent (the checkpoint lives beside the repository)";
    fclose(probe);
    // Budgets of 4 and 6.5 bits between 3 and 7 bits per block column give
    // every width that is repacked between them.
    std::set<std::string> kernels;
    for (double budget : {4.0, 6.5}) {
        SCOPED_TRACE(budget);
        convert_options_t options;
        options.checkpoint = kCheckpoint;
        options.format = weight_format_t::mixed;
        options.budget_bits = budget;
        options.min_bits = 3;
        options.max_bits = 7;
        model_bytes_t file;
        convert_stats_t stats;
        std::string error;
        ASSERT_TRUE(convert_checkpoint(options, &file, &stats, &error)) << error;
        char path[] = "/tmp/kr_cuda_mixed_XXXXXX";
        const int descriptor = mkstemp(path);
        ASSERT_GE(descriptor, 0);
        FILE *out = fdopen(descriptor, "wb");
        ASSERT_NE(out, nullptr);
        const bool written = fwrite(file.data(), 1, file.size(), out) == file.size();
        fclose(out);
        EXPECT_TRUE(written);
        if (written) {
            const std::set<std::string> ran = expect_gpu_matches_cpu(path);
            kernels.insert(ran.begin(), ran.end());
        }
        unlink(path);
    }
    expect_kernels_ran(kernels, {"repack_weights_b3_kernel", "repack_weights_b5_kernel", "repack_weights_b6_kernel",
                                 "repack_weights_b7_kernel"});
}

}  // namespace
