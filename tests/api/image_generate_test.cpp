// Image prompts through kr_orrin_generate_with_image: the target size, the
// large-image warning, the patch order and the chat template as pure
// functions; then a small vision-language model end to end against the
// double-precision reference, the reuse of an image, the context-length
// refusal and a context file round trip.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/image_prompt.h"
#include "api/instance.h"
#include "model/context_file.h"
#include "model/network.h"
#include "model/prefill_progress.h"
#include "model/vision/vision_language.h"
#include "support/error_stack_helpers.h"
#include "tests/api/image_model_files.h"
#include "tokenizer/tokenizer.h"
#include "tests/support/temp_files.h"

namespace {

using reference::VL_VOCAB;

TEST(ImageTargetSize, Table) {
    // P 14, M 2 (f = 28), the loaded maximum, a minimum of 56 x 56.
    vision_resize_params_t params = {VISION_MAX_PIXELS, 3136, 14, 2, nullptr};
    const struct {
        int32_t width, height, expected_width, expected_height;
        const char *what;
    } cases[] = {
        {448, 448, 448, 448, "multiples of f within the bounds: 32 x 32 patches"},
        {70, 42, 84, 56, "halves round away from zero (2.5 -> 3, 1.5 -> 2)"},
        {20, 10, 84, 56, "below min: both sides scaled up by one factor, rounded up"},
        {4000, 3000, 2352, 1764, "above max: both sides scaled down by one factor, rounded down"},
        {100000, 1, 17724, 28, "a sliver: the short side rounds to 0, the minimum brings it to f"},
        {1, 30000, 28, 9716, "a standing sliver"},
    };
    for (const auto &c : cases) {
        int32_t width = 0, height = 0;
        ASSERT_EQ(image_target_size(c.width, c.height, &params, &width, &height), KR_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(width, c.expected_width) << c.what;
        EXPECT_EQ(height, c.expected_height) << c.what;
    }
    // Above max, a side never falls below f.
    int32_t width = 0, height = 0;
    ASSERT_EQ(image_target_size(2000000, 1000, &params, &width, &height), KR_STATUS_SUCCESS);
    EXPECT_EQ(height, 28);
}

TEST(ImageTargetSize, LargeImageWarning) {
    kr_log_enable();
    // 256 x 5792 = 1482752 exactly: nothing; one more column of 32: the line.
    testing::internal::CaptureStdout();
    image_warn_if_large(256, 5792);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    image_warn_if_large(256, 5824);
    // In colour, except on Windows, whose console may not take the codes.
#ifdef _WIN32
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " [WARN] Large image detected - input processing will take additional time. To improve "
              "performance, consider downscaling the image.\n");
#else
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[33m [WARN] Large image detected - input processing will take additional time. To improve "
              "performance, consider downscaling the image.\x1b[0m\n");
#endif
}

// Planes coded with their coordinates: value = c x 10000 + y x 100 + x.
TEST(ImagePatches, MergeBlockOrder) {
    const int32_t width = 12, height = 8, patch = 2, merge = 2;
    std::vector<float> planes(static_cast<size_t>(3 * width * height));
    for (int32_t c = 0; c < 3; c++) {
        for (int32_t y = 0; y < height; y++) {
            for (int32_t x = 0; x < width; x++) planes[(c * height + y) * width + x] = c * 10000.0f + y * 100.0f + x;
        }
    }
    std::vector<float> patches(planes.size(), -1.0f);
    image_patches_in_merge_order(planes.data(), width, height, patch, merge, patches.data());
    const int32_t grid_width = width / patch, patches_per_patch = 3 * patch * patch;
    for (int32_t k = 0; k < (width / patch) * (height / patch); k++) {
        // Patch k: block k / 4 of a row of 3 blocks, then row-major inside.
        const int32_t block = k / 4, within = k % 4;
        const int32_t row = block / (grid_width / merge) * merge + within / merge;
        const int32_t column = block % (grid_width / merge) * merge + within % merge;
        for (int32_t c = 0; c < 3; c++) {
            for (int32_t py = 0; py < patch; py++) {
                for (int32_t px = 0; px < patch; px++) {
                    const float want = c * 10000.0f + (row * patch + py) * 100.0f + column * patch + px;
                    EXPECT_EQ(patches[k * patches_per_patch + (c * patch + py) * patch + px], want)
                        << "patch " << k << " channel " << c << " at " << py << ", " << px;
                }
            }
        }
    }
}

TEST(ImageChatIds, PrefixIdsSuffix) {
    const int32_t ids[] = {1, 13, 9};
    int32_t out[14] = {};
    image_chat_ids(ids, 3, out);
    EXPECT_EQ(std::vector<int32_t>(out, out + 14),
              (std::vector<int32_t>{151644, 872, 198, 151652, 151655, 151653, 1, 13, 9, 151645, 198, 151644, 77091,
                                    198}));
}

// ---- The model end to end ------------------------------------------------------------

const reference::vl_fixture &fixture() {
    static const reference::vl_fixture f = reference::make_vl_fixture(31);
    return f;
}

// A model file of the network `desc` over the vision-language tokenizer.
std::string write_model(const vision_language_desc_t &desc, const std::string &stem) {
    const model_bytes_t file = assemble_model_file(
        model_header_fields_t{}, scored_section_bytes(vision_language_tokenizer()), write_vision_language_section(desc));
    const std::string path = temp_file_path(stem, ".ornm");
    EXPECT_TRUE(write_bytes_to_path(path, file));
    return path;
}

const std::string &model_path() {
    static const std::string path = write_model(fixture().desc, "vision_language");
    return path;
}

// A 12 x 8 image: the resize keeps it, 4 x 6 patches of 2, 6 image tokens.
constexpr int32_t WIDTH = 12, HEIGHT = 8;

std::vector<uint8_t> test_image(uint32_t seed) {
    std::vector<uint8_t> image(WIDTH * HEIGHT * 3);
    uint32_t state = seed;
    for (uint8_t &b : image) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return image;
}

// The patches the network must see: (byte / 255 - 0.5) / 0.5, cut by the
// block formula.
reference::vec reference_patches(const std::vector<uint8_t> &image) {
    const int32_t patch = 2, grid_width = WIDTH / patch;
    reference::vec out;
    for (int32_t k = 0; k < (WIDTH / patch) * (HEIGHT / patch); k++) {
        const int32_t block = k / 4, within = k % 4;
        const int32_t row = block / (grid_width / 2) * 2 + within / 2, column = block % (grid_width / 2) * 2 + within % 2;
        for (int32_t c = 0; c < 3; c++) {
            for (int32_t py = 0; py < patch; py++) {
                for (int32_t px = 0; px < patch; px++) {
                    const uint8_t byte = image[((row * patch + py) * WIDTH + column * patch + px) * 3 + c];
                    out.push_back((static_cast<float>(byte) / 255.0f - 0.5f) / 0.5f);
                }
            }
        }
    }
    return out;
}

struct progress_log_t {
    std::vector<float> values;
    static void record(float progress, void *context) {
        static_cast<progress_log_t *>(context)->values.push_back(progress);
    }
};

struct result_t {
    kr_status_t status = KR_STATUS_RUNTIME_ERROR;
    std::vector<std::string> tokens;
    std::vector<float> log_probs;  // of each chosen token
    kr_orrin_usage_t usage = {};
    progress_log_t progress;
};

struct instance_t {
    kr_orrin_t *object = nullptr;
    explicit instance_t(bool caching, const std::string &path = model_path()) {
        EXPECT_EQ(kr_orrin_init(path.c_str(), "cpu:1", caching, &object), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
    }
    ~instance_t() { kr_orrin_delete(object); }
    vision_language_network_t *body() const { return static_cast<vision_language_network_t *>(object->network->body); }

    // Greedy generation of up to `limit` tokens.
    result_t generate(const char *prompt, const std::vector<uint8_t> &image, int32_t width, int32_t height,
                      int32_t limit) {
        result_t r;
        kr_orrin_endpoint_t endpoint;
        kr_orrin_completion_token_t *tokens = nullptr;
        int32_t count = 0;
        char *completion = nullptr;
        r.status = kr_orrin_generate_with_image(object, prompt, width, height, image.data(), limit, nullptr, 0, 0,
                                                0.0f, 0.0f, 0.0f, 1.0f, 0, nullptr, nullptr, &progress_log_t::record,
                                                &r.progress, &r.usage, &endpoint, &tokens, &count, &completion);
        if (r.status == KR_STATUS_SUCCESS) {
            for (int32_t i = 0; i < count; i++) {
                r.tokens.push_back(tokens[i].token.token);
                r.log_probs.push_back(tokens[i].token.log_prob);
            }
            kr_orrin_delete_completion_tokens(tokens, count);
            kr_orrin_delete_completion(completion);
        }
        return r;
    }

    std::string text_of(int32_t id) const {
        char *text = nullptr;
        EXPECT_EQ(token_to_text(object->tokenizer, id, &text), KR_STATUS_SUCCESS);
        std::string s = text != nullptr ? text : "";
        free(text);
        return s;
    }
    std::vector<int32_t> encode(const char *prompt) const {
        int32_t n = 0;
        int32_t *ids = nullptr;
        EXPECT_EQ(tokenizer_encode(object->tokenizer, prompt, true, false, &n, &ids), KR_STATUS_SUCCESS);
        std::vector<int32_t> out(ids, ids + n);
        free(ids);
        return out;
    }
};

// The reference's greedy tokens (stopping at the end-of-sequence id 2) and
// their log-probabilities; every choice is checked to be far ahead of the
// runner-up.
struct greedy_t {
    std::vector<int32_t> ids;
    std::vector<double> log_probs;
    double tolerance = 0;  // of the log-probabilities
};

greedy_t reference_greedy(const std::vector<int32_t> &prompt_ids, const std::vector<uint8_t> &image, int32_t limit) {
    std::vector<int32_t> ids(std::begin(IMAGE_CHAT_PREFIX), std::end(IMAGE_CHAT_PREFIX));
    ids.insert(ids.end(), prompt_ids.begin(), prompt_ids.end());
    ids.insert(ids.end(), std::begin(IMAGE_CHAT_SUFFIX), std::end(IMAGE_CHAT_SUFFIX));
    reference::vl_runner runner(fixture());
    const reference::vec patches = reference_patches(image);
    reference::vec logits = runner.forward(ids, HEIGHT / 2, WIDTH / 2, &patches, VL_VOCAB);
    greedy_t g;
    for (int32_t i = 0; i < limit; i++) {
        const int32_t best = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        reference::vec rest = logits;
        rest[best] = -INFINITY;
        const double tolerance = reference::vl_tolerance(logits);
        EXPECT_GT(logits[best] - *std::max_element(rest.begin(), rest.end()), 10 * tolerance);
        double total = 0;
        for (double v : logits) total += std::exp(v - logits[best]);
        g.ids.push_back(best);
        g.log_probs.push_back(-std::log(total));
        g.tolerance = std::max(g.tolerance, 2 * tolerance);
        if (best == 2 || i + 1 == limit) break;
        logits = runner.forward({best}, 0, 0, nullptr, VL_VOCAB);
    }
    return g;
}

const char *const PROMPT = "ab a";

TEST(ImageGenerate, GreedyTextMatchesReference) {
    instance_t instance(false);
    ASSERT_NE(instance.object, nullptr);
    const std::vector<uint8_t> image = test_image(3);
    const result_t r = instance.generate(PROMPT, image, WIDTH, HEIGHT, 4);
    ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    const std::vector<int32_t> prompt_ids = instance.encode(PROMPT);
    const greedy_t expected = reference_greedy(prompt_ids, image, 4);
    std::vector<std::string> texts;
    for (int32_t id : expected.ids) texts.push_back(instance.text_of(id));
    EXPECT_EQ(r.tokens, texts);
    ASSERT_EQ(r.log_probs.size(), expected.log_probs.size());
    for (size_t i = 0; i < r.log_probs.size(); i++) {
        EXPECT_NEAR(r.log_probs[i], expected.log_probs[i], expected.tolerance) << "token " << i;
    }
    EXPECT_EQ(r.usage.prompt_tokens, static_cast<int32_t>(prompt_ids.size()));
    // 18 vision blocks up to 90, 3 text layers up to 100.
    ASSERT_EQ(r.progress.values.size(), 21u);
    EXPECT_TRUE(std::is_sorted(r.progress.values.begin(), r.progress.values.end()));
    EXPECT_FLOAT_EQ(r.progress.values.back(), 100.0f);
    EXPECT_EQ(network_position(instance.object->network), 0);
}

// With caching on, the same image and prompt again skip the encoder (only
// the text layers report) and give the same tokens.
TEST(ImageGenerate, SameImageTwiceReusesTheEncoding) {
    instance_t instance(true);
    ASSERT_NE(instance.object, nullptr);
    const std::vector<uint8_t> image = test_image(3);
    const result_t first = instance.generate(PROMPT, image, WIDTH, HEIGHT, 3);
    ASSERT_EQ(first.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    const result_t second = instance.generate(PROMPT, image, WIDTH, HEIGHT, 3);
    ASSERT_EQ(second.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(second.tokens, first.tokens);
    EXPECT_EQ(first.progress.values.size(), 21u);
    ASSERT_EQ(second.progress.values.size(), 3u);
    EXPECT_FLOAT_EQ(second.progress.values.back(), 100.0f);
}

// The progress record cannot be allocated: the call still succeeds with the
// same tokens, reports no progress and leaves 200 and 310 "40e8355".
int g_progress_records_refused = 0;

void *calloc_refusing_progress_records(size_t count, size_t size) {
    if (count == 1 && size == sizeof(prefill_progress_t)) {
        g_progress_records_refused++;
        return nullptr;
    }
    return calloc(count, size);
}

TEST(ImageGenerate, ProgressRecordAllocationFailureStillGenerates) {
    instance_t instance(false);
    ASSERT_NE(instance.object, nullptr);
    const std::vector<uint8_t> image = test_image(3);
    const result_t expected = instance.generate(PROMPT, image, WIDTH, HEIGHT, 3);
    ASSERT_EQ(expected.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    g_progress_records_refused = 0;
    api_calloc = calloc_refusing_progress_records;
    const result_t r = instance.generate(PROMPT, image, WIDTH, HEIGHT, 3);
    api_calloc = calloc;
    EXPECT_EQ(g_progress_records_refused, 1);
    ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(r.tokens, expected.tokens);
    EXPECT_EQ(r.usage.prompt_tokens, expected.usage.prompt_tokens);
    EXPECT_TRUE(r.progress.values.empty());
    const std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 2u) << testing::PrintToString(stack);
    EXPECT_NE(stack[0].find(" 000000C8: "), std::string::npos) << stack[0];
    EXPECT_NE(stack[1].find(" 00000136: 40e8355"), std::string::npos) << stack[1];
}

// The maximum pixel count stored in the file has no effect: a model that
// stores 64 encodes the 96-pixel image at its own size (6 image tokens), as
// the fixture, which stores 12845056, does.
TEST(ImageGenerate, StoredMaximumPixelCountHasNoEffect) {
    vision_language_desc_t desc = fixture().desc;
    desc.max_pixels = 64;
    instance_t stored_small(true, write_model(desc, "vision_language_max64")), usual(true);
    ASSERT_NE(stored_small.object, nullptr);
    ASSERT_NE(usual.object, nullptr);
    const std::vector<uint8_t> image = test_image(3);
    const result_t small_result = stored_small.generate(PROMPT, image, WIDTH, HEIGHT, 1);
    const result_t usual_result = usual.generate(PROMPT, image, WIDTH, HEIGHT, 1);
    ASSERT_EQ(small_result.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    ASSERT_EQ(usual_result.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(small_result.tokens, usual_result.tokens);
    // The prompt's ids, the 11 template ids and the 6 image tokens less the
    // placeholder they replace.
    const int32_t rows = static_cast<int32_t>(stored_small.encode(PROMPT).size()) + 11 + 6 - 1;
    EXPECT_EQ(stored_small.body()->cached_length, rows);
    EXPECT_EQ(usual.body()->cached_length, rows);
}

// 40 x 40 pixels make 100 image tokens, past the 40 positions: refused
// before the network is touched.
TEST(ImageGenerate, PromptPastTheContextIsRefused) {
    instance_t instance(true);
    ASSERT_NE(instance.object, nullptr);
    const std::vector<uint8_t> image = test_image(3);
    ASSERT_EQ(instance.generate(PROMPT, image, WIDTH, HEIGHT, 2).status, KR_STATUS_SUCCESS);
    vision_language_network_t *body = instance.body();
    const int32_t cached = body->cached_length;
    uint8_t digest[32];
    memcpy(digest, body->image_digest, 32);

    const std::vector<uint8_t> large(40 * 40 * 3, 128);
    const result_t r = instance.generate(PROMPT, large, 40, 40, 2);
    EXPECT_EQ(r.status, KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{211});
    EXPECT_TRUE(r.progress.values.empty());
    EXPECT_EQ(body->position, 0);
    EXPECT_EQ(body->cached_length, cached);
    EXPECT_EQ(memcmp(body->image_digest, digest, 32), 0);
}

// Without a limit, generation stops where the network's position reaches
// the context length: 40 positions, 3 + 11 ids and 6 image tokens run 19
// rows, and 24 - n tokens are the most that keep every position inside.
TEST(ImageGenerate, GenerationStopsAtTheContextLength) {
    instance_t instance(false);
    ASSERT_NE(instance.object, nullptr);
    const result_t r = instance.generate(PROMPT, test_image(3), WIDTH, HEIGHT, -1);
    ASSERT_EQ(r.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    const int32_t n = static_cast<int32_t>(instance.encode(PROMPT).size());
    EXPECT_LE(static_cast<int32_t>(r.tokens.size()), 40 - 10 - 6 - n);
    EXPECT_GE(static_cast<int32_t>(r.tokens.size()), 1);
}

// A context file of a vision-language instance carries the image digest: a
// fresh instance that loads it answers the same image without encoding it.
TEST(ImageGenerate, ContextFileRoundTrip) {
    const std::string path = temp_file_path("vision_language", ".ctx");
    const std::vector<uint8_t> image = test_image(3);
    instance_t first(true);
    ASSERT_NE(first.object, nullptr);
    const result_t original = first.generate(PROMPT, image, WIDTH, HEIGHT, 3);
    ASSERT_EQ(original.status, KR_STATUS_SUCCESS);
    ASSERT_EQ(kr_orrin_context_save(first.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());

    // The file: type 17, the name, the version, the count, then the digest,
    // then the ids.
    FILE *file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> bytes(4096);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), file));
    fclose(file);
    const std::string name = first.object->network->name;
    const size_t count_start = 4 + name.size() + 5, digest_start = count_start + 4;
    const int32_t count = first.body()->cached_length;
    ASSERT_GE(bytes.size(), digest_start + 32 + 4 * static_cast<size_t>(count));
    int32_t stored[2] = {};
    memcpy(&stored[0], &bytes[0], 4);
    memcpy(&stored[1], &bytes[count_start], 4);
    EXPECT_EQ(stored[0], NETWORK_VISION_LANGUAGE);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(name.size())), name);
    EXPECT_EQ(memcmp(&bytes[4 + name.size()], "2.1.0", 5), 0);
    EXPECT_EQ(stored[1], count);
    EXPECT_EQ(memcmp(&bytes[digest_start], first.body()->image_digest, 32), 0);
    EXPECT_EQ(memcmp(&bytes[digest_start + 32], first.body()->token_history, 4 * static_cast<size_t>(count)), 0);

    instance_t second(true);
    ASSERT_NE(second.object, nullptr);
    ASSERT_EQ(kr_orrin_context_load(second.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(second.body()->cached_length, first.body()->cached_length);
    EXPECT_EQ(memcmp(second.body()->image_digest, first.body()->image_digest, 32), 0);
    EXPECT_EQ(second.body()->position, 0);
    const result_t resumed = second.generate(PROMPT, image, WIDTH, HEIGHT, 3);
    ASSERT_EQ(resumed.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(resumed.tokens, original.tokens);
    EXPECT_EQ(resumed.progress.values.size(), 3u);

    // The same file cut inside the digest: refused, and the instance keeps
    // neither cached rows nor a digest.
    ASSERT_TRUE(write_bytes_to_path(path, model_bytes_t(bytes.begin(), bytes.begin() + digest_start + 10)));
    EXPECT_EQ(kr_orrin_context_load(second.object, path.c_str()), KR_STATUS_IO_ERROR);
    take_error_stack();
    EXPECT_EQ(second.body()->cached_length, 0);
    const uint8_t zeros[32] = {};
    EXPECT_EQ(memcmp(second.body()->image_digest, zeros, 32), 0);
    unlink(path.c_str());
}

}  // namespace
