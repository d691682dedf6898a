// The vision-language network: its positions, its prefill against the
// double-precision reference on a non-square grid, the reuse of an earlier
// image's caches (and its limits after a failed prefill), the refusals of
// the prefill and of the reader.
#include "model/vision/vision_language.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/backend.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "model/layers.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tests/model/network_fixture.h"
#include "tests/model/vision/reference_vision_language.h"

namespace {

using reference::VL_VOCAB;

// The ids of an image prompt: four template ids, the placeholder, the rest.
const std::vector<int32_t> IDS = {151644, 872, 198, 151652, 151655, 10, 33, 7, 151645, 198, 151644, 77091, 198};
constexpr int32_t GRID_HEIGHT = 4, GRID_WIDTH = 6;  // 24 patches, 6 image tokens; the table is 4 x 4

const reference::vl_fixture &fixture() {
    static const reference::vl_fixture f = reference::make_vl_fixture(31);
    return f;
}

reference::vec random_patches(uint32_t seed) {
    weight_source_t source(seed);
    return source.values(GRID_HEIGHT * GRID_WIDTH * 3 * 2 * 2, 1.0);
}

network_ptr load(device_context_t *context, bool caching, const vision_language_desc_t &desc = fixture().desc) {
    network_ptr network;
    const kr_status_t status = read_section(context, write_vision_language_section(desc), VL_VOCAB, caching, &network);
    EXPECT_EQ(status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    return network;
}

vision_language_network_t *body_of(const network_ptr &network) {
    return static_cast<vision_language_network_t *>(network->body);
}

struct progress_log_t {
    std::vector<float> values;
    static void record(float progress, void *context) {
        static_cast<progress_log_t *>(context)->values.push_back(progress);
    }
};

// One prefill; the status, and the logits on success.
kr_status_t prefill(network_t *network, const std::vector<int32_t> &ids, const reference::vec *patches,
                    std::vector<float> *logits, progress_log_t *log = nullptr) {
    logits->assign(VL_VOCAB, NAN);
    prefill_progress_t progress = {&progress_log_t::record, log, 0.0f, 0.0f, 0.0f};
    const std::vector<float> image = patches != nullptr ? to_floats(*patches) : std::vector<float>();
    return vision_language_prefill(static_cast<vision_language_network_t *>(network->body),
                                   log != nullptr ? &progress : nullptr, ids.data(), static_cast<int32_t>(ids.size()),
                                   GRID_HEIGHT, GRID_WIDTH, patches != nullptr ? image.data() : nullptr,
                                   logits->data(), VL_VOCAB);
}

std::vector<float> prefill_ok(network_t *network, const std::vector<int32_t> &ids, const reference::vec *patches,
                              progress_log_t *log = nullptr) {
    std::vector<float> logits;
    EXPECT_EQ(prefill(network, ids, patches, &logits, log), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    return logits;
}

TEST(VisionLanguagePositions, TripleTable) {
    // 28 x 42 patches, merge 2: 294 image tokens on a 14 x 21 merged grid.
    const int32_t count = 12, start = 7;
    const int64_t rows = vision_language_rows(count, 28, 42, 2, true);
    ASSERT_EQ(rows, count + 293);
    std::vector<int32_t> t(static_cast<size_t>(3 * rows), -1);
    EXPECT_EQ(vision_language_positions(start, count, 28, 42, 2, t.data()), start + 4 + 21 + (count - 5));
    auto triple = [&](int64_t row) { return std::vector<int32_t>{t[3 * row], t[3 * row + 1], t[3 * row + 2]}; };
    const struct {
        int64_t row;
        std::vector<int32_t> expected;
    } cases[] = {
        {0, {7, 7, 7}},       {3, {10, 10, 10}},    {4, {11, 11, 11}},   // first image token: merged (0, 0)
        {4 + 20, {11, 11, 31}},                                          // merged (0, 20)
        {4 + 21, {11, 12, 11}},                                          // merged (1, 0)
        {4 + 293, {11, 24, 31}},                                         // merged (13, 20)
        {4 + 294, {32, 32, 32}},                                         // first text row after the image
        {rows - 1, {38, 38, 38}},
    };
    for (const auto &c : cases) EXPECT_EQ(triple(c.row), c.expected) << "row " << c.row;

    // A text-only step of one token.
    int32_t one[3] = {};
    EXPECT_EQ(vision_language_rows(1, 0, 0, 2, false), 1);
    EXPECT_EQ(vision_language_positions(40, 1, 0, 0, 2, one), 41);
    EXPECT_EQ(std::vector<int32_t>(one, one + 3), (std::vector<int32_t>{40, 40, 40}));
}

class VisionLanguageTest : public testing::Test {
protected:
    void SetUp() override { error_stack_begin(); }
    test_context_t context{"cpu:1"};
};

// An image prompt and two single tokens, each against the reference; the
// progress climbs through the 18 vision blocks to 90, then the 3 text
// layers to 100.
TEST_F(VisionLanguageTest, PrefillMatchesReference) {
    network_ptr network = load(context.context, false);
    ASSERT_NE(network, nullptr);
    reference::vl_runner expected(fixture());
    const reference::vec patches = random_patches(5);
    progress_log_t log;
    const std::vector<float> logits = prefill_ok(network.get(), IDS, &patches, &log);
    const reference::vec want = expected.forward(IDS, GRID_HEIGHT, GRID_WIDTH, &patches, VL_VOCAB);
    EXPECT_LE(largest_difference(logits, want), reference::vl_tolerance(want));
    EXPECT_EQ(body_of(network)->position, static_cast<int32_t>(IDS.size()) + 5);
    EXPECT_EQ(body_of(network)->rope_position, expected.rope_position);

    ASSERT_EQ(log.values.size(), 18u + 3u);
    for (size_t i = 1; i < log.values.size(); i++) EXPECT_GT(log.values[i], log.values[i - 1]);
    EXPECT_FLOAT_EQ(log.values[17], 90.0f);
    EXPECT_FLOAT_EQ(log.values.back(), 100.0f);

    for (int32_t token : {41, 3}) {
        const std::vector<float> step = prefill_ok(network.get(), {token}, nullptr);
        const reference::vec step_want = expected.forward({token}, 0, 0, nullptr, VL_VOCAB);
        EXPECT_LE(largest_difference(step, step_want), reference::vl_tolerance(step_want)) << token;
    }
    // Caching off: no digest.
    uint8_t zeros[32] = {};
    EXPECT_EQ(memcmp(body_of(network)->image_digest, zeros, 32), 0);
}

// Text without an image runs through network_forward, one position per id.
TEST_F(VisionLanguageTest, TextThroughNetworkForward) {
    network_ptr network = load(context.context, false);
    ASSERT_NE(network, nullptr);
    reference::vl_runner expected(fixture());
    const std::vector<int32_t> tokens = {1, 13, 40, 2};
    const std::vector<float> logits = engine_forward(network.get(), tokens, VL_VOCAB);
    const reference::vec want = expected.forward(tokens, 0, 0, nullptr, VL_VOCAB);
    EXPECT_LE(largest_difference(logits, want), reference::vl_tolerance(want));
    EXPECT_EQ(network_position(network.get()), 4);
    EXPECT_EQ(body_of(network)->rope_position, 4);
}

// The same image and prompt again: the image and the prompt's leading rows
// come from the caches (no encoder progress), and the logits equal the
// first call's. Another image runs everything again.
TEST_F(VisionLanguageTest, SameImageReusesCaches) {
    network_ptr network = load(context.context, true);
    ASSERT_NE(network, nullptr);
    vision_language_network_t *body = body_of(network);
    const reference::vec patches = random_patches(5), other = random_patches(6);
    const std::vector<float> first = prefill_ok(network.get(), IDS, &patches);
    uint8_t zeros[32] = {};
    EXPECT_NE(memcmp(body->image_digest, zeros, 32), 0);
    const int32_t length = body->cached_length;

    network_reset_position(network.get());
    progress_log_t log;
    const std::vector<float> again = prefill_ok(network.get(), IDS, &patches, &log);
    EXPECT_LE(largest_difference(again, first), 1e-5 * (1.0 + largest_magnitude(std::vector<double>(first.begin(), first.end()))));
    EXPECT_EQ(log.values.size(), 3u) << "only the text layers report";
    EXPECT_FLOAT_EQ(log.values.back(), 100.0f);
    EXPECT_EQ(body->cached_length, length);

    network_reset_position(network.get());
    log.values.clear();
    const std::vector<float> changed = prefill_ok(network.get(), IDS, &other, &log);
    EXPECT_EQ(log.values.size(), 18u + 3u);
    reference::vl_runner expected(fixture());
    const reference::vec want = expected.forward(IDS, GRID_HEIGHT, GRID_WIDTH, &other, VL_VOCAB);
    EXPECT_LE(largest_difference(changed, want), reference::vl_tolerance(want));
}

// A prompt that differs after the template's leading rows: the image and
// the ids up to the first differing one are reused (the encoder does not
// run), and the result equals a fresh run. However much matches, the last
// two ids always run again, so the embedding rows fetched are count -
// min(first differing index, count - 2).
TEST_F(VisionLanguageTest, ReuseStopsAtTheFirstDifferentId) {
    const int32_t count = static_cast<int32_t>(IDS.size());
    const struct {
        int32_t changed;  // index of the changed id; -1: the same prompt
        int32_t fetched;
    } cases[] = {
        {6, count - 6},
        {count - 2, 2},
        {count - 1, 2},  // all but the last id match
        {-1, 2},         // the same prompt
    };
    const reference::vec patches = random_patches(5);
    for (const auto &c : cases) {
        network_ptr network = load(context.context, true);
        ASSERT_NE(network, nullptr);
        prefill_ok(network.get(), IDS, &patches);
        std::vector<int32_t> ids = IDS;
        if (c.changed >= 0) ids[c.changed] = 34;
        network_reset_position(network.get());
        fetched_rows_t fetched(body_of(network)->embedding);
        progress_log_t log;
        const std::vector<float> logits = prefill_ok(network.get(), ids, &patches, &log);
        EXPECT_EQ(fetched.take(), c.fetched) << "changed id " << c.changed;
        EXPECT_EQ(log.values.size(), 3u) << "only the text layers report; changed id " << c.changed;
        EXPECT_EQ(body_of(network)->position, count + 5) << "changed id " << c.changed;
        reference::vl_runner expected(fixture());
        const reference::vec want = expected.forward(ids, GRID_HEIGHT, GRID_WIDTH, &patches, VL_VOCAB);
        EXPECT_LE(largest_difference(logits, want), reference::vl_tolerance(want)) << "changed id " << c.changed;
        EXPECT_EQ(body_of(network)->rope_position, expected.rope_position) << "changed id " << c.changed;
    }
}

// The features join the image rows after text layers 0-2 only: with 5 text
// layers, the prefill and a later step match the reference, which adds
// nothing after layers 3 and 4.
TEST_F(VisionLanguageTest, FeaturesJoinTheFirstThreeTextLayersOnly) {
    static const reference::vl_fixture five = reference::make_vl_fixture(31, 40, 5);
    network_ptr network = load(context.context, false, five.desc);
    ASSERT_NE(network, nullptr);
    ASSERT_EQ(body_of(network)->layer_count, 5);
    reference::vl_runner expected(five);
    const reference::vec patches = random_patches(5);
    const std::vector<float> logits = prefill_ok(network.get(), IDS, &patches);
    const reference::vec want = expected.forward(IDS, GRID_HEIGHT, GRID_WIDTH, &patches, VL_VOCAB);
    EXPECT_LE(largest_difference(logits, want), reference::vl_tolerance(want));
    const std::vector<float> step = prefill_ok(network.get(), {41}, nullptr);
    const reference::vec step_want = expected.forward({41}, 0, 0, nullptr, VL_VOCAB);
    EXPECT_LE(largest_difference(step, step_want), reference::vl_tolerance(step_want));
}

// Fails the feature addition after text layer 1 while `armed` (the only
// addition that writes at the image rows' offset); every other op runs on
// the host.
struct feature_add_failure_t {
    static inline bool armed = false;
    static inline int additions = 0;
    static kr_status_t add(void *, void *, const void *opaque) {
        const elementwise_args_t *args = static_cast<const elementwise_args_t *>(opaque);
        if (armed && args->output_offset == 4 * reference::VL_HIDDEN * 4 && ++additions == 2) {
            return KR_STATUS_RUNTIME_ERROR;
        }
        return KR_STATUS_INVALID_ARGUMENT;
    }
    static kr_status_t decline(void *, void *, const void *) { return KR_STATUS_INVALID_ARGUMENT; }
};

// A prefill of a new image that fails half-way leaves no digest and no
// cached rows: the same image then runs in full and matches a fresh run.
TEST(VisionLanguageFailures, FailedPrefillIsNotReused) {
    backend_op_fn ops[OP_COUNT];
    for (uint32_t op = 0; op < OP_COUNT; op++) ops[op] = op == OP_ADD ? feature_add_failure_t::add : feature_add_failure_t::decline;
    backend_install_op_slots(BACKEND_TEST, ops, nullptr, nullptr);
    {
        fake_backend_t backend;
        device_context_t *context = fake_backend_context(&backend);
        ASSERT_NE(context, nullptr);
        {
            network_ptr network = load(context, true);
            ASSERT_NE(network, nullptr);
            vision_language_network_t *body = body_of(network);
            const reference::vec first = random_patches(5), second = random_patches(6);
            prefill_ok(network.get(), IDS, &first);
            network_reset_position(network.get());

            feature_add_failure_t::armed = true;
            std::vector<float> logits;
            error_stack_begin();
            EXPECT_EQ(prefill(network.get(), IDS, &second, &logits), KR_STATUS_RUNTIME_ERROR);
            const std::vector<std::string> lines = take_error_stack();
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.front().find("Failed to execute operator"), std::string::npos)
                << testing::PrintToString(lines);
            feature_add_failure_t::armed = false;
            EXPECT_EQ(body->cached_length, 0);
            EXPECT_EQ(body->position, 0);
            uint8_t zeros[32] = {};
            EXPECT_EQ(memcmp(body->image_digest, zeros, 32), 0);

            progress_log_t log;
            const std::vector<float> retried = prefill_ok(network.get(), IDS, &second, &log);
            EXPECT_EQ(log.values.size(), 18u + 3u) << "the encoder runs again";
            reference::vl_runner expected(fixture());
            const reference::vec want = expected.forward(IDS, GRID_HEIGHT, GRID_WIDTH, &second, VL_VOCAB);
            EXPECT_LE(largest_difference(retried, want), reference::vl_tolerance(want));
        }
        device_context_destroy(context);
    }
    backend_op_fn none[OP_COUNT] = {};
    backend_install_op_slots(BACKEND_TEST, none, nullptr, nullptr);
}

// Refused before anything is written: the network's counters, digest and
// history stay as an earlier successful prefill left them.
TEST_F(VisionLanguageTest, RefusedPrefills) {
    network_ptr network = load(context.context, true);
    ASSERT_NE(network, nullptr);
    vision_language_network_t *body = body_of(network);
    const reference::vec patches = random_patches(5);
    prefill_ok(network.get(), IDS, &patches);
    network_reset_position(network.get());
    const int32_t cached = body->cached_length;
    uint8_t digest[32];
    memcpy(digest, body->image_digest, 32);
    const std::vector<int32_t> history(body->token_history, body->token_history + body->context_length);

    // 40 positions: 30 ids and 6 image tokens need 35 rows from 0, fit;
    // 36 ids need 41.
    std::vector<int32_t> long_ids(36, 9);
    long_ids[4] = 151655;
    std::vector<float> logits(VL_VOCAB);
    const std::vector<float> image = to_floats(patches);
    const struct {
        const char *name;
        std::vector<int32_t> ids;
        int32_t grid_height, grid_width;
        bool with_image;
        int32_t vocabulary;
    } cases[] = {
        {"past the context", long_ids, GRID_HEIGHT, GRID_WIDTH, true, VL_VOCAB},
        {"too few ids for an image", {1, 2, 3, 4}, GRID_HEIGHT, GRID_WIDTH, true, VL_VOCAB},
        {"grid not whole blocks", IDS, 3, GRID_WIDTH, true, VL_VOCAB},
        {"id outside the embedding", {1, VL_VOCAB}, 0, 0, false, VL_VOCAB},
        {"more logits than rows", {1, 2}, 0, 0, false, VL_VOCAB + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        error_stack_begin();
        EXPECT_EQ(vision_language_prefill(body, nullptr, c.ids.data(), static_cast<int32_t>(c.ids.size()),
                                          c.grid_height, c.grid_width, c.with_image ? image.data() : nullptr,
                                          logits.data(), c.vocabulary),
                  KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101});
        EXPECT_EQ(body->position, 0);
        EXPECT_EQ(body->cached_length, cached);
        EXPECT_EQ(memcmp(body->image_digest, digest, 32), 0);
        EXPECT_EQ(std::vector<int32_t>(body->token_history, body->token_history + body->context_length), history);
    }
}

// Files whose resize parameters or vocabulary do not fit the network.
TEST_F(VisionLanguageTest, RefusedFiles) {
    struct refusal_t {
        const char *name;
        void (*change)(vision_language_desc_t &);
        int32_t vocabulary;
    };
    const refusal_t cases[] = {
        {"resize patch differs", [](vision_language_desc_t &d) { d.resize_patch = 4; }, VL_VOCAB},
        {"resize merge differs", [](vision_language_desc_t &d) { d.resize_merge = 1; }, VL_VOCAB},
        {"resize merge 0", [](vision_language_desc_t &d) { d.resize_merge = 0; }, VL_VOCAB},
        {"min pixels 0", [](vision_language_desc_t &d) { d.min_pixels = 0; }, VL_VOCAB},
        {"vocabulary without the template ids", [](vision_language_desc_t &) {}, VISION_LARGEST_TEMPLATE_ID},
    };
    for (const refusal_t &c : cases) {
        SCOPED_TRACE(c.name);
        vision_language_desc_t desc = fixture().desc;
        c.change(desc);
        network_ptr network;
        error_stack_begin();
        EXPECT_EQ(read_section(context.context, write_vision_language_section(desc), c.vocabulary, false, &network),
                  KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(network, nullptr);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), 210);
    }
}

// The maximum pixel count stored in the file has no effect: every network
// resizes its images to at most VISION_MAX_PIXELS, whatever the file says.
TEST_F(VisionLanguageTest, StoredMaximumPixelCountIsReplaced) {
    for (int32_t stored : {64, 12845056}) {
        SCOPED_TRACE(stored);
        vision_language_desc_t desc = fixture().desc;
        desc.max_pixels = stored;
        network_ptr network = load(context.context, false, desc);
        ASSERT_NE(network, nullptr);
        EXPECT_EQ(body_of(network)->image_params->max_pixels, VISION_MAX_PIXELS);
        EXPECT_EQ(body_of(network)->image_params->min_pixels, desc.min_pixels);
    }
}

// A vision depth of 2^30 over the fixture's 18 blocks: refused as the short
// read it would be before it sizes the block list (8 GiB of pointers).
TEST(HeaderSizedAllocation, VisionDepthTheFileCannotHold) {
    test_context_t context;
    vision_language_desc_t desc = fixture().desc;
    desc.depth = 1 << 30;
    network_ptr network;
    error_stack_begin();
    EXPECT_EQ(read_section_from_file(context.context, write_vision_language_section(desc), VL_VOCAB, &network),
              KR_STATUS_IO_ERROR);
    EXPECT_EQ(network, nullptr);
    EXPECT_EQ(take_error_codes().front(), 202);
}

// A declared context of 2^24 positions: the rotary table and the caches
// start at their first capacity, and a prefill with an image gives the
// logits of the fixture's own context, bit for bit.
TEST(HeaderSizedAllocation, VisionLanguageLongDeclaredContext) {
    test_context_t context;
    vision_language_desc_t desc = fixture().desc;
    desc.text.context_length = 1 << 24;
    network_ptr large = load(context.context, false, desc);
    network_ptr small = load(context.context, false);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(body_of(large)->rope->capacity, ROPE_INITIAL_POSITIONS);
    const reference::vec patches = random_patches(5);
    const std::vector<float> expected = prefill_ok(small.get(), IDS, &patches);
    const std::vector<float> logits = prefill_ok(large.get(), IDS, &patches);
    EXPECT_EQ(memcmp(logits.data(), expected.data(), expected.size() * sizeof(float)), 0);
}

// A section cut anywhere fails as a short read and hands out nothing (the
// sanitizer build checks that everything read so far is freed).
TEST_F(VisionLanguageTest, TruncatedSections) {
    const model_bytes_t section = write_vision_language_section(fixture().desc);
    const size_t cuts = 24;
    for (size_t i = 0; i < cuts; i++) {
        // Spread over the section, the first few in the header and parameters.
        const size_t length = i < 8 ? 40 + 12 * i : section.size() * i / cuts;
        SCOPED_TRACE(length);
        network_ptr network;
        error_stack_begin();
        const model_bytes_t cut(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(read_section(context.context, cut, VL_VOCAB, true, &network), KR_STATUS_IO_ERROR);
        EXPECT_EQ(network, nullptr);
        take_error_stack();
    }
}

}  // namespace
