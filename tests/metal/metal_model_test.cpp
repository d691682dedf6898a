// The committed scripture model generates on a Metal context of the test
// runtime: the same greedy tokens as on the CPU for a short prompt.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/instance.h"
#include "model/model_file.h"
#include "model/network.h"
#include "tests/metal/metal_test_support.h"
#include "tokenizer/tokenizer.h"

namespace {

// The model path is built from the KR_SOURCE_DIR definition given at compile time, so the test
// reads the committed model file from the source tree wherever the test is built.
const std::string kModel = std::string(KR_SOURCE_DIR) + "/models/scripture-q4.ornm";

// Greedy tokens after `prompt` on a context of `device`.
std::vector<int32_t> greedy(const char *device, const char *prompt, int32_t count) {
    std::vector<int32_t> out;
    device_context_t *context = nullptr;
    EXPECT_EQ(select_device(device, &context), KR_STATUS_SUCCESS) << device;
    // A failed device selection leaves the context null, and the empty result then fails the
    // caller's size or equality check instead of crashing here.
    if (context == nullptr) return out;
    FILE *file = fopen(kModel.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    kr_orrin_t *instance = nullptr;
    EXPECT_EQ(load_model(context, false, file, &instance), KR_STATUS_SUCCESS);
    // The file is closed as soon as load_model returns, and the instance is used afterwards
    // without it.
    fclose(file);
    if (instance != nullptr) {
        int32_t n = 0, *ids = nullptr;
        EXPECT_EQ(tokenizer_encode(instance->tokenizer, prompt, true, false, &n, &ids), KR_STATUS_SUCCESS);
        // The first forward call takes the whole encoded prompt, and every later call takes only
        // the token chosen last, so the test relies on the network keeping the earlier positions
        // between calls.
        std::vector<int32_t> step(ids, ids + n);
        free(ids);
        std::vector<float> logits((size_t)tokenizer_vocab_size(instance->tokenizer));
        for (int32_t i = 0; i < count; i++) {
            EXPECT_EQ(network_forward(instance->network, step.data(), (int32_t)step.size(), logits.data(),
                                      (int32_t)logits.size()),
                      KR_STATUS_SUCCESS);
            // This is the greedy choice: std::max_element returns the first of equal maxima, so a
            // tie picks the lowest token id on both devices.
            const int32_t next = (int32_t)(std::max_element(logits.begin(), logits.end()) - logits.begin());
            out.push_back(next);
            step.assign(1, next);
        }
        kr_orrin_delete(instance);
    }
    device_context_destroy(context);
    return out;
}

class MetalModelTest : public MetalTest {};

TEST_F(MetalModelTest, ScriptureGreedyTokensMatchTheCpu) {
    // The CPU run is the reference, and all eight tokens must come back before any GPU comparison
    // makes sense.
    const std::vector<int32_t> cpu = greedy("cpu:1", "In the beginning God", 8);
    ASSERT_EQ(cpu.size(), 8u);
    for (uint32_t width : {32u, 8u}) {
        // Each width starts from a reset runtime, so the dispatch count below covers this run
        // only; width 8 is paired with a 256-thread limit and width 32 with 1024.
        metal_test_reset();
        metal_test_config.simd_width = width;
        metal_test_config.max_threads = width == 8 ? 256 : 1024;
        EXPECT_EQ(greedy("gpu", "In the beginning God", 8), cpu) << "W" << width;
        EXPECT_GT(metal_test_counters.dispatches, 0);
    }
}

}  // namespace
