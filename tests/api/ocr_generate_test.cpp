// kr_orrin_generate_ocr on small type-16 model files: endpoints, streaming,
// the large-image warning, progress, repeated calls and the context length.
//
// Most models here have a scripted text side (tools/ocr_writer.h): the text
// layers add nothing, so each step's logits depend only on the step's last
// token and greedy decoding follows a table of successors. The image step's
// last row is the prompt's last id, 16.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/instance.h"
#include "api/kr_orrin.h"
#include "model/network.h"
#include "model/ocr/ocr_network.h"
#include "support/error_stack_helpers.h"
#include "tests/api/image_model_files.h"
#include "tests/model/ocr/reference_ocr.h"
#include "tests/support/temp_files.h"

namespace {

// Ids of the fixture tokenizer.
constexpr int32_t EOS = FIXTURE_EOS;
constexpr int32_t A = FIXTURE_A;     // "a"
constexpr int32_t E_ACUTE_1 = 4;     // first byte of U+00E9
constexpr int32_t E_ACUTE_2 = 5;     // second byte
constexpr int32_t LAST_PROMPT_ID = OCR_LAST_PROMPT_ID;

struct ocr_model_t {
    std::string path;
    kr_orrin_t *instance = nullptr;
    ocr_model_t(const ocr_shape_t &shape, const std::string &label) {
        path = temp_file_path("ocr_" + label, ".ornm");
        EXPECT_TRUE(write_bytes_to_path(path, ocr_model_file(shape)));
        EXPECT_EQ(kr_orrin_init(path.c_str(), "cpu:1", false, &instance), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
    }
    ~ocr_model_t() {
        kr_orrin_delete(instance);
        unlink(path.c_str());
    }
    ocr_model_t(const ocr_model_t &) = delete;
    ocr_model_t &operator=(const ocr_model_t &) = delete;
};

std::vector<uint8_t> test_image(int32_t width, int32_t height) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>((i * 37 + i / 5) & 0xFF);
    return image;
}

// What one call gave back.
struct ocr_result_t {
    kr_status_t status = KR_STATUS_SUCCESS;
    kr_orrin_endpoint_t endpoint = static_cast<kr_orrin_endpoint_t>(-1);
    std::string completion;
    bool completion_written = false;
    std::vector<std::string> pieces;
    std::vector<float> progress;
    kr_orrin_t *instance = nullptr;
    int32_t interrupt_after_pieces = 0;  // > 0: interrupt once this many pieces arrived
    bool interrupt_on_progress = false;  // interrupt at every progress report
};

ocr_result_t run_ocr(kr_orrin_t *instance, int32_t width, int32_t height, int32_t limit, int32_t interrupt_after = 0,
                     bool interrupt_on_progress = false) {
    const std::vector<uint8_t> image = test_image(width, height);
    ocr_result_t r;
    r.instance = instance;
    r.interrupt_after_pieces = interrupt_after;
    r.interrupt_on_progress = interrupt_on_progress;
    char *completion = nullptr;
    r.status = kr_orrin_generate_ocr(
        instance, width, height, image.data(), limit,
        [](const char *piece, void *context) {
            ocr_result_t *result = static_cast<ocr_result_t *>(context);
            result->pieces.push_back(piece);
            if (static_cast<int32_t>(result->pieces.size()) == result->interrupt_after_pieces) {
                kr_orrin_interrupt(result->instance);
            }
        },
        &r,
        [](float value, void *context) {
            ocr_result_t *result = static_cast<ocr_result_t *>(context);
            result->progress.push_back(value);
            if (result->interrupt_on_progress) kr_orrin_interrupt(result->instance);
        },
        &r,
        &r.endpoint, &completion);
    if (completion != nullptr) {
        r.completion_written = true;
        r.completion = completion;
        kr_orrin_delete_completion(completion);
    }
    return r;
}

std::string joined(const std::vector<std::string> &pieces) {
    std::string all;
    for (const std::string &piece : pieces) all += piece;
    return all;
}

// The end-of-sequence token's text ("</s>" in the fixture tokenizer) is
// decoded and streamed like any other before the loop ends on it.
TEST(OcrGenerate, EndpointsFollowTheScript) {
    struct call_t {
        int32_t limit;
        kr_orrin_endpoint_t endpoint;
        const char *text;
    };
    struct case_t {
        const char *what;
        std::vector<std::pair<int32_t, int32_t>> successors;
        std::vector<call_t> calls;
    };
    const case_t cases[] = {
        {"end of sequence first",
         {{LAST_PROMPT_ID, EOS}},
         {{-1, ENDPOINT_END_OF_SEQUENCE, "</s>"}, {1, ENDPOINT_END_OF_SEQUENCE, "</s>"}}},
        {"a repeated", {{LAST_PROMPT_ID, A}, {A, A}}, {{1, ENDPOINT_COMPLETION_TOKEN_LIMIT, "a"}}},
        {"three tokens",
         {{LAST_PROMPT_ID, A}, {A, 11}, {11, EOS}},
         {{-1, ENDPOINT_END_OF_SEQUENCE, "ab</s>"}, {2, ENDPOINT_COMPLETION_TOKEN_LIMIT, "ab"}}},
    };
    for (const case_t &c : cases) {
        ocr_model_t model(ocr_model_shape(c.successors), "script");
        ASSERT_NE(model.instance, nullptr) << c.what;
        for (const call_t &call : c.calls) {
            const ocr_result_t r = run_ocr(model.instance, 16, 12, call.limit);
            ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << c.what << testing::PrintToString(take_error_stack());
            EXPECT_EQ(r.endpoint, call.endpoint) << c.what << " limit " << call.limit;
            EXPECT_EQ(r.completion, call.text) << c.what << " limit " << call.limit;
            EXPECT_EQ(joined(r.pieces), call.text) << c.what << " limit " << call.limit;
        }
    }
}

// An interrupt ends the call after the token being produced and is
// cleared; one issued while no call runs is discarded by the next call.
TEST(OcrGenerate, Interrupts) {
    ocr_model_t model(ocr_model_shape({{LAST_PROMPT_ID, A}, {A, A}}), "interrupt");
    ASSERT_NE(model.instance, nullptr);
    const ocr_result_t r = run_ocr(model.instance, 16, 16, -1, 2);
    ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(r.endpoint, ENDPOINT_INTERRUPTED);
    EXPECT_EQ(r.completion, "aa");
    EXPECT_FALSE(model.instance->interrupt_requested.load());

    // During the image step: the first token still comes.
    const ocr_result_t early = run_ocr(model.instance, 16, 16, -1, 0, true);
    ASSERT_EQ(early.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(early.endpoint, ENDPOINT_INTERRUPTED);
    EXPECT_EQ(early.completion, "a");
    EXPECT_FALSE(model.instance->interrupt_requested.load());

    ASSERT_EQ(kr_orrin_interrupt(model.instance), KR_STATUS_SUCCESS);
    const ocr_result_t later = run_ocr(model.instance, 16, 16, 3);
    EXPECT_EQ(later.endpoint, ENDPOINT_COMPLETION_TOKEN_LIMIT);
    EXPECT_EQ(later.completion, "aaa");

    // A caller's flag set before the call is kept: the first token ends it.
    std::atomic<bool> flag{true};
    model.instance->caller_interrupt = &flag;
    const ocr_result_t caller = run_ocr(model.instance, 16, 16, 3);
    model.instance->caller_interrupt = nullptr;
    EXPECT_EQ(caller.endpoint, ENDPOINT_INTERRUPTED);
    EXPECT_EQ(caller.completion, "a");
}

// The two bytes of U+00E9 come as two tokens: one piece, complete.
TEST(OcrGenerate, SplitCharacterIsStreamedOnce) {
    ocr_model_t model(ocr_model_shape({{LAST_PROMPT_ID, E_ACUTE_1}, {E_ACUTE_1, E_ACUTE_2}, {E_ACUTE_2, A}, {A, A}}),
                      "split");
    ASSERT_NE(model.instance, nullptr);
    const ocr_result_t r = run_ocr(model.instance, 16, 16, 3);
    ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(r.pieces, (std::vector<std::string>{"\xC3\xA9", "a"}));
    EXPECT_EQ(r.completion, "\xC3\xA9" "a");
    // Cut by the limit after the first byte: nothing is streamed or kept.
    const ocr_result_t cut = run_ocr(model.instance, 16, 16, 1);
    ASSERT_EQ(cut.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(cut.endpoint, ENDPOINT_COMPLETION_TOKEN_LIMIT);
    EXPECT_TRUE(cut.pieces.empty());
    EXPECT_EQ(cut.completion, "");
}

// Images larger than a tile (16 px) are tiled and announced on standard
// output; progress rises to 100 either way.
TEST(OcrGenerate, LargeImagesAreAnnouncedAndProgressReachesTheEnd) {
    ocr_model_t model(ocr_model_shape({{LAST_PROMPT_ID, EOS}}), "warning");
    ASSERT_NE(model.instance, nullptr);
    struct case_t {
        int32_t width, height;
        bool warned;
    };
    const case_t cases[] = {{16, 16, false}, {16, 5, false}, {40, 20, true}, {17, 3, true}};
    // In colour, except on Windows, whose console may not take the codes.
#ifdef _WIN32
    const std::string warning = " [WARN] Large image detected - input processing will take additional time. To "
                                "improve performance, consider downscaling the image.\n";
#else
    const std::string warning = "\33[33m [WARN] Large image detected - input processing will take additional time. "
                                "To improve performance, consider downscaling the image.\33[0m\n";
#endif
    for (const case_t &c : cases) {
        testing::internal::CaptureStdout();
        const ocr_result_t r = run_ocr(model.instance, c.width, c.height, -1);
        fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
        EXPECT_EQ(printed, c.warned ? warning : "") << c.width << "x" << c.height;
        ASSERT_FALSE(r.progress.empty());
        for (size_t i = 1; i < r.progress.size(); i++) EXPECT_GE(r.progress[i], r.progress[i - 1]);
        EXPECT_FLOAT_EQ(r.progress.back(), 100.0f);
        // 4 window layers per encoding, then 2 mixture-of-experts blocks.
        EXPECT_EQ(r.progress.size(), c.warned ? 10u : 6u);
    }
}

// Every call starts from position 0: a second call on the same instance
// reads the image afresh and gives the same text and logits.
TEST(OcrGenerate, SecondCallRepeatsTheFirst) {
    ocr_shape_t shape = ocr_model_shape({});
    ocr_model_t model(shape, "repeat");
    ASSERT_NE(model.instance, nullptr);
    const size_t vocabulary = static_cast<size_t>(shape.vocab_rows);
    const ocr_result_t first = run_ocr(model.instance, 40, 20, 6);
    const std::vector<float> logits(model.instance->logits, model.instance->logits + vocabulary);
    const int32_t position = network_position(model.instance->network);
    const ocr_result_t second = run_ocr(model.instance, 40, 20, 6);
    ASSERT_EQ(first.status, KR_STATUS_SUCCESS);
    ASSERT_EQ(second.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(second.endpoint, first.endpoint);
    EXPECT_EQ(second.completion, first.completion);
    EXPECT_EQ(network_position(model.instance->network), position);
    EXPECT_EQ(std::vector<float>(model.instance->logits, model.instance->logits + vocabulary), logits);
}

// The image step's logits against a double-precision reference of the
// encoder and the text layers (the global view and the tiles preprocessed by
// the library's own, separately tested, preprocessing): an untiled image and
// one of two tiles.
TEST(OcrGenerate, ImageStepMatchesReference) {
    ocr_shape_t shape = ocr_model_shape({});
    ocr_model_t model(shape, "reference");
    ASSERT_NE(model.instance, nullptr);
    const ocr_network_t *body = static_cast<const ocr_network_t *>(model.instance->network->body);
    struct case_t {
        int32_t width, height, columns, rows;
    };
    const case_t cases[] = {{16, 12, 0, 0}, {40, 20, 2, 1}};
    for (const case_t &c : cases) {
        const ocr_result_t r = run_ocr(model.instance, c.width, c.height, 1);
        ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
        const std::vector<uint8_t> image = test_image(c.width, c.height);
        float *planes = nullptr;
        ASSERT_EQ(ocr_global_view_planes(body->image_params, c.width, c.height, image.data(), &planes),
                  KR_STATUS_SUCCESS);
        const std::vector<double> view(planes, planes + 3 * shape.global_width * shape.global_height);
        free(planes);
        std::vector<double> tiles;
        const int32_t tile_count = c.columns * c.rows;
        if (tile_count > 0) {
            ASSERT_EQ(ocr_tile_planes(body->image_params, c.width, c.height, image.data(), c.columns, c.rows, &planes),
                      KR_STATUS_SUCCESS);
            tiles.assign(planes, planes + tile_count * 3 * shape.tile_size * shape.tile_size);
            free(planes);
        }
        const std::vector<double> expected =
            ocr_reference::image_step_logits(model.instance->device_context, *body, view, tiles, tile_count);
        ASSERT_EQ(expected.size(), static_cast<size_t>(shape.vocab_rows));
        double largest = 0.0;
        for (double v : expected) largest = std::max(largest, std::fabs(v));
        for (size_t i = 0; i < expected.size(); i++) {
            ASSERT_NEAR(model.instance->logits[i], expected[i], 1e-3 * largest) << c.width << "x" << c.height << " logit " << i;
        }
    }
}

// Generation stops where the next position would reach the context length:
// 64 positions minus the image step's rows (4 global tokens, the
// separator, 5 prompt rows; tiled, 2 tile tokens more).
TEST(OcrGenerate, LongGenerationStopsAtTheContextLength) {
    ocr_model_t model(ocr_model_shape({{LAST_PROMPT_ID, A}, {A, A}}), "long");
    ASSERT_NE(model.instance, nullptr);
    struct case_t {
        int32_t width, height, tokens;
    };
    const case_t cases[] = {{16, 16, 54}, {40, 20, 52}};
    for (const case_t &c : cases) {
        const ocr_result_t r = run_ocr(model.instance, c.width, c.height, -1);
        ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
        EXPECT_EQ(r.endpoint, ENDPOINT_COMPLETION_TOKEN_LIMIT);
        EXPECT_EQ(r.completion, std::string(static_cast<size_t>(c.tokens), 'a'));
        // The last token is not run: the position stays below the context.
        EXPECT_EQ(network_position(model.instance->network), 63);
        // A larger limit is capped the same way.
        EXPECT_EQ(run_ocr(model.instance, c.width, c.height, 1000).completion.size(), static_cast<size_t>(c.tokens));
    }
}

// An image step that does not fit the context is refused before anything
// runs or is written; one that leaves room for one token gives that token.
TEST(OcrGenerate, ImageStepMustFitTheContext) {
    ocr_model_t small(ocr_model_shape({{LAST_PROMPT_ID, A}, {A, A}}, 10), "small");
    ASSERT_NE(small.instance, nullptr);
    error_stack_begin();
    const ocr_result_t refused = run_ocr(small.instance, 16, 16, -1);
    EXPECT_EQ(refused.status, KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(refused.endpoint, static_cast<kr_orrin_endpoint_t>(-1));
    EXPECT_FALSE(refused.completion_written);
    EXPECT_TRUE(refused.pieces.empty());
    EXPECT_TRUE(refused.progress.empty());
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{211}));
    EXPECT_EQ(network_position(small.instance->network), 0);

    ocr_model_t eleven(ocr_model_shape({{LAST_PROMPT_ID, A}, {A, A}}, 11), "eleven");
    ASSERT_NE(eleven.instance, nullptr);
    const ocr_result_t one = run_ocr(eleven.instance, 16, 16, -1);
    ASSERT_EQ(one.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(one.endpoint, ENDPOINT_COMPLETION_TOKEN_LIMIT);
    EXPECT_EQ(one.completion, "a");
    // Tiled, the same image step no longer fits.
    EXPECT_EQ(run_ocr(eleven.instance, 40, 20, -1).status, KR_STATUS_INVALID_ARGUMENT);
    take_error_stack();
}

// Allocation failures of the completion text: reported, nothing written,
// and the next call works.
TEST(OcrGenerate, CompletionAllocationFailures) {
    ocr_model_t model(ocr_model_shape({{LAST_PROMPT_ID, A}, {A, A}}), "allocation");
    ASSERT_NE(model.instance, nullptr);
    struct case_t {
        const char *what;
        void *(*calloc_hook)(size_t, size_t);
        void *(*realloc_hook)(void *, size_t);
    };
    // Three tokens of one byte need four bytes with the NUL: the completion
    // grows once, at the last token.
    const case_t cases[] = {
        {"the initial block", [](size_t, size_t) -> void * { return nullptr; }, realloc},
        {"growth", calloc, [](void *, size_t) -> void * { return nullptr; }},
    };
    for (const case_t &c : cases) {
        api_calloc = c.calloc_hook;
        api_realloc = c.realloc_hook;
        error_stack_begin();
        const ocr_result_t r = run_ocr(model.instance, 16, 16, 3);
        api_calloc = calloc;
        api_realloc = realloc;
        EXPECT_EQ(r.status, KR_STATUS_OUT_OF_MEMORY) << c.what;
        EXPECT_FALSE(r.completion_written) << c.what;
        EXPECT_EQ(r.endpoint, static_cast<kr_orrin_endpoint_t>(-1)) << c.what;
        const std::vector<int64_t> codes = take_error_codes();
        EXPECT_NE(std::find(codes.begin(), codes.end(), 200), codes.end()) << c.what;
        const ocr_result_t again = run_ocr(model.instance, 16, 16, 3);
        EXPECT_EQ(again.status, KR_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(again.completion, "aaa") << c.what;
    }
}

}  // namespace
