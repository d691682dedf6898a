// The norm, rotary-embedding and MLP layers against the double-precision
// reference, on the CPU context and on the host implementations, and their
// readers' refusals of malformed stored weights.
#include "model/layers.h"

#include <math.h>

#include <gtest/gtest.h>

#include "core/error_stack.h"
#include "core/ops/rope.h"
#include "model/weights.h"
#include "support/error_stack_helpers.h"
#include "tests/model/layer_test_support.h"

namespace {

using LayersTest = layer_context_test;

// Every LayersTest case below runs once per listed context, and test_context_name names each
// instantiation.
INSTANTIATE_TEST_SUITE_P(Contexts, LayersTest, testing::Values(TEST_CONTEXT_CPU, TEST_CONTEXT_GENERIC),
                         test_context_name);

// ---- RMS norm ------------------------------------------------------------------

struct rms_case_t {
    // Selects the reader's unit-offset form, in which the stored weight is used as 1 + w rather
    // than as w.
    bool unit_offset;
    bool zero_weights;  // stored weights 0: with the unit offset, plain normalisation
};

// Each case writes one stored vector, reads it back as a norm, and runs it over three rows. It
// then runs the norm again in place on the second row only.
TEST_P(LayersTest, RmsNormMatchesReference) {
    // The zero-weights case appears only with the unit offset, where it must reduce to plain
    // normalisation.
    const rms_case_t cases[] = {{false, false}, {true, false}, {true, true}};
    const int64_t rows = 3, dim = 24;
    const double eps = 1e-5;
    weight_source_t source(11);
    for (const rms_case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "unit offset " << c.unit_offset << ", zero weights " << c.zero_weights);
        // The zero-weights case replaces the drawn weights with dim exact zeros, so the stored
        // vector is all 0.0.
        reference::vec weights = c.zero_weights ? reference::vec(dim, 0.0) : source.norm_weights(dim, c.unit_offset);
        layer_bytes_t section;
        section.vector(weights);
        memory_file_t file(section);
        rms_norm_t *norm = nullptr;
        // The double epsilon is narrowed to float for the reader, while the reference keeps the
        // double.
        ASSERT_EQ(read_rms_norm(file.file, context.get(), dim, c.unit_offset, static_cast<float>(eps), &norm),
                  KR_STATUS_SUCCESS);
        // The reader must consume exactly the one stored vector and leave no bytes behind.
        EXPECT_EQ(file.remaining(), 0);

        // rows * dim = 3 * 24 = 72 inputs, drawn with scale argument 2.0.
        const reference::vec x = source.values(rows * dim, 2.0);
        buffer_list_t buffers(context.get());
        buffer_t *input = buffers.add(to_floats(x));
        buffer_t *output = buffers.add(std::vector<float>(rows * dim));
        // Rows are contiguous runs of dim floats, and both byte offsets are 0 here.
        ASSERT_EQ(rms_norm_forward(norm, rows, input, output, 0, 0), KR_STATUS_SUCCESS);
        const reference::vec expected = reference::rms_norm(x, rows, dim, weights, eps, c.unit_offset);
        if (c.zero_weights) {
            // 1 + 0 multiplies by exactly one.
            const reference::vec plain = reference::rms_norm(x, rows, dim, reference::vec(dim, 1.0), eps, false);
            // A whole-vector equality, so every double must match exactly, not just within a
            // bound.
            EXPECT_EQ(expected, plain);
        }
        // The sum of squares over dim values, the square root and two
        // products: about dim + 4 roundings of the result's size.
        reference::vec magnitude(expected.size());
        // rounding_bound takes per-element magnitudes, so the bound scales with each output's
        // size.
        for (size_t i = 0; i < expected.size(); i++) magnitude[i] = std::fabs(expected[i]);
        // The factor dim + 8 = 32 leaves a margin over the roughly dim + 4 roundings counted
        // above.
        expect_close(read_buffer<float>(context.get(), output, rows * dim), expected,
                     rounding_bound(magnitude, static_cast<double>(dim + 8)), "rms norm");

        // In place, from a byte offset: the second row alone.
        ASSERT_EQ(rms_norm_forward(norm, 1, input, input, static_cast<int32_t>(dim * 4), static_cast<int32_t>(dim * 4)),
                  KR_STATUS_SUCCESS);
        // The in-place call wrote row 1, starting at float 24 = byte 96, of input. Rows 0 and 2
        // must still hold the original floats.
        const std::vector<float> in_place = read_buffer<float>(context.get(), input, rows * dim);
        const std::vector<float> separate = read_buffer<float>(context.get(), output, rows * dim);
        // Row 1 normalised in place must match, bit for bit, the same row written to the separate
        // output.
        for (int64_t j = 0; j < dim; j++) EXPECT_EQ(in_place[dim + j], separate[dim + j]);
        // Row 0 lies before the byte offset and must be untouched, still the float of x[0].
        EXPECT_EQ(in_place[0], static_cast<float>(x[0]));
        destroy_rms_norm(norm);
    }
}

// A 4-bit host matrix of one row: block 1 x 8, intercept 0.5, slope 0.25,
// codes 0..15 cycling; stored value = 0.5 + 0.25 * code.
void write_quantised_vector(layer_bytes_t &section, int32_t dim) {
    section.i32(-665);
    section.i32(0);  // name length
    // The row count is 1, and the next field gives dim columns.
    section.i32(1);
    section.i32(dim);
    section.i32(1);  // block height
    section.i32(8);  // block width
    section.i32(4);  // bits
    section.i32(0);  // reserved
    const uint16_t intercept = (26 << 10) | 256, slope = (25 << 10) | 256;  // 256 * 2^-9, 256 * 2^-10
    // One intercept and one slope, each two bytes, per block of 8 columns, so dim 16 writes two
    // pairs.
    for (int32_t b = 0; b < dim / 8; b++) {
        section.append(&intercept, 2);
        section.append(&slope, 2);
    }
    // Two 4-bit codes go in each byte, the even column in the low nibble. For example, i = 0 gives
    // 0 | 1 << 4 = 16, and i = 14 gives 14 | 15 << 4 = 254.
    for (int32_t i = 0; i < dim; i += 2) {
        const uint8_t pair = static_cast<uint8_t>((i % 16) | (((i + 1) % 16) << 4));
        section.append(&pair, 1);
    }
    section.i32(0);  // no bias
}

// The stored vector is 4-bit. The norm's weight buffer must already hold plain floats after
// loading, with the unit offset folded in.
TEST_P(LayersTest, QuantisedNormVectorIsDequantisedAtLoad) {
    const int32_t dim = 16;
    layer_bytes_t section;
    write_quantised_vector(section, dim);
    memory_file_t file(section);
    rms_norm_t *norm = nullptr;
    // The unit offset is on and epsilon is 0: only the loaded weights are checked, and no forward
    // pass runs.
    ASSERT_EQ(read_rms_norm(file.file, context.get(), dim, true, 0.0f, &norm), KR_STATUS_SUCCESS);
    const std::vector<float> weight = read_buffer<float>(context.get(), norm->weight, dim);
    // Exact equality holds because every value is a small sum of powers of two. For example, i = 3
    // gives 1 + 0.5 + 0.75 = 2.25.
    for (int32_t i = 0; i < dim; i++) EXPECT_EQ(weight[i], 1.0f + 0.5f + 0.25f * static_cast<float>(i % 16)) << i;
    destroy_rms_norm(norm);
}

// Each case breaks one thing: the stored shape, epsilon or dim. Both the RMS and the layer norm
// readers must then refuse with an invalid-argument status.
TEST_P(LayersTest, NormReadersRefuseMalformedVectors) {
    struct refusal_t {
        const char *what;
        int64_t rows, cols;
        int32_t dim;
        float eps;
    };
    // With dim 16, only a single row of 16 columns is accepted. Epsilon must be finite and not
    // negative, and dim must not be zero.
    const refusal_t cases[] = {
        {"longer row", 1, 17, 16, 1e-5f},   // would overrun a staging array of dim floats
        {"shorter row", 1, 15, 16, 1e-5f},
        {"two rows", 2, 16, 16, 1e-5f},
        {"NaN epsilon", 1, 16, 16, NAN},
        {"infinite epsilon", 1, 16, 16, INFINITY},
        {"negative epsilon", 1, 16, 16, -1e-3f},
        {"zero dim", 1, 16, 0, 1e-5f},
    };
    weight_source_t source(3);
    for (const refusal_t &c : cases) {
        SCOPED_TRACE(c.what);
        layer_bytes_t section;
        // Two matrices are written so that the layer-norm reader, which reads a weight and then a
        // bias, finds both parts.
        section.matrix({c.rows, c.cols, source.values(c.rows * c.cols, 1.0)});
        section.matrix({c.rows, c.cols, source.values(c.rows * c.cols, 1.0)});
        {
            memory_file_t file(section);
            // The output pointer starts non-null, so the check below proves the reader writes
            // nullptr on refusal.
            rms_norm_t *norm = reinterpret_cast<rms_norm_t *>(&file);
            EXPECT_EQ(read_rms_norm(file.file, context.get(), c.dim, false, c.eps, &norm), KR_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(norm, nullptr);
            const std::vector<int64_t> codes = take_error_codes();
            ASSERT_FALSE(codes.empty());
            // Only the first code of the stack is checked here, since later codes may differ from
            // case to case.
            EXPECT_EQ(codes.front(), 210);
        }
        {
            memory_file_t file(section);
            layer_norm_t *norm = reinterpret_cast<layer_norm_t *>(&file);
            EXPECT_EQ(read_layer_norm(file.file, context.get(), c.dim, LAYER_NORM_ROWS, c.eps, &norm),
                      KR_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(norm, nullptr);
            // The layer-norm reader's codes are drained unchecked, so the next case starts with an
            // empty stack.
            take_error_codes();
        }
    }
}

// A section cut short must fail as an I/O error, not as a malformed shape.
TEST_P(LayersTest, NormReaderPassesShortReadsUp) {
    layer_bytes_t section;
    section.vector(reference::vec(16, 1.0));
    // Dropping the last 3 bytes leaves the final float of the 16 incomplete.
    section.bytes.resize(section.bytes.size() - 3);
    memory_file_t file(section);
    rms_norm_t *norm = nullptr;
    EXPECT_EQ(read_rms_norm(file.file, context.get(), 16, true, 1e-5f, &norm), KR_STATUS_IO_ERROR);
    EXPECT_EQ(norm, nullptr);
    take_error_codes();
}

// ---- Layer norm ----------------------------------------------------------------

TEST_P(LayersTest, LayerNormRowsAndChannels) {
    // The input holds outer * dim * inner = 2 * 12 * 5 = 120 values.
    const int64_t outer = 2, dim = 12, inner = 5;
    const double eps = 1e-5;
    weight_source_t source(5);
    const reference::vec weight = source.norm_weights(dim, false), bias = source.values(dim, 0.5);
    // The same stored weight and bias are read once per layout.
    for (int32_t mode : {LAYER_NORM_ROWS, LAYER_NORM_CHANNELS}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        layer_bytes_t section;
        section.vector(weight);
        section.vector(bias);
        memory_file_t file(section);
        layer_norm_t *norm = nullptr;
        ASSERT_EQ(read_layer_norm(file.file, context.get(), dim, mode, static_cast<float>(eps), &norm),
                  KR_STATUS_SUCCESS);
        const reference::vec x = source.values(outer * dim * inner, 3.0);
        buffer_list_t buffers(context.get());
        buffer_t *input = buffers.add(to_floats(x));
        buffer_t *output = buffers.add(std::vector<float>(x.size()));
        // The first size argument is outer and the second is inner. The two byte offsets are 0.
        ASSERT_EQ(layer_norm_forward(norm, outer, inner, input, output, 0, 0), KR_STATUS_SUCCESS);
        // Rows mode: outer x inner rows of dim; channels mode: [outer][dim][inner].
        const reference::vec expected = mode == LAYER_NORM_ROWS
                                            ? reference::layer_norm(x, outer * inner, dim, 1, weight, bias, eps)
                                            : reference::layer_norm(x, outer, dim, inner, weight, bias, eps);
        // Mean and variance over dim values, then a product and a sum;
        // bounded relative to the inputs' scale (3) times the weight.
        expect_close(read_buffer<float>(context.get(), output, x.size()), expected,
                     reference::vec{8.0 * (dim + 8) * std::ldexp(1.0, -24) * 3.0 * 2.0}, "layer norm");
        // Each mode reads its own copy of the layer, so each copy is destroyed within its own
        // iteration.
        destroy_layer_norm(norm);
    }
}

// ---- Rotary embedding -------------------------------------------------------------

rope_t *make_rope(device_context_t *context, int32_t positions, int32_t head_dim, int32_t rotary_dims,
                  bool interleaved, float base, const float *factors, float magnitude) {
    // Uses EXPECT rather than ASSERT because this helper returns a value. A failed create returns
    // nullptr, and the callers' ASSERT_NE then stops the test.
    rope_t *rope = nullptr;
    EXPECT_EQ(create_rope(context, positions, head_dim, rotary_dims, interleaved ? 1 : 0, base, &rope),
              KR_STATUS_SUCCESS);
    if (rope != nullptr) {
        // The table is filled only when creation succeeded. A null factors pointer is passed
        // through unchanged.
        EXPECT_EQ(fill_rope_table(rope, factors, magnitude), KR_STATUS_SUCCESS);
    }
    return rope;
}

TEST_P(LayersTest, RopeTableMatchesReference) {
    // rotary 8 means 4 pairs, one per factor. Each table row holds cos and sin for each pair, so a
    // row has rotary floats.
    const int32_t positions = 600, rotary = 8;
    const float factors[4] = {1.0f, 2.5f, 8.0f, 0.75f};
    const float magnitude = 1.25f;
    rope_t *rope = make_rope(context.get(), positions, rotary, rotary, false, 10000.0f, factors, magnitude);
    ASSERT_NE(rope, nullptr);
    // Only positions * rotary floats are read, which assumes the table already covers all 600
    // positions.
    const std::vector<float> table = read_buffer<float>(context.get(), rope->table, positions * rotary);
    reference::rope r;
    r.head_dim = r.rotary_dims = rotary;
    r.factors = {1.0, 2.5, 8.0, 0.75};
    r.magnitude = magnitude;
    for (int32_t s = 0; s < positions; s++) {
        for (int32_t p = 0; p < rotary / 2; p++) {
            const auto [c, sn] = reference::rope_entry(r, s, p);
            // The angle is formed in float: its error grows with s (a few
            // ulps of s), and cos and sin move by at most that much.
            const double bound = magnitude * (8.0 * s + 8.0) * std::ldexp(1.0, -24);
            EXPECT_NEAR(table[s * rotary + 2 * p], c, bound) << "s " << s << " p " << p;
            EXPECT_NEAR(table[s * rotary + 2 * p + 1], sn, bound) << "s " << s << " p " << p;
        }
    }
    destroy_rope(rope);

    // Without factors and with magnitude 1, row 0 is (1, 0) for every pair.
    rope = make_rope(context.get(), 4, 16, 16, true, 500000.0f, nullptr, 1.0f);
    ASSERT_NE(rope, nullptr);
    // Row 0 alone is 16 floats, the 8 cos/sin pairs of the 16 rotary dims.
    const std::vector<float> plain = read_buffer<float>(context.get(), rope->table, 16);
    for (int p = 0; p < 8; p++) {
        EXPECT_EQ(plain[2 * p], 1.0f);
        EXPECT_EQ(plain[2 * p + 1], 0.0f);
    }
    destroy_rope(rope);
}

// One head of 4 features (1, 2, 3, 4) at position 1 with base 1: pair 0
// turns by 1 radian, pair 1 by 1 / base^(2/4) = 1 radian as well, so the
// layouts differ only in which features pair up.
TEST_P(LayersTest, InterleavedAndSplitHalvesPairDifferentFeatures) {
    const double c = std::cos(1.0), s = std::sin(1.0);
    const std::vector<double> interleaved = {c * 1 - s * 2, s * 1 + c * 2, c * 3 - s * 4, s * 3 + c * 4};
    const std::vector<double> split = {c * 1 - s * 3, c * 2 - s * 4, s * 1 + c * 3, s * 2 + c * 4};
    for (bool layout : {true, false}) {
        // Two positions, so the table has the row for position 1 used below. The layout flag picks
        // interleaved or split halves.
        rope_t *rope = make_rope(context.get(), 2, 4, 4, layout, 1.0f, nullptr, 1.0f);
        ASSERT_NE(rope, nullptr);
        buffer_list_t buffers(context.get());
        buffer_t *x = buffers.add(std::vector<float>{1, 2, 3, 4});
        // One row of one head at position 1.
        ASSERT_EQ(apply_rope(rope, x, 1, 1, 1, 1), KR_STATUS_SUCCESS);
        expect_close(read_buffer<float>(context.get(), x, 4), layout ? interleaved : split, reference::vec{1e-6},
                     layout ? "interleaved" : "split halves");
        destroy_rope(rope);
    }
}

// The table starts at the caches' first capacity and doubles as positions
// are used, up to max_positions. A computed table keeps its factors and
// magnitude, so every row of the grown table has the bits of one op run
// over the whole length.
TEST_P(LayersTest, RopeTableGrowsBitForBitWithThePositionsUsed) {
    // 20000 positions is far beyond the initial capacity, so one call near the end forces growth.
    const int32_t positions = 20000, rotary = 8;
    const float factors[4] = {1.0f, 2.5f, 8.0f, 0.75f};
    rope_t *rope = make_rope(context.get(), positions, rotary, rotary, false, 10000.0f, factors, 1.25f);
    ASSERT_NE(rope, nullptr);
    // Creation allocates only ROPE_INITIAL_POSITIONS rows, not max_positions.
    EXPECT_EQ(rope->capacity, ROPE_INITIAL_POSITIONS);
    buffer_list_t buffers(context.get());
    buffer_t *x = buffers.add(std::vector<float>(10 * rotary, 1.0f));
    // Rows 19990 .. 19999: 8192 doubles to 32768, capped at 20000.
    ASSERT_EQ(apply_rope(rope, x, 1, 10, 1, positions - 10), KR_STATUS_SUCCESS);
    // After the call, capacity is exactly positions, the cap, and not the next doubling.
    EXPECT_EQ(rope->capacity, positions);
    buffer_t *whole = buffers.add(std::vector<float>(positions * rotary));
    buffer_t *scales = buffers.add(std::vector<float>(factors, factors + 4));
    // A fresh buffer of all 20000 rows computed in one op run, using the same base, magnitude and
    // factors as the rope.
    rope_table_args_t args = {whole, scales, 10000.0f, 1.25f, positions, rotary, 0, 0};
    ASSERT_EQ(run_op(context.get(), OP_ROPE_TABLE_SCALED, &args), KR_STATUS_SUCCESS);
    const std::vector<float> grown = read_buffer<float>(context.get(), rope->table, positions * rotary);
    const std::vector<float> expected = read_buffer<float>(context.get(), whole, positions * rotary);
    // memcmp demands identical bits, not closeness: growth must recompute rows exactly as a single
    // run over the whole length would.
    EXPECT_EQ(memcmp(grown.data(), expected.data(), grown.size() * sizeof(float)), 0);
    // Past max_positions: refused.
    EXPECT_EQ(apply_rope(rope, x, 1, 10, 1, positions - 9), KR_STATUS_INVALID_ARGUMENT);
    take_error_codes();
    destroy_rope(rope);
}

// A table whose rows its owner writes (never filled) keeps them as it grows.
TEST_P(LayersTest, WrittenRopeRowsSurviveGrowth) {
    rope_t *rope = nullptr;
    // Room for three times the initial rows, but creation still allocates only the initial
    // capacity. No fill call is made.
    ASSERT_EQ(create_rope(context.get(), 3 * ROPE_INITIAL_POSITIONS, 4, 4, 0, 10000.0f, &rope), KR_STATUS_SUCCESS);
    ASSERT_EQ(rope->capacity, ROPE_INITIAL_POSITIONS);
    std::vector<float> rows(static_cast<size_t>(ROPE_INITIAL_POSITIONS) * 4);
    // The values i % 1009 - 500 lie in [-500, 508]. They are exact in float and unlike anything a
    // fill would produce.
    for (size_t i = 0; i < rows.size(); i++) rows[i] = static_cast<float>(i % 1009) - 500.0f;
    device_context_t *c = context.get();
    // The rows are written straight through the backend's buffer_write, as an owner writing its
    // own rows would.
    ASSERT_EQ(memory_ops.buffer_write[c->backend_kind](c->backend, rope->table, rows.data(), 0,
                                                      static_cast<int32_t>(rows.size() * sizeof(float))),
              KR_STATUS_SUCCESS);
    // Needing one row more than the initial capacity doubles it.
    ASSERT_EQ(grow_rope(rope, ROPE_INITIAL_POSITIONS + 1), KR_STATUS_SUCCESS);
    EXPECT_EQ(rope->capacity, 2 * ROPE_INITIAL_POSITIONS);
    // The first ROPE_INITIAL_POSITIONS rows of the grown table must equal what was written.
    EXPECT_EQ(read_buffer<float>(c, rope->table, rows.size()), rows);
    // Enough rows already: nothing changes.
    ASSERT_EQ(grow_rope(rope, 5), KR_STATUS_SUCCESS);
    // A request below the current capacity leaves the capacity where it was.
    EXPECT_EQ(rope->capacity, 2 * ROPE_INITIAL_POSITIONS);
    destroy_rope(rope);
}

struct rope_apply_case_t {
    int32_t head_dim, rotary_dims;
    bool interleaved;
};

TEST_P(LayersTest, ApplyRopeMatchesReferenceAndKeepsTheTail) {
    // The last case rotates only the first 6 of 16 features in the split layout. The other 10
    // features form the tail.
    const rope_apply_case_t cases[] = {{16, 16, true}, {16, 16, false}, {16, 6, false}};
    const int32_t rows = 5, heads = 3, position = 7;
    weight_source_t source(9);
    for (const rope_apply_case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "head " << c.head_dim << " rotary " << c.rotary_dims << " interleaved "
                                        << c.interleaved);
        // The table has 16 positions. Rows at position 7 reach position 11.
        rope_t *rope = make_rope(context.get(), 16, c.head_dim, c.rotary_dims, c.interleaved, 10000.0f, nullptr, 1.0f);
        ASSERT_NE(rope, nullptr);
        reference::vec x = source.values(rows * heads * c.head_dim, 1.0);
        buffer_list_t buffers(context.get());
        buffer_t *device = buffers.add(to_floats(x));
        // Five rows of three heads each. The rows take consecutive positions starting at 7.
        ASSERT_EQ(apply_rope(rope, device, 1, rows, heads, position), KR_STATUS_SUCCESS);
        const std::vector<float> rotated = read_buffer<float>(context.get(), device, x.size());
        const reference::vec original = x;
        reference::rope r;
        r.head_dim = c.head_dim;
        r.rotary_dims = c.rotary_dims;
        r.interleaved = c.interleaved;
        reference::apply_rope(r, x, rows, heads, position);
        // One bound for all outputs: 16 roundings at the inputs' scale, doubled.
        expect_close(rotated, x, reference::vec{16 * std::ldexp(1.0, -24) * 2.0}, "rotation");
        // Features from rotary_dims on pass through bit for bit.
        for (int64_t row = 0; row < rows * heads; row++) {
            for (int32_t d = c.rotary_dims; d < c.head_dim; d++) {
                EXPECT_EQ(rotated[row * c.head_dim + d], static_cast<float>(original[row * c.head_dim + d]));
            }
        }
        // A step past the table is refused before anything runs.
        EXPECT_EQ(apply_rope(rope, device, 1, rows, heads, 12), KR_STATUS_INVALID_ARGUMENT);
        take_error_codes();
        destroy_rope(rope);
    }
}

// Each case breaks one rule on parity, the rotary range, the layout, the counts or the base. Each
// must be refused with exactly the single code 210.
TEST_P(LayersTest, CreateRopeRefusesUnsoundShapes) {
    struct shape_t {
        const char *what;
        int32_t positions, head_dim, rotary_dims;
        uint8_t interleaved;
        float base;
    };
    const shape_t cases[] = {
        {"odd head", 8, 7, 6, 0, 10000.0f},
        {"odd rotary", 8, 8, 5, 0, 10000.0f},
        {"rotary past the head", 8, 8, 10, 0, 10000.0f},
        {"interleaved partial", 8, 8, 4, 1, 10000.0f},
        {"no rotary pair", 8, 8, 0, 0, 10000.0f},
        {"no positions", 0, 8, 8, 0, 10000.0f},
        {"zero base", 8, 8, 8, 0, 0.0f},
        {"NaN base", 8, 8, 8, 0, NAN},
        {"infinite base", 8, 8, 8, 0, INFINITY},
    };
    for (const shape_t &c : cases) {
        SCOPED_TRACE(c.what);
        // The output starts at a non-null placeholder, so nullptr afterwards proves the refusal
        // cleared it.
        rope_t placeholder = {};
        rope_t *rope = &placeholder;
        EXPECT_EQ(create_rope(context.get(), c.positions, c.head_dim, c.rotary_dims, c.interleaved, c.base, &rope),
                  KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(rope, nullptr);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
    }
    // A table past INT32_MAX bytes cannot be allocated.
    rope_t *rope = nullptr;
    // 2^24 positions * 128 floats * 4 bytes is 2^33 bytes. The size check rejects it, not an
    // actual allocation.
    EXPECT_EQ(create_rope(context.get(), 1 << 24, 128, 128, 1, 10000.0f, &rope), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(rope, nullptr);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{804});
}

// ---- MLPs ----------------------------------------------------------------------

// |error| bound of the gated MLP: each product of k terms is off by at most
// k * 2^-24 of its magnitude (sum of |terms|); the activation adds a few
// roundings of its value; the error of h = act(g) * u then passes through
// down with the magnitudes of down's weights.
reference::vec gated_mlp_bound(const reference::gated_mlp &mlp, const reference::vec &x, int64_t n) {
    // The unit roundoff of float, 2^-24.
    const double u = std::ldexp(1.0, -24);
    // The gate matrix is inner x dim: rows give the inner width and columns the model width.
    const int64_t dim = mlp.gate.cols, inner = mlp.gate.rows;
    // Exact double products of gate and up, used as the values around which errors are bounded.
    const reference::vec g = reference::matmul(mlp.gate, x, n), up = reference::matmul(mlp.up, x, n);
    const reference::vec g_mag = reference::matmul_magnitude(mlp.gate, x, n);
    const reference::vec u_mag = reference::matmul_magnitude(mlp.up, x, n);
    reference::vec h(g.size()), h_error(g.size());
    for (size_t i = 0; i < g.size(); i++) {
        const double a = reference::activation(mlp.kind, g[i]);
        // |act'| <= 1.13 for the three activations.
        const double a_error = 1.13 * dim * u * g_mag[i] + 8 * u * (std::fabs(a) + 1e-3);
        h[i] = a * up[i];
        // The error of h combines three parts: the activation's error times |up|, |act| times up's
        // product error, and one rounding of h itself.
        h_error[i] = a_error * std::fabs(up[i]) + std::fabs(a) * dim * u * u_mag[i] + u * std::fabs(h[i]);
    }
    reference::vec bound = reference::matmul_magnitude(mlp.down, h, n);
    const reference::vec propagated = reference::matmul_magnitude(mlp.down, h_error, n);
    // The result is down's own rounding on |h| plus the propagated error of h, doubled as a
    // margin. The 1e-7 floor keeps outputs near zero from getting a zero bound.
    for (size_t i = 0; i < bound.size(); i++) bound[i] = 2.0 * (inner * u * bound[i] + propagated[i]) + 1e-7;
    return bound;
}

TEST_P(LayersTest, GatedMlpMatchesReferenceForEveryActivation) {
    // (activation given to the reader, activation it must apply)
    const std::pair<int32_t, int> cases[] = {{1, reference::GELU_ERF}, {2, reference::GELU_TANH},
                                             {3, reference::SILU},     {0, reference::GELU_TANH},
                                             {4, reference::GELU_TANH}};
    const int64_t n = 5, dim = 16, inner = 40;
    weight_source_t source(21);
    for (const auto &[given, applied] : cases) {
        SCOPED_TRACE(testing::Message() << "activation " << given);
        // The random layer is built with the activation the reader must apply, so the reference
        // uses the same one.
        const reference::gated_mlp mlp = random_gated_mlp(source, applied, dim, inner);
        layer_bytes_t section;
        write_gated_mlp(section, mlp);
        memory_file_t file(section);
        gated_mlp_t *layer = nullptr;
        ASSERT_EQ(read_gated_mlp(file.file, context.get(), given, &layer), KR_STATUS_SUCCESS);
        // The layer records the applied activation, not the code given.
        EXPECT_EQ(layer->activation, applied);
        EXPECT_EQ(file.remaining(), 0);

        // The input sits one row into its buffer; the output starts at byte 0.
        const reference::vec x = source.values(n * dim, 2.0);
        // A first row of 99.0 fills bytes 0 to 63. The offset dim * 4 = 64 must skip it, or the
        // outputs would come from that row.
        std::vector<float> stored(dim, 99.0f);
        for (double v : x) stored.push_back(static_cast<float>(v));
        buffer_list_t buffers(context.get());
        buffer_t *input = buffers.add(stored);
        buffer_t *output = buffers.add(std::vector<float>(n * dim));
        // The byte offset applies to the input only. The output is written from byte 0.
        ASSERT_EQ(gated_mlp_forward(layer, n, input, output, static_cast<int32_t>(dim * 4)), KR_STATUS_SUCCESS);
        expect_close(read_buffer<float>(context.get(), output, n * dim), reference::gated_mlp_forward(mlp, x, n),
                     gated_mlp_bound(mlp, x, n), "gated mlp");
        destroy_gated_mlp(layer);
    }
}

// Inputs longer than one working buffer run in chunks of rows; here the
// buffers hold two rows, so five rows run as 2 + 2 + 1 from a byte offset.
TEST_P(LayersTest, MlpsRunLongInputsInChunks) {
    // Five rows at dim 16 through an inner width of 40.
    const int64_t n = 5, dim = 16, inner = 40;
    weight_source_t source(23);
    const reference::gated_mlp gated = random_gated_mlp(source, reference::SILU, dim, inner);
    reference::plain_mlp plain;
    plain.kind = reference::GELU_ERF;
    plain.up = source.matrix(inner, dim);
    plain.down = source.matrix(dim, inner);
    layer_bytes_t section;
    // Both layers sit in one section and are read in turn, gated first, from the same file.
    write_gated_mlp(section, gated);
    section.matrix(plain.up);
    section.matrix(plain.down);
    memory_file_t file(section);
    gated_mlp_t *gated_layer = nullptr;
    mlp_t *plain_layer = nullptr;
    // Activation 3 gives SILU and 1 gives erf GELU, matching the kinds built above.
    ASSERT_EQ(read_gated_mlp(file.file, context.get(), 3, &gated_layer), KR_STATUS_SUCCESS);
    ASSERT_EQ(read_mlp(file.file, context.get(), 1, &plain_layer), KR_STATUS_SUCCESS);

    const reference::vec x = source.values(n * dim, 2.0);
    std::vector<float> stored(dim, 99.0f);
    for (double v : x) stored.push_back(static_cast<float>(v));
    buffer_list_t buffers(context.get());
    buffer_t *input = buffers.add(stored);
    buffer_t *plain_input = buffers.add(to_floats(x));
    buffer_t *output = buffers.add(std::vector<float>(n * dim));
    {
        // 2 * 40 * 4 + 4 = 324 bytes holds two rows of inner floats but not three (480). So five
        // rows must run as 2 + 2 + 1.
        scratch_limit_guard_t limit(2 * inner * 4 + 4);
        ASSERT_EQ(gated_mlp_forward(gated_layer, n, input, output, static_cast<int32_t>(dim * 4)), KR_STATUS_SUCCESS);
        expect_close(read_buffer<float>(context.get(), output, n * dim), reference::gated_mlp_forward(gated, x, n),
                     gated_mlp_bound(gated, x, n), "chunked gated mlp");
        // The plain layer reads its rows from byte 0 of a buffer holding x alone.
        ASSERT_EQ(mlp_forward(plain_layer, n, plain_input, output), KR_STATUS_SUCCESS);
        expect_close(read_buffer<float>(context.get(), output, n * dim), reference::plain_mlp_forward(plain, x, n),
                     reference::vec{64.0 * inner * 8 * std::ldexp(1.0, -24)}, "chunked mlp");
    }
    {
        // No room for a single row: refused as an allocation failure.
        scratch_limit_guard_t limit(inner * 4 - 1);
        // The limit is 159 bytes, one short of a single inner row of 160. No chunk size fits, so
        // the call fails before computing.
        EXPECT_EQ(gated_mlp_forward(gated_layer, n, input, output, 0), KR_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{804});
    }
    // Both layers were read from one file, but each is released through its own destroy.
    destroy_mlp(plain_layer);
    destroy_gated_mlp(gated_layer);
}

TEST_P(LayersTest, PlainMlpMatchesReference) {
    // Here the output width 8 differs from the input width 12, so up and down are not transposes
    // in shape.
    const int64_t n = 3, inputs = 12, inner = 20, outputs = 8;
    weight_source_t source(31);
    // Kind 0 applies no activation, and kinds 1 to 3 each apply one.
    for (int32_t kind : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "activation " << kind);
        reference::plain_mlp mlp;
        mlp.kind = kind;  // 0: none
        mlp.up = source.matrix(inner, inputs);
        mlp.down = source.matrix(outputs, inner);
        layer_bytes_t section;
        section.matrix(mlp.up);
        section.matrix(mlp.down);
        memory_file_t file(section);
        mlp_t *layer = nullptr;
        ASSERT_EQ(read_mlp(file.file, context.get(), kind, &layer), KR_STATUS_SUCCESS);
        const reference::vec x = source.values(n * inputs, 2.0);
        buffer_list_t buffers(context.get());
        buffer_t *input = buffers.add(to_floats(x));
        buffer_t *output = buffers.add(std::vector<float>(n * outputs));
        ASSERT_EQ(mlp_forward(layer, static_cast<int32_t>(n), input, output), KR_STATUS_SUCCESS);
        const reference::vec expected = reference::plain_mlp_forward(mlp, x, n);
        // Two products of at most 20 terms of magnitude below 8 each, plus
        // the activation's roundings.
        expect_close(read_buffer<float>(context.get(), output, n * outputs), expected,
                     reference::vec{64.0 * 20 * 8 * std::ldexp(1.0, -24)}, "mlp");
        destroy_mlp(layer);
    }
}

TEST_P(LayersTest, MlpReadersRefuseInconsistentShapes) {
    weight_source_t source(41);
    struct shapes_t {
        const char *what;
        int64_t gate_rows, gate_cols, down_rows, down_cols, up_rows, up_cols;
    };
    // The columns are in file order: gate, then down, then up. Each case breaks one agreement
    // among the widths.
    const shapes_t cases[] = {
        {"up wider than gate", 16, 8, 8, 16, 24, 8},  // G * U would read past U
        {"down output wider", 16, 8, 12, 16, 16, 8},   // would overrun the caller's rows
        {"down reads fewer", 16, 8, 8, 12, 16, 8},
        {"up reads other width", 16, 8, 8, 16, 16, 12},
    };
    for (const shapes_t &c : cases) {
        SCOPED_TRACE(c.what);
        layer_bytes_t section;
        // Matrices go in the order the gated reader takes them, gate, down, up, as in the column
        // order above.
        section.matrix(source.matrix(c.gate_rows, c.gate_cols));
        section.matrix(source.matrix(c.down_rows, c.down_cols));
        section.matrix(source.matrix(c.up_rows, c.up_cols));
        memory_file_t file(section);
        gated_mlp_t *layer = nullptr;
        EXPECT_EQ(read_gated_mlp(file.file, context.get(), 3, &layer), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(layer, nullptr);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
    }
    // Plain MLP: down must read what up writes.
    layer_bytes_t section;
    // up is 16 x 8 and writes 16 values, but down is 8 x 12 and reads 12.
    section.matrix(source.matrix(16, 8));
    section.matrix(source.matrix(8, 12));
    memory_file_t file(section);
    mlp_t *layer = nullptr;
    // Activation 2 is arbitrary here, since the refusal comes from the shapes.
    EXPECT_EQ(read_mlp(file.file, context.get(), 2, &layer), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(layer, nullptr);
    take_error_codes();

    // A truncated third matrix: the two read before are freed (leak check).
    layer_bytes_t truncated;
    truncated.matrix(source.matrix(16, 8));
    truncated.matrix(source.matrix(8, 16));
    truncated.matrix(source.matrix(16, 8));
    // The last 5 bytes are cut, so only the third matrix, up, is incomplete.
    truncated.bytes.resize(truncated.bytes.size() - 5);
    memory_file_t short_file(truncated);
    gated_mlp_t *gated = nullptr;
    // Only a failing status is required, since the exact status depends on where the cut lands.
    EXPECT_NE(read_gated_mlp(short_file.file, context.get(), 3, &gated), KR_STATUS_SUCCESS);
    EXPECT_EQ(gated, nullptr);
    const std::vector<int64_t> codes = take_error_codes();
    ASSERT_FALSE(codes.empty());
    // The outermost code, 310, is the last one on the stack.
    EXPECT_EQ(codes.back(), 310);
}

}  // namespace
