// The scripture model, a small decoder trained on real text, end to end:
// the engine's logits against an independent double-precision forward pass
// that reads the same file through the test-side reader
// (tests/model/ornm_test_reader.h), at every weight format the converter
// writes; and the converter reproducing the committed model file byte for
// byte from the checkpoint.
//
// The committed file (models/) makes the first test run on a fresh clone;
// the others need the checkpoint beside the repository
// (../shared/models/scripture/) and are skipped, with a message, without it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <string>
#include <vector>

#include "api/instance.h"
#include "core/device_select.h"
#include "model/model_file.h"
#include "model/network.h"
#include "tests/model/ornm_test_reader.h"
#include "tests/model/text/reference_forward.h"
#include "tokenizer/tokenizer.h"
#include "tools/ornm_converter.h"
#include "tests/support/temp_files.h"
#include "tests/support/memory_stream.h"

namespace {

const std::string kCommittedModel = std::string(KR_SOURCE_DIR) + "/models/scripture-q4.ornm";
const std::string kCheckpoint = std::string(KR_SOURCE_DIR) + "/../shared/models/scripture";

// The options the committed file was converted with (models/README.md).
convert_options_t committed_options() {
    convert_options_t options;
    options.checkpoint = kCheckpoint;
    options.format = weight_format_t::uniform;
    options.bits = 4;
    return options;
}

bool checkpoint_present() {
    FILE *probe = fopen((kCheckpoint + "/weights.npz").c_str(), "rb");
    if (probe) fclose(probe);
    return probe != nullptr;
}
#define SKIP_WITHOUT_CHECKPOINT()                                                                    \
    if (!checkpoint_present())                                                                      \
    GTEST_SKIP() << kCheckpoint << " is absent: the scripture checkpoint lives beside the repository " \
                                   "(../shared), and only the committed model file is tested without it"

std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// An engine instance loaded from bytes in memory, on a CPU context.
struct engine_t {
    device_context_t *context = nullptr;
    kr_orrin_t *instance = nullptr;
    engine_t(const std::string &bytes, const char *device) {
        EXPECT_EQ(select_device(device, &context), KR_STATUS_SUCCESS);
        FILE *file = open_bytes(bytes.data(), bytes.size());
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(load_model(context, false, file, &instance), KR_STATUS_SUCCESS);
        fclose(file);
    }
    ~engine_t() {
        kr_orrin_delete(instance);
        device_context_destroy(context);
    }
    std::vector<int32_t> encode(const char *text) const {
        int32_t count = 0, *ids = nullptr;
        EXPECT_EQ(tokenizer_encode(instance->tokenizer, text, true, false, &count, &ids), KR_STATUS_SUCCESS);
        std::vector<int32_t> out(ids, ids + count);
        free(ids);
        return out;
    }
    std::vector<float> forward(const int32_t *tokens, int32_t n) {
        std::vector<float> logits((size_t)tokenizer_vocab_size(instance->tokenizer));
        EXPECT_EQ(network_forward(instance->network, tokens, n, logits.data(), (int32_t)logits.size()),
                  KR_STATUS_SUCCESS);
        return logits;
    }
};

// Largest |engine - reference| over the logits, and the largest |reference|.
struct difference_t {
    double largest = 0, scale = 0;
    int32_t at = -1;
};
difference_t compare(const std::vector<float> &engine, const reference::vec &expected) {
    difference_t d;
    for (size_t i = 0; i < expected.size(); i++) {
        const double e = std::fabs((double)engine[i] - expected[i]);
        if (e > d.largest) {
            d.largest = e;
            d.at = (int32_t)i;
        }
        d.scale = std::max(d.scale, std::fabs(expected[i]));
    }
    return d;
}

// Runs a prompt in one step, then a few single-token steps, on the engine
// and on the reference, and checks every step's logits. The reference
// rounds its keys and values to 8-bit codes per head as the engine's cache
// does, so what remains is float32 arithmetic through six layers and the
// odd code that rounds the other way at a boundary: a code step is 1/255 of
// a head's range, and one such flip moves a logit by about 1e-3. The bound
// of 1e-2 on logits of magnitude 10-25 is far below what a wrong weight,
// rotary pair or head mapping does (whole units).
void expect_engine_matches_reference(const std::string &bytes, const std::vector<const char *> &devices) {
    ornm_type0_model_t model;
    std::string error;
    ASSERT_TRUE(read_ornm_type0(bytes, &model, &error)) << error;
    std::vector<std::unique_ptr<engine_t>> engines;
    for (const char *device : devices) {
        engines.push_back(std::make_unique<engine_t>(bytes, device));
        ASSERT_NE(engines.back()->instance, nullptr) << device;
    }
    const std::vector<int32_t> tokens = engines[0]->encode("And God said unto Moses,");
    ASSERT_GT(tokens.size(), 4u);
    reference::network_runner runner(model.network), exact(model.network);  // 8-bit cache rounding / exact
    exact.params.kv_bits = 0;
    reference::vec expected = runner.forward(tokens, model.vocab_size);
    const reference::vec unrounded = exact.forward(tokens, model.vocab_size);
    std::vector<int32_t> step_tokens = tokens;
    for (int step = 0;; step++) {
        for (size_t e = 0; e < engines.size(); e++) {
            const std::vector<float> logits = engines[e]->forward(step_tokens.data(), (int32_t)step_tokens.size());
            const difference_t d = compare(logits, expected);
            EXPECT_LT(d.largest, 1e-2) << devices[e] << ", step " << step << ": logit " << d.at << " engine "
                                       << logits[d.at] << " reference " << expected[d.at] << " (largest logit "
                                       << d.scale << ")";
            // The cache's rounding itself: small against the logit scale.
            if (step == 0) {
                EXPECT_LT(compare(logits, unrounded).largest, 0.1) << devices[e];
            }
        }
        if (step == 3) break;
        // Greedy next token.
        const int32_t next = (int32_t)(std::max_element(expected.begin(), expected.end()) - expected.begin());
        step_tokens = {next};
        expected = runner.forward(step_tokens, model.vocab_size);
    }
}

TEST(Scripture, CommittedModelMatchesTheReferenceForward) {
    const std::string bytes = read_whole(kCommittedModel);
    ASSERT_FALSE(bytes.empty()) << kCommittedModel << " is missing";
    ornm_type0_model_t model;
    std::string error;
    ASSERT_TRUE(read_ornm_type0(bytes, &model, &error)) << error;
    EXPECT_EQ(model.version, KR_ORRIN_VERSION);
    EXPECT_EQ(model.header_name, "scripture");
    EXPECT_EQ(model.vocab_size, 4096);
    EXPECT_EQ(model.network.layer_count, 6);
    EXPECT_EQ(model.quantised_matrices, 2 + 7 * 6);
    expect_engine_matches_reference(bytes, {"cpu:1", "cpu:4"});
}

// The real model file cut at 250 evenly spaced lengths and with 100 single
// changed bytes: every load fails cleanly or succeeds, never crashes, reads
// out of bounds or leaks (the sanitizer build checks those).
TEST(Scripture, DamagedCommittedFileNeverCrashes) {
    const std::string bytes = read_whole(kCommittedModel);
    ASSERT_FALSE(bytes.empty()) << kCommittedModel << " is missing";
    device_context_t *context = nullptr;
    ASSERT_EQ(select_device("cpu:1", &context), KR_STATUS_SUCCESS);
    auto load = [&](const std::string &data) {
        FILE *file = open_bytes(data.data(), data.size());
        kr_orrin_t *instance = nullptr;
        const kr_status_t status = load_model(context, false, file, &instance);
        fclose(file);
        EXPECT_EQ(status == KR_STATUS_SUCCESS, instance != nullptr);
        kr_orrin_delete(instance);
        return status;
    };
    for (int i = 1; i <= 250; i++) {
        const size_t cut = bytes.size() * (size_t)i / 251;
        EXPECT_NE(load(bytes.substr(0, cut)), KR_STATUS_SUCCESS) << "cut at " << cut;
    }
    uint64_t state = 12345;
    for (int i = 0; i < 100; i++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::string changed = bytes;
        const size_t offset = (size_t)(state >> 17) % changed.size();
        changed[offset] = (char)(changed[offset] ^ (char)(1 + (state >> 9) % 255));
        load(changed);
    }
    error_stack_begin();
    device_context_destroy(context);
}

TEST(Scripture, ConverterReproducesTheCommittedFile) {
    SKIP_WITHOUT_CHECKPOINT();
    model_bytes_t file;
    convert_stats_t stats;
    std::string error;
    ASSERT_TRUE(convert_checkpoint(committed_options(), &file, &stats, &error)) << error;
    const std::string committed = read_whole(kCommittedModel);
    ASSERT_EQ(file.size(), committed.size());
    EXPECT_TRUE(std::string(file.begin(), file.end()) == committed)
        << "the converter no longer writes the committed file: reconvert it (models/README.md) if the change is meant";
    EXPECT_EQ(stats.weights, 6819072);

    // Written straight to a file, with the header block filled in last.
    const std::string path = temp_file_path("scripture_converted", ".ornm");
    convert_stats_t file_stats;
    ASSERT_TRUE(convert_checkpoint_file(committed_options(), path, &file_stats, &error)) << error;
    EXPECT_TRUE(read_whole(path) == committed);
    EXPECT_EQ(file_stats.file_bytes, stats.file_bytes);
    remove(path.c_str());
}

TEST(Scripture, EveryFormatMatchesTheReferenceForward) {
    SKIP_WITHOUT_CHECKPOINT();
    struct format_t {
        const char *name;
        weight_format_t format;
        int bits;
        int64_t mixed_matrices;
    } formats[] = {
        {"float32", weight_format_t::f32, 0, 0},
        {"8 bits", weight_format_t::uniform, 8, 0},
        {"mixed, 4 bits on average", weight_format_t::mixed, 4, 1 + 7 * 6},  // the embedding takes one width
    };
    for (const format_t &f : formats) {
        SCOPED_TRACE(f.name);
#if defined(__SANITIZE_ADDRESS__)
        // The unoptimised sanitizer build converts one format only (the
        // others cost minutes there); the quantiser's own tests cover every
        // path under the sanitizers on small matrices.
        if (f.format != weight_format_t::uniform) continue;
#endif
        convert_options_t options = committed_options();
        options.format = f.format;
        options.bits = f.bits > 0 ? f.bits : 4;
        options.budget_bits = 4.0;
        model_bytes_t file;
        convert_stats_t stats;
        std::string error;
        ASSERT_TRUE(convert_checkpoint(options, &file, &stats, &error)) << error;
        const std::string bytes(file.begin(), file.end());
        ornm_type0_model_t model;
        ASSERT_TRUE(read_ornm_type0(bytes, &model, &error)) << error;
        EXPECT_EQ(model.mixed_matrices, f.mixed_matrices);
        expect_engine_matches_reference(bytes, {"cpu:2"});
    }
}

// At float32 the engine writes the continuation the model is known for.
TEST(Scripture, Float32GreedyContinuation) {
    SKIP_WITHOUT_CHECKPOINT();
    convert_options_t options = committed_options();
    options.format = weight_format_t::f32;
    model_bytes_t file;
    convert_stats_t stats;
    std::string error;
    ASSERT_TRUE(convert_checkpoint(options, &file, &stats, &error)) << error;
    engine_t engine(std::string(file.begin(), file.end()), "cpu:2");
    ASSERT_NE(engine.instance, nullptr);
    std::vector<int32_t> tokens = engine.encode("And God said");
    std::vector<float> logits = engine.forward(tokens.data(), (int32_t)tokens.size());
    std::vector<int32_t> generated;
    for (int i = 0; i < 16; i++) {
        const int32_t next = (int32_t)(std::max_element(logits.begin(), logits.end()) - logits.begin());
        generated.push_back(next);
        logits = engine.forward(&next, 1);
    }
    bool invalid = false;
    char *text = nullptr;
    ASSERT_EQ(tokenizer_decode(engine.instance->tokenizer, generated.data(), (int32_t)generated.size(), tokens.back(),
                               &invalid, &text),
              KR_STATUS_SUCCESS);
    EXPECT_EQ(std::string(text).rfind(" unto him, Thou shalt not go up, neither go up to the place", 0), 0u) << text;
    free(text);
}

}  // namespace
