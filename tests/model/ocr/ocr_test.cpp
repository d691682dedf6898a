// The OCR network's host-side geometry: encoder output sizes, the tile grid,
// the global view and the generation limit.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>

#include "model/vision/image_layers.h"
#include "model/ocr/ocr_network.h"
#include "model/weights.h"

namespace {

// Convolution records that carry only what the extent arithmetic reads.
struct encoder_shape_t {
    // Kernel records for the five convolutions; only the kernel extents are set, and each layer
    // below points at one record's base.
    conv_matrix_t weights[5];
    // The five layers in encoder order: patch embedding, the neck's two convolutions, then the
    // downsampler's two. They carry stride, padding and output channels.
    linear_layer_t layers[5];
    ocr_neck_t neck;
    ocr_downsampler_t downsampler;
    // Points at the patch layer, the neck and the downsampler; every other field of the records
    // stays zeroed by the `*shape = {}` reset.
    ocr_window_encoder_t encoder;
};

// patch (patch x patch, stride patch), neck 1x1 and 3x3 (padding 1), two
// 3x3 stride-2 convolutions with padding 1.
void build_encoder(encoder_shape_t *shape, int32_t patch, int32_t channels) {
    *shape = {};
    // With out = (in + 2 padding - kernel) / stride + 1 per layer, a 1024 image with patch 16 goes
    // 64, 64, 64, 32, 16. The 1x1 and stride-1 3x3 layers keep the extent.
    const int32_t kernels[5] = {patch, 1, 3, 3, 3};
    const int32_t strides[5] = {patch, 1, 1, 2, 2};
    const int32_t paddings[5] = {0, 0, 1, 1, 1};
    for (int i = 0; i < 5; i++) {
        shape->weights[i].kernel_height = kernels[i];
        shape->weights[i].kernel_width = kernels[i];
        // The layer refers to its convolution record through the record's base member, so the
        // kernel extents set above travel with the layer.
        shape->layers[i].weight = &shape->weights[i].base;
        shape->layers[i].stride = strides[i];
        shape->layers[i].padding = paddings[i];
        // Only the last convolution gets `channels` and the others get 8, so the channel count the
        // test expects (24) can only come from the downsampler's second convolution.
        shape->layers[i].out_channels = i == 4 ? channels : 8;
    }
    shape->encoder.patch_embed = &shape->layers[0];
    shape->neck.conv1 = &shape->layers[1];
    shape->neck.conv2 = &shape->layers[2];
    shape->downsampler.conv1 = &shape->layers[3];
    shape->downsampler.conv2 = &shape->layers[4];
    shape->encoder.neck = &shape->neck;
    shape->encoder.downsampler = &shape->downsampler;
}

// Each case builds a fresh encoder shape with 24 output channels and checks the token grid
// produced for one image size.
TEST(OcrGeometry, EncoderOutputSizes) {
    struct case_t {
        int32_t patch, height, width, out_height, out_width;
    };
    // Heights and widths are checked separately. The patch-4 cases are small enough to trace by
    // hand: 16 gives 4, then (4 + 2 - 3) / 2 + 1 = 2, then 1.
    const case_t cases[] = {
        {16, 1024, 1024, 16, 16},  // 64 -> 32 -> 16: 256 tokens
        {16, 768, 768, 12, 12},    // 144 tokens
        {16, 640, 640, 10, 10},    // 100 tokens
        {4, 32, 32, 2, 2},         // 8 -> 4 -> 2
        {4, 16, 16, 1, 1},         // 4 -> 2 -> 1
        {4, 32, 16, 2, 1},         // extents are independent
    };
    for (const case_t &c : cases) {
        encoder_shape_t shape;
        build_encoder(&shape, c.patch, 24);
        int32_t channels = 0, oh = 0, ow = 0;
        // ASSERT stops the case before the out parameters are compared if the call fails; the
        // streamed extents name the image that failed.
        ASSERT_EQ(ocr_encoder_output_size(&shape.encoder, c.height, c.width, &channels, &oh, &ow),
                  KR_STATUS_SUCCESS)
            << c.height << "x" << c.width;
        // 24 is the count passed to build_encoder, and it is set only on the final convolution.
        EXPECT_EQ(channels, 24);
        EXPECT_EQ(oh, c.out_height) << c.height << "x" << c.width;
        EXPECT_EQ(ow, c.out_width) << c.height << "x" << c.width;
    }
    // An image smaller than one patch has no output.
    encoder_shape_t shape;
    build_encoder(&shape, 16, 24);
    int32_t channels = 0, oh = 0, ow = 0;
    // Height 8 is below the 16-pixel patch while width 1024 is fine, so one extent that is too
    // short is enough to refuse the image.
    EXPECT_EQ(ocr_encoder_output_size(&shape.encoder, 8, 1024, &channels, &oh, &ow), KR_STATUS_INVALID_ARGUMENT);
}

// Each case gives the image, the tile size, whether a grid is chosen and, when it is, the expected
// columns and rows.
TEST(OcrGeometry, TileGridChoice) {
    struct case_t {
        int32_t width, height, tile;
        bool tiled;
        int32_t columns, rows;
    };
    const case_t cases[] = {
        {3000, 1000, 640, true, 3, 1},  // exact ratio 3
        {640, 640, 640, false, 0, 0},   // no larger than a tile
        {16, 10, 16, false, 0, 0},
        {40, 20, 16, true, 2, 1},       // ratio 2
        {17, 17, 16, true, 2, 2},       // ratio 1: only (2,2) matches exactly
        {1000, 1, 16, true, 6, 1},      // the widest grid
        {1, 1000, 16, true, 1, 6},      // the tallest grid
        // Ratio 2.5 lies halfway between (2,1) and (3,1): the later grid
        // takes the tie only when the area exceeds 0.5 x tile^2 x 3^2.
        {50, 20, 16, true, 2, 1},       // area 1000 <= 1152
        {250, 100, 16, true, 3, 1},     // area 25000 > 1152
    };
    for (const case_t &c : cases) {
        int32_t columns = 0, rows = 0;
        // The return value says whether the image is tiled; columns and rows are compared only
        // when both the expectation and the result say it is.
        const bool tiled = ocr_choose_tile_grid(c.width, c.height, c.tile, &columns, &rows);
        EXPECT_EQ(tiled, c.tiled) << c.width << "x" << c.height;
        // A mismatch in `tiled` has already been reported, so the grid comparison is skipped
        // instead of adding a second failure for the same case.
        if (!c.tiled || !tiled) continue;
        EXPECT_EQ(columns, c.columns) << c.width << "x" << c.height;
        EXPECT_EQ(rows, c.rows) << c.width << "x" << c.height;
    }
}

// Each case fits an image into the global canvas and expects the scaled size and the offsets that
// centre it. For example, 40 x 20 into 32 x 32 scales by 0.8 to 32 x 16, with top (32 - 16) / 2 =
// 8.
TEST(OcrGeometry, GlobalViewNeverEmpty) {
    struct case_t {
        int32_t width, height, global_width, global_height;
        // The expected view as {width, height, left, top}, in the order of the fields compared
        // below.
        ocr_global_view_t view;
    };
    const case_t cases[] = {
        {16, 16, 32, 32, {32, 32, 0, 0}},
        {40, 20, 32, 32, {32, 16, 0, 8}},
        {20, 40, 32, 32, {16, 32, 8, 0}},
        {3000, 1000, 1024, 1024, {1024, 341, 0, 342}},  // roundf(683 / 2) = 342 (half away from zero)
        {3000, 1, 1024, 1024, {1024, 1, 0, 512}},       // would round to 0: clamped to 1
        {1, 3000, 1024, 1024, {1, 1024, 512, 0}},
        {INT32_MAX, 1, 32, 32, {32, 1, 0, 16}},
        {1, 1, 32, 16, {16, 16, 8, 0}},
    };
    for (const case_t &c : cases) {
        // 1 x 1 into 32 x 16 shows that the smaller canvas side limits the scale: the result is 16
        // x 16, centred at left (32 - 16) / 2 = 8.
        const ocr_global_view_t view = ocr_global_view(c.width, c.height, c.global_width, c.global_height);
        EXPECT_EQ(view.width, c.view.width) << c.width << "x" << c.height;
        EXPECT_EQ(view.height, c.view.height) << c.width << "x" << c.height;
        EXPECT_EQ(view.left, c.view.left) << c.width << "x" << c.height;
        EXPECT_EQ(view.top, c.view.top) << c.width << "x" << c.height;
        // Neither side may fall to 0 for any aspect ratio, including INT32_MAX x 1, whose scaled
        // height is far below one pixel.
        EXPECT_GE(view.width, 1);
        EXPECT_GE(view.height, 1);
    }
}

// Each case gives the image step's rows, the requested token count (-1 takes as many as fit) and
// the context length, and expects how many tokens may be generated.
TEST(OcrGeometry, GenerationLimitKeepsPositionInContext) {
    struct case_t {
        int64_t image_rows;
        int32_t requested, context_length;
        int64_t limit;
    };
    // The first case shows the image step takes image_rows + 5 positions, so 64 - 10 = 54. A
    // request of 10 is kept, 100 is cut to 54, and a step that leaves no room gives 0, never a
    // negative limit.
    const case_t cases[] = {
        {5, -1, 64, 54},        // 64 - (5 + 5)
        {5, 10, 64, 10},
        {5, 100, 64, 54},
        {5, 1, 11, 1},          // exactly one token fits
        {5, -1, 10, 0},         // the image step alone fills the context
        {5, -1, 9, 0},          // the image step does not fit
        {INT32_MAX, -1, INT32_MAX, 0},
        {0, -1, 64, 0},
    };
    for (const case_t &c : cases) {
        // An empty image step also gives 0, as does INT32_MAX rows against an INT32_MAX context.
        EXPECT_EQ(ocr_generation_limit(c.image_rows, c.requested, c.context_length), c.limit)
            << c.image_rows << " " << c.requested << " " << c.context_length;
    }
}

}  // namespace

// ---- Reading the section ----------------------------------------------------------------

#include "tests/model/network_fixture.h"
#include "tools/ocr_writer.h"

namespace {

// Lets unique_ptr release a body through destroy_ocr_network, so every early return in a test
// frees it.
struct ocr_deleter_t {
    void operator()(ocr_network_t *body) const { destroy_ocr_network(body); }
};
using ocr_ptr = std::unique_ptr<ocr_network_t, ocr_deleter_t>;

// Reads one OCR body from in-memory bytes using the shape's text parameters. It hands the result
// to `out` even when the read fails, so callers can check that a failed read produced no body.
kr_status_t read_ocr_body(device_context_t *context, const ocr_shape_t &s, const model_bytes_t &body,
                          ocr_ptr *out) {
    // Wraps the bytes so the reader sees them as a file; ShortReads cuts a section by passing a
    // shorter byte buffer.
    byte_file_t file(body);
    ocr_network_t *network = nullptr;
    const kr_status_t status = read_ocr_network(file.file, context, s.hidden, s.layer_count, s.context_length,
                                                s.heads, s.eps, s.rope_base, s.kv_heads, &network);
    // This runs before the status is returned, so a failing read that still produced a pointer is
    // released and shows up in the null checks.
    out->reset(network);
    return status;
}

// The default fixture's body, or null after a failed expectation.
ocr_ptr read_fixture(device_context_t *context) {
    // The default shape is the one the other tests expect: an 8 x 8 patch grid, a 32 px global
    // view and 16 px tiles.
    const ocr_shape_t s;
    ocr_ptr body;
    // On failure, the error stack is printed to show which check refused the body.
    EXPECT_EQ(read_ocr_body(context, s, write_ocr_body(s), &body), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    return body;
}

// Checks the values the rest of the file relies on: the patch grid, the window sizes, the query
// tables and the tokens each view yields.
TEST(OcrReader, ReadsTheFixture) {
    test_context_t context;
    ocr_ptr body = read_fixture(context.context);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->position, 0);
    EXPECT_EQ(body->query_dim, 16);
    EXPECT_EQ(body->image_params->global_width, 32);
    EXPECT_EQ(body->image_params->tile_size, 16);
    const ocr_window_encoder_t *encoder = body->window_encoder;
    EXPECT_EQ(encoder->dim, 8);
    EXPECT_EQ(encoder->grid_height, 8);
    EXPECT_EQ(encoder->grid_width, 8);
    ASSERT_EQ(encoder->layer_count, 4);
    // Layer 2 has window 0 and is the global layer; the others use 3 x 3 windows.
    const int32_t windows[4] = {3, 3, 0, 3};
    for (int32_t i = 0; i < 4; i++) EXPECT_EQ(encoder->layers[i]->window, windows[i]) << i;
    // 15 = 2 x 8 - 1 rows, one per relative offset across the 8 x 8 grid that the global layer
    // sees.
    EXPECT_EQ(encoder->layers[2]->attention->rel_pos_h_rows, 15);
    EXPECT_EQ(encoder->layers[0]->attention->head_dim, 4);
    // Four queries match the 2 x 2 tokens of the global view, and one matches the single token of
    // a tile, as checked below.
    EXPECT_EQ(body->query_encoder->queries1_rows, 4);
    EXPECT_EQ(body->query_encoder->queries2_rows, 1);
    // The global view gives 2 x 2 tokens, a tile 1 x 1.
    int32_t channels = 0, oh = 0, ow = 0;
    // 32 px through this encoder gives 8 -> 8 -> 8 -> 4 -> 2, and the channel count is query_dim.
    ASSERT_EQ(ocr_encoder_output_size(encoder, 32, 32, &channels, &oh, &ow), KR_STATUS_SUCCESS);
    EXPECT_EQ(channels, 16);
    EXPECT_EQ(oh * ow, 4);
    // 16 px gives 4 -> 4 -> 4 -> 2 -> 1.
    ASSERT_EQ(ocr_encoder_output_size(encoder, 16, 16, &channels, &oh, &ow), KR_STATUS_SUCCESS);
    EXPECT_EQ(oh * ow, 1);
    ASSERT_NE(body->moe_blocks, nullptr);
    // In the default shape, index 1 of the expert blocks and index 2 of the caches are filled.
    EXPECT_NE(body->moe_blocks[1], nullptr);
    EXPECT_NE(body->caches[2], nullptr);
    EXPECT_NE(body->output, nullptr);
}

// Every refusal leaves no body and the cause on the error stack.
TEST(OcrReader, RefusesInconsistentSections) {
    // Each case names one field changed from the default shape, so the written section is
    // inconsistent in that field alone.
    struct case_t {
        const char *what;
        // The captureless lambdas below convert to this plain function pointer.
        void (*change)(ocr_shape_t &);
        kr_status_t status;
    };
    const case_t cases[] = {
        {"one text layer", [](ocr_shape_t &s) { s.layer_count = 1; }, KR_STATUS_INVALID_ARGUMENT},
        {"tile size 0", [](ocr_shape_t &s) { s.tile_size = 0; }, KR_STATUS_INVALID_ARGUMENT},
        {"global width 0", [](ocr_shape_t &s) { s.global_width = 0; }, KR_STATUS_INVALID_ARGUMENT},
        {"global height -1", [](ocr_shape_t &s) { s.global_height = -1; }, KR_STATUS_INVALID_ARGUMENT},
        {"top-k above experts", [](ocr_shape_t &s) { s.top_k = 5; }, KR_STATUS_INVALID_ARGUMENT},
        {"window 0", [](ocr_shape_t &s) { s.window = 0; }, KR_STATUS_INVALID_ARGUMENT},
        {"rope base 0", [](ocr_shape_t &s) { s.query_rope_base = 0.0f; }, KR_STATUS_INVALID_ARGUMENT},
        {"query table past the rotary table", [](ocr_shape_t &s) { s.query_max_positions = 7; },
         KR_STATUS_INVALID_ARGUMENT},
        {"empty position table", [](ocr_shape_t &s) { s.position_rows = 0; }, KR_STATUS_INVALID_ARGUMENT},
        {"position table width", [](ocr_shape_t &s) { s.position_cols = 9; }, KR_STATUS_INVALID_ARGUMENT},
        {"relative table width", [](ocr_shape_t &s) { s.rel_cols = 5; }, KR_STATUS_INVALID_ARGUMENT},
        {"downsampler channels", [](ocr_shape_t &s) { s.down_dim2 = 20; }, KR_STATUS_INVALID_ARGUMENT},
        {"projector input", [](ocr_shape_t &s) { s.projector_cols = 8; }, KR_STATUS_INVALID_ARGUMENT},
        {"projector output", [](ocr_shape_t &s) { s.projector_rows = 16; }, KR_STATUS_INVALID_ARGUMENT},
        {"separator width", [](ocr_shape_t &s) { s.separator_cols = 16; }, KR_STATUS_INVALID_ARGUMENT},
        {"empty query table", [](ocr_shape_t &s) { s.queries2_rows = 0; }, KR_STATUS_INVALID_ARGUMENT},
        {"patch channels against the position table", [](ocr_shape_t &s) { s.dim = 12; }, KR_STATUS_INVALID_ARGUMENT},
    };
    test_context_t context;
    for (const case_t &c : cases) {
        // A fresh default shape per case keeps one change from leaking into the next case.
        ocr_shape_t s;
        c.change(s);
        ocr_ptr body;
        // Starts collecting errors, so the codes read below belong to this case only.
        error_stack_begin();
        EXPECT_EQ(read_ocr_body(context.context, s, write_ocr_body(s), &body), c.status) << c.what;
        // A refused section must leave no partly built body behind.
        EXPECT_EQ(body, nullptr) << c.what;
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_FALSE(codes.empty()) << c.what;
        // Whatever else is recorded, each refusal must include code 210.
        EXPECT_NE(std::find(codes.begin(), codes.end(), 210), codes.end()) << c.what;
    }
}

// A section cut anywhere is a short read: status 2 and no body.
TEST(OcrReader, ShortReads) {
    test_context_t context;
    const ocr_shape_t s;
    // The full section is written once and cut at several lengths below.
    const model_bytes_t body = write_ocr_body(s);
    // 28 bytes of normalisation, 20 of image values and experts; the eighth
    // encoder value starts 28 bytes further.
    const size_t eighth_value = 28 + 20 + 7 * 4;
    // Cuts at 0, 10, 76 and 78 fall in the leading parameters, and 78 splits the eighth value in
    // half. The others fall at fractions of the body's length, and the last drops a single byte.
    const size_t cuts[] = {0, 10, eighth_value, eighth_value + 2, body.size() / 3, body.size() / 2, body.size() - 1};
    for (size_t cut : cuts) {
        ocr_ptr network;
        error_stack_begin();
        // Copies the first `cut` bytes; the cast is there because iterator arithmetic takes a
        // signed offset.
        const model_bytes_t part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(read_ocr_body(context.context, s, part, &network), KR_STATUS_IO_ERROR) << cut;
        EXPECT_EQ(network, nullptr) << cut;
        const std::vector<int64_t> codes = take_error_codes();
        EXPECT_FALSE(codes.empty()) << cut;
        // A cut inside the parameters is a short read of a parameter.
        if (cut <= eighth_value + 2) {
            EXPECT_NE(std::find(codes.begin(), codes.end(), 202), codes.end()) << cut;
        }
    }
}

}  // namespace

namespace {

// Through read_network: the vocabulary must reach past the prompt's largest
// id, and the body is destroyed with the network.
TEST(OcrReader, ReadNetworkChecksThePromptIds) {
    test_context_t context;
    ocr_shape_t s;
    network_ptr network;
    error_stack_begin();
    // The default vocabulary does not reach OCR_LARGEST_PROMPT_ID, so read_section refuses the
    // section and leaves no network.
    EXPECT_EQ(read_section(context.context, write_ocr_section(s), s.vocab_rows, false, &network),
              KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(network, nullptr);
    // Clears the expected error before the read that should succeed.
    take_error_stack();

    // The smallest vocabulary that contains the largest prompt id.
    s.vocab_rows = OCR_LARGEST_PROMPT_ID + 1;
    ASSERT_EQ(read_section(context.context, write_ocr_section(s), s.vocab_rows, false, &network), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->type, NETWORK_OCR);
    EXPECT_EQ(network_position(network.get()), 0);
    // Moves the body's position directly, to show that network_reset_position reaches the OCR
    // body's own position.
    static_cast<ocr_network_t *>(network->body)->position = 9;
    network_reset_position(network.get());
    EXPECT_EQ(network_position(network.get()), 0);
}

}  // namespace

// ---- Relative positions ---------------------------------------------------------------

#include "tests/core/ops/op_test_buffers.h"
#include "tests/model/ocr/reference_ocr.h"

namespace {

TEST(OcrRelativePositions, GatherMatchesTheOffsetFormula) {
    struct case_t {
        int32_t q_len, k_len, rows;
    };
    // Direct tables of 2 max - 1 rows, and tables that are resized first.
    const case_t cases[] = {{3, 3, 5}, {4, 2, 7}, {2, 4, 7}, {8, 8, 15}, {4, 4, 15}, {3, 3, 2}, {1, 1, 4}};
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    const int32_t width = 4;
    for (const case_t &c : cases) {
        std::vector<float> table(static_cast<size_t>(c.rows * width));
        // Each entry gets its own value, so reading a wrong row or column changes the result.
        for (size_t i = 0; i < table.size(); i++) table[i] = static_cast<float>(i % 7) * 0.25f - 0.5f + i * 0.01f;
        vision_attention_t attention = {};
        attention.context = context.get();
        attention.head_dim = width;
        buffer_list_t buffers(context.get());
        buffer_t *table_buffer = buffers.add(table);
        // One row of width values per query-key pair, q_len x k_len rows in all.
        buffer_t *output = buffers.add(std::vector<float>(static_cast<size_t>(c.q_len * c.k_len * width)));
        ASSERT_EQ(gather_rel_pos(&attention, c.q_len, c.k_len, c.rows, table_buffer, output), KR_STATUS_SUCCESS);
        const std::vector<float> got = read_buffer<float>(context.get(), output, c.q_len * c.k_len * width);

        // The rows the gather needs after resizing. resize_rows returns a table already of this
        // length unchanged, because half-pixel centres then land exactly on rows.
        const int64_t length = 2 * std::max(c.q_len, c.k_len) - 1;
        const std::vector<double> rows = ocr_reference::resize_rows(table, c.rows, length, width);
        // a and b stretch the shorter side. For q_len 4 and k_len 2, a = 1 and b = 2, so r = i -
        // 2j + 2 runs from 0 (i 0, j 1) to 5 (i 3, j 0), inside the 7 rows.
        const double a = std::max(1.0, static_cast<double>(c.k_len) / c.q_len);
        const double b = std::max(1.0, static_cast<double>(c.q_len) / c.k_len);
        for (int32_t i = 0; i < c.q_len; i++) {
            for (int32_t j = 0; j < c.k_len; j++) {
                // Truncation picks the row; with the integer ratios these cases use, the value is
                // already whole.
                const int64_t r = static_cast<int64_t>(i * a - j * b + (c.k_len - 1) * b);
                for (int32_t d = 0; d < width; d++) {
                    EXPECT_NEAR(got[(i * c.k_len + j) * width + d], rows[r * width + d], 1e-6)
                        << c.q_len << "x" << c.k_len << " rows " << c.rows << " at " << i << "," << j;
                }
            }
        }
    }
    vision_attention_t attention = {};
    attention.context = context.get();
    attention.head_dim = width;
    // An empty query length is refused before the null buffers are touched.
    EXPECT_EQ(gather_rel_pos(&attention, 0, 3, 5, nullptr, nullptr), KR_STATUS_INVALID_ARGUMENT);
    take_error_stack();
}

}  // namespace

namespace {

TEST(OcrVisionAttention, MatchesReference) {
    test_context_t context;
    const ocr_shape_t s;
    ocr_ptr body = read_fixture(context.context);
    ASSERT_NE(body, nullptr);
    struct case_t {
        int32_t layer, windows, hy, hx;
    };
    // 3 x 3 windows read the 5-row tables as stored; 2 x 3 resizes the row
    // table; the global layer's 15-row tables are resized for 4 x 4.
    const case_t cases[] = {{0, 2, 3, 3}, {1, 3, 2, 3}, {2, 1, 4, 4}, {2, 1, 8, 8}};
    // A fixed seed, so the inputs and any failure repeat from run to run.
    std::mt19937 random(3);
    for (const case_t &c : cases) {
        vision_attention_t *attention = body->window_encoder->layers[c.layer]->attention;
        // windows x hy x hx rows of s.dim values, laid out window after window.
        const int64_t rows = static_cast<int64_t>(c.windows) * c.hy * c.hx;
        const std::vector<float> x = ocr_reference::random_inputs(static_cast<size_t>(rows * s.dim), random);
        buffer_list_t buffers(context.context);
        buffer_t *data = buffers.add(x);
        // The same buffer is passed as input and output, so the attention must work in place.
        ASSERT_EQ(vision_attention_forward(attention, c.windows, c.hy, c.hx, data, data), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        const std::vector<float> got = read_buffer<float>(context.context, data, x.size());
        // The reference gets the same float inputs widened to double and reads its weights out of
        // the same attention record.
        const std::vector<double> expected = ocr_reference::vision_attention(
            context.context, *attention, std::vector<double>(x.begin(), x.end()), c.windows, c.hy, c.hx, s.dim);
        for (size_t i = 0; i < got.size(); i++) {
            // The tolerance grows with the expected value: about 1e-4 absolute near zero, and
            // relative above magnitude one.
            EXPECT_NEAR(got[i], expected[i], 1e-4 * (1 + std::fabs(expected[i]))) << "layer " << c.layer << " at " << i;
        }
    }
}

}  // namespace

// ---- Preprocessing ------------------------------------------------------------------

#include "model/vision/image_preprocess.h"
#include "model/layers.h"

namespace {

// Per-channel means {0.5, 0.25, 1.0} and deviations. The means times 255 give the padding colour
// 127, 63, 255 checked below.
struct preprocess_fixture_t {
    image_normalization_t normalization = {{0.5f, 0.25f, 1.0f}, {0.5f, 0.25f, 0.125f}, 1};
    // A 32 x 32 global view and 16-pixel tiles.
    ocr_image_params_t params = {32, 32, 16, &normalization};
};

// A deterministic RGB8 pattern of width x height x 3 bytes, so every run sees the same pixels.
std::vector<uint8_t> pattern_image(int32_t width, int32_t height) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xFF);
    return image;
}

// Planes of an RGB8 image, through the preprocessing's own building blocks.
std::vector<float> planes_of(const image_normalization_t &normalization, int32_t width, int32_t height,
                             const uint8_t *image) {
    float *planes = nullptr;
    // image_to_planar allocates the planes; they are copied into the vector and then released with
    // free.
    EXPECT_EQ(image_to_planar(&normalization, width, height, image, &planes), KR_STATUS_SUCCESS);
    std::vector<float> out(planes, planes + static_cast<size_t>(width) * height * 3);
    free(planes);
    return out;
}

TEST(OcrPreprocess, GlobalViewIsCentredOnTheMeanColour) {
    preprocess_fixture_t f;
    const std::vector<uint8_t> image = pattern_image(40, 20);
    float *planes = nullptr;
    // 40 x 20 into the 32 x 32 view is scaled to 32 x 16 and centred at top 8, as in the
    // GlobalViewNeverEmpty case.
    ASSERT_EQ(ocr_global_view_planes(&f.params, 40, 20, image.data(), &planes), KR_STATUS_SUCCESS);
    // The image becomes 32 x 16 at row 8 of the 32 x 32 canvas.
    uint8_t *scaled = nullptr;
    ASSERT_EQ(image_resize(40, 20, image.data(), 32, 16, &scaled), KR_STATUS_SUCCESS);
    std::vector<uint8_t> canvas(32 * 32 * 3);
    // 0.5 x 255 = 127.5 gives 127, 0.25 x 255 = 63.75 gives 63, and 1.0 x 255 gives 255.
    const uint8_t colour[3] = {127, 63, 255};  // integer parts of mean x 255
    for (size_t p = 0; p < 32 * 32; p++) memcpy(&canvas[p * 3], colour, 3);
    // Row 8 starts 8 x 32 pixels into the canvas. The 16 scaled rows fill rows 8 to 23, leaving 8
    // rows of the mean colour above and below.
    memcpy(&canvas[8 * 32 * 3], scaled, 32 * 16 * 3);
    free(scaled);
    const std::vector<float> expected = planes_of(f.normalization, 32, 32, canvas.data());
    // Exact equality holds because the expected planes come from the same resize and normalisation
    // calls; any difference can only be in placement.
    for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(planes[i], expected[i]) << i;
    free(planes);
}

// A 3000 x 1 image scales to 32 x 1 and its transpose to 1 x 32; both calls must succeed.
TEST(OcrPreprocess, ExtremeAspectRatiosKeepOneRow) {
    preprocess_fixture_t f;
    const std::vector<uint8_t> image = pattern_image(3000, 1);
    float *planes = nullptr;
    ASSERT_EQ(ocr_global_view_planes(&f.params, 3000, 1, image.data(), &planes), KR_STATUS_SUCCESS);
    free(planes);
    const std::vector<uint8_t> tall = pattern_image(1, 3000);
    ASSERT_EQ(ocr_global_view_planes(&f.params, 1, 3000, tall.data(), &planes), KR_STATUS_SUCCESS);
    free(planes);
}

TEST(OcrPreprocess, TilesAreRowMajorCrops) {
    preprocess_fixture_t f;
    const std::vector<uint8_t> image = pattern_image(40, 20);
    int32_t columns = 0, rows = 0;
    // 40 x 20 has ratio 2, so the grid is two columns and one row.
    ASSERT_TRUE(ocr_choose_tile_grid(40, 20, 16, &columns, &rows));
    ASSERT_EQ(columns, 2);
    ASSERT_EQ(rows, 1);
    float *planes = nullptr;
    // Tiles are laid out tile after tile, each a full set of planes.
    ASSERT_EQ(ocr_tile_planes(&f.params, 40, 20, image.data(), columns, rows, &planes), KR_STATUS_SUCCESS);
    uint8_t *resized = nullptr;
    // The grid spans 2 x 16 by 1 x 16 pixels, so the image is resized to 32 x 16 and then cut.
    ASSERT_EQ(image_resize(40, 20, image.data(), 32, 16, &resized), KR_STATUS_SUCCESS);
    for (int32_t t = 0; t < 2; t++) {
        std::vector<uint8_t> tile(16 * 16 * 3);
        // Row y of tile t is the 16 pixels that start at column 16 t of the resized row.
        for (int32_t y = 0; y < 16; y++) memcpy(&tile[y * 16 * 3], resized + (y * 32 + 16 * t) * 3, 16 * 3);
        const std::vector<float> expected = planes_of(f.normalization, 16, 16, tile.data());
        // Each tile is 16 x 16 x 3 = 768 floats, so tile t starts at t x 768.
        for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(planes[t * 768 + i], expected[i]) << t << " " << i;
    }
    free(resized);
    free(planes);
}

TEST(OcrPreprocess, OversizedTilesAreRefusedBeforeAllocating) {
    preprocess_fixture_t f;
    // Six columns of 32768 pixels make a canvas that must be refused, with planes left null.
    f.params.tile_size = 1 << 15;
    const std::vector<uint8_t> image = pattern_image(4, 2);
    float *planes = nullptr;
    error_stack_begin();
    EXPECT_EQ(ocr_tile_planes(&f.params, 4, 2, image.data(), 6, 1, &planes), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(planes, nullptr);
    take_error_stack();
    // A 65536 x 65536 global view, 2^32 pixels, is refused the same way.
    f.params.global_width = 1 << 16;
    f.params.global_height = 1 << 16;
    EXPECT_EQ(ocr_global_view_planes(&f.params, 4, 2, image.data(), &planes), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(planes, nullptr);
    take_error_stack();
}

}  // namespace

namespace {

TEST(OcrWindowLayer, MatchesReference) {
    test_context_t context;
    const ocr_shape_t s;
    ocr_ptr body = read_fixture(context.context);
    ASSERT_NE(body, nullptr);
    struct case_t {
        int32_t layer, count, h1, w1;
    };
    // Windowed layers over grids that need padding (8 x 8 and 4 x 5 with
    // U = 3) and one that does not (3 x 6); the global layer over 8 x 8.
    const case_t cases[] = {{0, 1, 8, 8}, {1, 2, 4, 5}, {3, 1, 3, 6}, {2, 2, 8, 8}};
    std::mt19937 random(9);
    for (const case_t &c : cases) {
        ocr_window_layer_t *layer = body->window_encoder->layers[c.layer];
        // count grids of h1 x w1 cells, with s.dim values per cell.
        const std::vector<float> x = ocr_reference::random_inputs(static_cast<size_t>(c.count) * c.h1 * c.w1 * s.dim, random);
        buffer_list_t buffers(context.context);
        buffer_t *data = buffers.add(x);
        // Runs in place on `data`, so the read below returns the layer's output in place of the
        // inputs.
        ASSERT_EQ(ocr_window_layer_forward(layer, c.count, c.h1, c.w1, data), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        const std::vector<float> got = read_buffer<float>(context.context, data, x.size());
        const std::vector<double> expected = ocr_reference::window_layer(
            context.context, *layer, std::vector<double>(x.begin(), x.end()), c.count, c.h1, c.w1, s.eps);
        for (size_t i = 0; i < got.size(); i++) {
            // The tolerance is 1e-3 scaled by the expected magnitude, looser than the attention
            // test's 1e-4.
            ASSERT_NEAR(got[i], expected[i], 1e-3 * (1 + std::fabs(expected[i]))) << "layer " << c.layer << " at " << i;
        }
    }
}

}  // namespace

// ---- The image encoder ------------------------------------------------------------------

#include "model/prefill_progress.h"

namespace {

// Encodes `count` random images of size x size and returns the engine's
// and the reference's tokens.
struct encoding_t {
    // The engine's tokens: count x cells x hidden_size floats.
    std::vector<float> got;
    // The reference's tokens, in the same order.
    std::vector<double> expected;
};

// Both sides start from the same random images; `progress` is passed to the engine only.
encoding_t encode_both(device_context_t *context, ocr_network_t *body, int32_t size, int32_t count,
                       prefill_progress_t *progress) {
    encoding_t result;
    int32_t channels = 0, oh = 0, ow = 0;
    // The token grid comes from the encoder itself, so the output size and the cell count fit
    // whatever the encoder makes of this size.
    EXPECT_EQ(ocr_encoder_output_size(body->window_encoder, size, size, &channels, &oh, &ow), KR_STATUS_SUCCESS);
    // The seed depends on size and count, so each case draws its own images reproducibly; 16 px
    // with count 2 seeds 162.
    std::mt19937 random(static_cast<uint32_t>(size * 10 + count));
    const std::vector<float> images = ocr_reference::random_inputs(static_cast<size_t>(count) * 3 * size * size, random);
    // hidden_size values per token, the width of the projector's output rows.
    const size_t outputs = static_cast<size_t>(count) * oh * ow * body->hidden_size;
    buffer_list_t buffers(context);
    buffer_t *input = buffers.add(images);
    buffer_t *output = buffers.add(std::vector<float>(outputs));
    // oh x ow is passed as the cell count, which is what selects a query table.
    EXPECT_EQ(ocr_encode_images(body, progress, size, size, count, input, oh, ow, oh * ow, output), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    result.got = read_buffer<float>(context, output, outputs);
    result.expected = ocr_reference::encode_images(context, *body, std::vector<double>(images.begin(), images.end()),
                                                   count, size, size);
    return result;
}

TEST(OcrEncoder, MatchesReference) {
    test_context_t context;
    ocr_ptr body = read_fixture(context.context);
    ASSERT_NE(body, nullptr);
    struct case_t {
        int32_t size, count;
    };
    // 32 px: the 8 x 8 patch grid is the position table's (added as stored)
    // and gives 2 x 2 tokens (the first query table). 16 px tiles, two in a
    // batch: a 4 x 4 grid (the table resized bicubically, the global layer's
    // relative table resized) and one token each (the second query table).
    // 20 px: a 5 x 5 grid padded to 6 x 6 for the 3 x 3 windows, 4 tokens;
    // two of them in a batch place each image's cells and queries apart.
    const case_t cases[] = {{32, 1}, {16, 2}, {20, 2}};
    for (const case_t &c : cases) {
        const encoding_t e = encode_both(context.context, body.get(), c.size, c.count, nullptr);
        ASSERT_EQ(e.got.size(), e.expected.size());
        for (size_t i = 0; i < e.got.size(); i++) {
            // The whole encoder is compared at 2e-3 scaled by the expected magnitude.
            ASSERT_NEAR(e.got[i], e.expected[i], 2e-3 * (1 + std::fabs(e.expected[i]))) << c.size << " px at " << i;
        }
    }
}

TEST(OcrEncoder, ReportsEachWindowLayer) {
    test_context_t context;
    ocr_ptr body = read_fixture(context.context);
    ASSERT_NE(body, nullptr);
    std::vector<float> reports;
    prefill_progress_t progress = {};
    // Appends every reported value to `reports`, reached through the context pointer set next.
    progress.progress_callback = [](float value, void *sink) { static_cast<std::vector<float> *>(sink)->push_back(value); };
    progress.progress_callback_context = &reports;
    progress.progress = 10.0f;
    // Progress starts at 10 with 60 to spread over the encoding. The four window layers each add
    // 60 / 4 = 15, giving 25, 40, 55 and 70.
    prefill_progress_begin(&progress, 60.0f);
    encode_both(context.context, body.get(), 16, 2, &progress);
    // Exactly four reports, one per window layer and none from any other stage.
    EXPECT_EQ(reports, (std::vector<float>{25.0f, 40.0f, 55.0f, 70.0f}));
}

TEST(OcrEncoder, RefusesGridsItCannotEncode) {
    test_context_t context;
    ocr_ptr body = read_fixture(context.context);
    ASSERT_NE(body, nullptr);
    buffer_list_t buffers(context.context);
    // A zeroed 40 x 40 image; its values play no part in the refusals.
    buffer_t *input = buffers.add(std::vector<float>(3 * 40 * 40));
    // Room for nine tokens of 24 values.
    buffer_t *output = buffers.add(std::vector<float>(9 * 24));
    // 40 px: 10 -> 10 -> 10 -> 5 -> 3, nine cells, which neither query table
    // has.
    error_stack_begin();
    EXPECT_EQ(ocr_encode_images(body.get(), nullptr, 40, 40, 1, input, 3, 3, 9, output), KR_STATUS_INVALID_ARGUMENT);
    std::vector<int64_t> codes = take_error_codes();
    // The nine-cell refusal must record code 111.
    EXPECT_NE(std::find(codes.begin(), codes.end(), 111), codes.end());
    // An output grid that is not the encoder's, and an empty batch.
    EXPECT_EQ(ocr_encode_images(body.get(), nullptr, 40, 40, 1, input, 2, 2, 4, output), KR_STATUS_INVALID_ARGUMENT);
    // count 0 is refused even with the 2 x 2 grid that 32 px does produce.
    EXPECT_EQ(ocr_encode_images(body.get(), nullptr, 32, 32, 0, input, 2, 2, 4, output), KR_STATUS_INVALID_ARGUMENT);
    take_error_stack();
}

}  // namespace
