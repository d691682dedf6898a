// The attention layer and the decoder block against the double-precision
// reference, on the CPU context and on the host implementations: grouped
// query heads, a fresh cache, sliding windows past their width, Q/K norms,
// 8- and 16-bit caches, masked ranges, sandwich norms; steps of many tokens
// against single-token steps; and the readers' shape checks.
#include "model/attention.h"

#include <gtest/gtest.h>

#include "core/error_stack.h"
#include "model/kv_cache.h"
#include "model/weights.h"
#include "support/error_stack_helpers.h"
#include "tests/model/layer_test_support.h"

namespace {

using AttentionTest = layer_context_test;

// Every TEST_P in this suite runs once on the CPU context and once on the generic host context,
// and test_context_name gives each instance its name.
INSTANTIATE_TEST_SUITE_P(Contexts, AttentionTest, testing::Values(TEST_CONTEXT_CPU, TEST_CONTEXT_GENERIC),
                         test_context_name);

// The shape of one attention layer: the row width dim, the query head count, the key-value head
// count and the length of each head; qk_norm asks for per-head Q and K norm weights.
struct layer_shape_t {
    int64_t dim, heads, kv_heads, head_dim;
    bool qk_norm;
    bool unit_offset;  // of the Q/K norms
};

// Builds the double-precision layer: wq is heads*head_dim by dim, wk and wv are kv_heads*head_dim
// by dim, and wo maps back as dim by heads*head_dim. For example, {32, 8, 2, 8} gives wq 64x32, wk
// and wv 16x32, and wo 32x64.
reference::attention make_reference_attention(weight_source_t &source, const layer_shape_t &shape) {
    reference::attention a;
    a.heads = shape.heads;
    a.kv_heads = shape.kv_heads;
    a.head_dim = shape.head_dim;
    a.wq = source.matrix(shape.heads * shape.head_dim, shape.dim);
    a.wk = source.matrix(shape.kv_heads * shape.head_dim, shape.dim);
    a.wv = source.matrix(shape.kv_heads * shape.head_dim, shape.dim);
    a.wo = source.matrix(shape.dim, shape.heads * shape.head_dim);
    // Norm weights are head_dim long because they apply within each head; without qk_norm they
    // stay empty, which write_attention reads as "no norms".
    if (shape.qk_norm) {
        a.q_norm = source.norm_weights(shape.head_dim, shape.unit_offset);
        a.k_norm = source.norm_weights(shape.head_dim, shape.unit_offset);
    }
    a.norm_unit_offset = shape.unit_offset;
    // Matches the 1e-6f that the tests pass to read_attention and read_decoder_block, so the
    // reference and the engine normalise alike.
    a.eps = 1e-6;
    return a;
}

// The file order of an attention layer: keys before queries.
void write_attention(layer_bytes_t &section, const reference::attention &a) {
    // Only q_norm is tested for emptiness, so k_norm is written whenever q_norm exists;
    // make_reference_attention always fills both or neither.
    section.matrix(a.wk);
    section.matrix(a.wq);
    if (!a.q_norm.empty()) {
        section.vector(a.k_norm);
        section.vector(a.q_norm);
    }
    section.matrix(a.wv);
    section.matrix(a.wo);
}

// Rotates the whole head (rotary_dims equals head_dim) with base 10000; the engine table is later
// built from these same fields.
reference::rope make_reference_rope(int64_t head_dim, bool interleaved) {
    reference::rope r;
    r.head_dim = r.rotary_dims = head_dim;
    r.interleaved = interleaved;
    r.base = 10000.0;
    return r;
}

// A layer, its rotary table and its cache on a context.
struct engine_layer_t {
    device_context_t *context = nullptr;
    attention_t *attention = nullptr;
    rope_t *rope = nullptr;
    kv_cache_t *cache = nullptr;

    // Serialises the reference layer and reads it back through read_attention, so every engine
    // layer here also exercises the file reader. Failures use EXPECT, so a failed step leaves its
    // member null, and ready() reports that before any run.
    engine_layer_t(device_context_t *owner, const reference::attention &a, const reference::rope &r,
                   int32_t rope_positions, int32_t cache_positions, int32_t element_kind)
        : context(owner) {
        layer_bytes_t section;
        write_attention(section, a);
        memory_file_t file(section);
        EXPECT_EQ(read_attention(file.file, context, 64, static_cast<int32_t>(a.heads),
                                 static_cast<int32_t>(a.kv_heads), !a.q_norm.empty(), static_cast<float>(a.eps),
                                 a.norm_unit_offset, &attention),
                  KR_STATUS_SUCCESS);
        // A reader that stops short of the section's end would leave bytes behind; zero remaining
        // proves that every written field was consumed.
        EXPECT_EQ(file.remaining(), 0);
        EXPECT_EQ(create_rope(context, rope_positions, static_cast<int32_t>(r.head_dim),
                              static_cast<int32_t>(r.rotary_dims), r.interleaved ? 1 : 0, static_cast<float>(r.base),
                              &rope),
                  KR_STATUS_SUCCESS);
        // The table is filled only if create_rope produced one, so a creation failure is reported
        // once rather than followed by a call on null.
        if (rope != nullptr) {
            EXPECT_EQ(fill_rope_table(rope, nullptr, 1.0f), KR_STATUS_SUCCESS);
        }
        // The cache takes cache_positions slots of kv_heads by head_dim in the given code width,
        // with the same head geometry as the layer read above.
        EXPECT_EQ(create_kv_cache(context, cache_positions, static_cast<int32_t>(a.kv_heads),
                                  static_cast<int32_t>(a.head_dim), element_kind, &cache),
                  KR_STATUS_SUCCESS);
    }
    ~engine_layer_t() {
        destroy_kv_cache(cache);
        destroy_rope(rope);
        destroy_attention(attention);
    }
    // The tests ASSERT this right after construction, so no run happens on a half-built layer.
    bool ready() const { return attention != nullptr && rope != nullptr && cache != nullptr; }

    // Runs n rows of x at `position`, in place in one buffer.
    std::vector<float> run(const reference::vec &x, int64_t n, int32_t position) {
        // rows serves as both input and output; wo maps back to dim, so the result has x.size()
        // floats and overwrites the input in place.
        buffer_list_t buffers(context);
        buffer_t *rows = buffers.add(to_floats(x));
        EXPECT_EQ(attention_forward(attention, rope, cache, rows, rows, static_cast<int32_t>(n), position),
                  KR_STATUS_SUCCESS);
        return read_buffer<float>(context, rows, x.size());
    }
};

struct attention_case_t {
    const char *what;
    layer_shape_t shape;
    bool interleaved;
    // A window equal to or larger than the total tokens of a case behaves as an unbounded context,
    // as the value 64 does in these cases.
    int32_t window;  // cache positions: the window of a sliding layer, or the context
    int32_t element_kind;
    // Later steps continue the sequence, so with steps {1, 4, 1} the forwards run at positions 0,
    // 1 and 5.
    std::vector<int64_t> steps;  // tokens per forward, run one after another
};

TEST_P(AttentionTest, CachedForwardMatchesReference) {
    const attention_case_t cases[] = {
        // Query heads 0-3 read key-value head 0, heads 4-7 head 1.
        {"grouped heads 8/2, fresh cache", {32, 8, 2, 8, false, false}, true, 64, KV_CODES_U8, {6}},
        {"one head per key-value head", {24, 3, 3, 8, false, false}, false, 64, KV_CODES_U8, {1, 4, 1}},
        {"Q/K norms", {32, 4, 2, 8, true, false}, true, 64, KV_CODES_U8, {5, 2}},
        {"Q/K norms with unit offset", {32, 4, 2, 8, true, true}, false, 64, KV_CODES_U8, {3, 3}},
        // Window 4: the later steps run at positions past the window.
        {"window 4 past its width", {32, 4, 1, 8, false, false}, true, 4, KV_CODES_U8, {3, 4, 1, 5}},
        {"16-bit codes", {32, 4, 2, 16, false, false}, false, 64, KV_CODES_U16, {7, 1}},
        {"16-bit codes, window 3", {16, 2, 2, 8, true, true}, true, 3, KV_CODES_U16, {5, 2, 1}},
    };
    // One seeded source serves every case, so each case's weights and inputs are reproducible from
    // run to run.
    weight_source_t source(101);
    for (const attention_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        const reference::attention a = make_reference_attention(source, c.shape);
        const reference::rope r = make_reference_rope(c.shape.head_dim, c.interleaved);
        // 32 rotary positions cover the longest case: the window 4 case runs 3+4+1+5 = 13 tokens
        // in all.
        engine_layer_t layer(context.get(), a, r, 32, c.window, c.element_kind);
        ASSERT_TRUE(layer.ready());
        // head_dim is not passed to read_attention; the reader derives it from the matrices, and
        // this checks what it derived.
        EXPECT_EQ(layer.attention->head_dim, c.shape.head_dim);
        reference::kv_history history;
        int64_t position = 0;
        for (int64_t n : c.steps) {
            SCOPED_TRACE(testing::Message() << n << " tokens at " << position);
            const reference::vec x = source.values(n * c.shape.dim, 1.5);
            reference::vec bound;
            // The reference keeps earlier steps' keys and values in history, models the cache
            // rounding as 16 or 8 bits, and returns per-element tolerances in bound.
            const reference::vec expected = reference::attention_causal(
                a, r, history, x, n, position, c.window, c.element_kind == KV_CODES_U16 ? 16 : 8, &bound);
            expect_close(layer.run(x, n, static_cast<int32_t>(position)), expected, bound, "attention");
            // The next step starts right after this one, matching the cache, which already holds
            // these n positions.
            position += n;
        }
    }
}

// One n-token step and n single-token steps write the same cache and give
// the same rows; with a window of 4 a 10-token step crosses the window
// (the layer runs it in pieces that never overwrite a slot a query needs).
TEST_P(AttentionTest, ManyTokensEqualSingleTokens) {
    const layer_shape_t shape = {32, 4, 2, 8, false, false};
    for (int32_t window : {64, 4}) {
        SCOPED_TRACE(testing::Message() << "window " << window);
        // The source is reseeded for each window, so both windows use identical weights and the
        // same x.
        weight_source_t source(202);
        const reference::attention a = make_reference_attention(source, shape);
        const reference::rope r = make_reference_rope(shape.head_dim, true);
        const int64_t n = 10;
        const reference::vec x = source.values(n * shape.dim, 1.5);

        // Two independent layers with their own caches: one takes all ten tokens in a single
        // forward, the other takes them one by one.
        engine_layer_t whole(context.get(), a, r, 32, window, KV_CODES_U8);
        engine_layer_t single(context.get(), a, r, 32, window, KV_CODES_U8);
        ASSERT_TRUE(whole.ready() && single.ready());
        const std::vector<float> together = whole.run(x, n, 0);
        std::vector<float> one_by_one;
        for (int64_t j = 0; j < n; j++) {
            // Row j is the slice [j*dim, (j+1)*dim) of x, run at position j, so single-token steps
            // see exactly the inputs of the one big step.
            const reference::vec row(x.begin() + j * shape.dim, x.begin() + (j + 1) * shape.dim);
            const std::vector<float> out = single.run(row, 1, static_cast<int32_t>(j));
            one_by_one.insert(one_by_one.end(), out.begin(), out.end());
        }
        reference::kv_history history;
        reference::vec bound;
        const reference::vec expected = reference::attention_causal(a, r, history, x, n, 0, window, 8, &bound);
        expect_close(together, expected, bound, "one step");
        expect_close(one_by_one, expected, bound, "single steps");
        // Each engine result may sit up to bound away from the reference, so two engine results
        // may differ by up to twice bound.
        reference::vec twice(bound);
        for (double &b : twice) b *= 2.0;
        expect_close(together, reference::vec(one_by_one.begin(), one_by_one.end()), twice, "step against steps");
    }
}

// Working buffers of three rows: ten tokens are projected in chunks of
// 3 + 3 + 3 + 1, and with a window of 4 each chunk past the window is
// appended and attended one row at a time.
TEST_P(AttentionTest, ChunkedProjectionsMatchReference) {
    // Q/K norms are on here, so the norms also run on each chunk.
    const layer_shape_t shape = {32, 4, 2, 8, true, false};
    for (int32_t window : {64, 4}) {
        SCOPED_TRACE(testing::Message() << "window " << window);
        weight_source_t source(252);
        const reference::attention a = make_reference_attention(source, shape);
        const reference::rope r = make_reference_rope(shape.head_dim, false);
        engine_layer_t layer(context.get(), a, r, 32, window, KV_CODES_U8);
        ASSERT_TRUE(layer.ready());
        reference::kv_history history;
        int64_t position = 0;
        // Three query rows of heads*head_dim = 32 floats at 4 bytes each take 384 bytes, so the
        // limit of 388 holds three rows at a time and forces the 3 + 3 + 3 + 1 split.
        scratch_limit_guard_t limit(3 * shape.heads * shape.head_dim * 4 + 4);
        // The 4-token step starts at position 10, after the chunked step has filled and, with
        // window 4, wrapped the cache.
        for (int64_t n : {10, 4}) {
            SCOPED_TRACE(testing::Message() << n << " tokens at " << position);
            const reference::vec x = source.values(n * shape.dim, 1.5);
            reference::vec bound;
            const reference::vec expected =
                reference::attention_causal(a, r, history, x, n, position, window, 8, &bound);
            expect_close(layer.run(x, n, static_cast<int32_t>(position)), expected, bound, "chunked attention");
            position += n;
        }
    }
}

// The row and column counts of the four matrices, written in file order, and the head counts
// handed to the reader.
struct malformed_t {
    const char *what;
    int64_t wk_rows, wk_cols, wq_rows, wq_cols, wv_rows, wv_cols, wo_rows, wo_cols;
    int32_t heads, kv_heads;
};

TEST_P(AttentionTest, ReaderRefusesInconsistentShapes) {
    // dim 16, 4 heads of 8, 2 key-value heads: wk 16 x 16, wq 32 x 16,
    // wv 16 x 16, wo 16 x 32.
    const malformed_t cases[] = {
        {"queries not a whole number of heads", 16, 16, 30, 16, 16, 16, 16, 30, 4, 2},
        {"odd head length", 10, 16, 20, 16, 10, 16, 16, 20, 4, 2},
        {"keys of another head count", 24, 16, 32, 16, 16, 16, 16, 32, 4, 2},
        {"values of another width", 16, 16, 32, 16, 16, 12, 16, 32, 4, 2},
        {"keys of another width", 16, 12, 32, 16, 16, 16, 16, 32, 4, 2},
        {"output reads fewer features", 16, 16, 32, 16, 16, 16, 16, 24, 4, 2},
        {"output writes another width", 16, 16, 32, 16, 16, 16, 24, 32, 4, 2},
        {"heads not a multiple of kv heads", 16, 16, 32, 16, 16, 16, 16, 32, 4, 3},
    };
    weight_source_t source(303);
    // Every case must be refused with INVALID_ARGUMENT, leave the output pointer null, and report
    // exactly one error code.
    for (const malformed_t &c : cases) {
        SCOPED_TRACE(c.what);
        layer_bytes_t section;
        // No norm vectors are written, matching the false qk_norm argument passed to the reader
        // below.
        section.matrix(source.matrix(c.wk_rows, c.wk_cols));
        section.matrix(source.matrix(c.wq_rows, c.wq_cols));
        section.matrix(source.matrix(c.wv_rows, c.wv_cols));
        section.matrix(source.matrix(c.wo_rows, c.wo_cols));
        memory_file_t file(section);
        attention_t *attention = nullptr;
        EXPECT_EQ(read_attention(file.file, context.get(), 64, c.heads, c.kv_heads, false, 1e-6f, false, &attention),
                  KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(attention, nullptr);
        // The expectation of exactly {210} per case relies on take_error_codes emptying the list,
        // so no case inherits the previous case's code.
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
    }

    // A convolution matrix has no row product: refused where a projection
    // belongs.
    layer_bytes_t section;
    // A matrix header written field by field: a kind value, a name length of 0, two further zero
    // fields and four sizes, then 16*16*1*1 = 256 zero floats.
    section.i32(-656);
    section.i32(0);  // name length
    section.i32(0);
    section.i32(0);
    for (int32_t size : {16, 16, 1, 1}) section.i32(size);
    for (int i = 0; i < 256; i++) section.f32(0.0f);
    memory_file_t file(section);
    attention_t *attention = nullptr;
    EXPECT_EQ(read_attention(file.file, context.get(), 64, 2, 2, false, 1e-6f, false, &attention),
              KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(attention, nullptr);
    // Only the refusal matters here, so whatever codes it left are taken and dropped.
    take_error_codes();
}

// The key matrix comes first in the file and may have fewer rows than the
// query matrix; the head length comes from the queries.
TEST_P(AttentionTest, KeysPrecedeQueriesInTheFile) {
    weight_source_t source(404);
    // One key-value head of 8 gives wk 8x16, while 4 query heads give wq 32x16; 32 / 4 = 8 is the
    // head length the reader must report.
    const reference::attention a = make_reference_attention(source, {16, 4, 1, 8, true, false});
    layer_bytes_t section;
    write_attention(section, a);
    memory_file_t file(section);
    attention_t *attention = nullptr;
    ASSERT_EQ(read_attention(file.file, context.get(), 64, 4, 1, true, 1e-6f, false, &attention), KR_STATUS_SUCCESS);
    EXPECT_EQ(attention->head_dim, 8);
    EXPECT_EQ(attention->wk->rows, 8u);
    EXPECT_EQ(attention->wq->rows, 32u);
    EXPECT_EQ(attention->q_norm->dim, 8);
    destroy_attention(attention);

    // Truncated inside the last matrix: everything read so far is freed.
    section.bytes.resize(section.bytes.size() - 7);
    memory_file_t short_file(section);
    EXPECT_EQ(read_attention(short_file.file, context.get(), 64, 4, 1, true, 1e-6f, false, &attention),
              KR_STATUS_IO_ERROR);
    EXPECT_EQ(attention, nullptr);
    take_error_codes();
}

// The masked forward takes no cache: each of the batch's sequences attends only within the ranges
// given per row.
TEST_P(AttentionTest, MaskedForwardMatchesReference) {
    const layer_shape_t shape = {24, 4, 2, 6, true, true};
    weight_source_t source(505);
    const reference::attention a = make_reference_attention(source, shape);
    const reference::rope r = make_reference_rope(shape.head_dim, false);
    engine_layer_t layer(context.get(), a, r, 16, 16, KV_CODES_U8);
    ASSERT_TRUE(layer.ready());
    const int64_t batch = 2, seq_len = 7;
    // Window 2 is narrower than the sequence, 7 equals it, and 20 exceeds it.
    for (int64_t window : {2, 7, 20}) {
        SCOPED_TRACE(testing::Message() << "window " << window);
        const auto ranges = reference::window_ranges(seq_len, window);
        std::vector<int32_t> pairs;
        // Each range becomes a (first, last) pair of int32s in a flat device buffer, two values
        // per position.
        for (const auto &[first, last] : ranges) {
            pairs.push_back(static_cast<int32_t>(first));
            pairs.push_back(static_cast<int32_t>(last));
        }
        const reference::vec x = source.values(batch * seq_len * shape.dim, 1.5);
        buffer_list_t buffers(context.get());
        buffer_t *rows = buffers.add(to_floats(x));
        buffer_t *device_ranges = buffers.add(pairs);
        ASSERT_EQ(attention_forward_masked(layer.attention, layer.rope, rows, rows, device_ranges,
                                           static_cast<int32_t>(batch), static_cast<int32_t>(seq_len)),
                  KR_STATUS_SUCCESS);
        // A vector of 3.0 of length batch*seq_len*24 matches wo's input width, heads*head_dim =
        // 4*6 = 24, and gives a magnitude scale for each output element.
        const reference::vec expected = reference::attention_masked(a, r, x, batch, seq_len, ranges);
        // Float keys and values: only rounding, a small multiple of
        // float_error relative to the output's magnitude.
        reference::vec bound = reference::matmul_magnitude(a.wo, reference::vec(batch * seq_len * 24, 3.0),
                                                           batch * seq_len);
        for (double &b : bound) b *= 4.0 * reference::float_error(shape.dim, shape.head_dim);
        expect_close(read_buffer<float>(context.get(), rows, x.size()), expected, bound, "masked attention");
    }
}

// ---- Decoder block -------------------------------------------------------------

struct block_case_t {
    const char *what;
    bool sandwich;
    bool qk_norm;
    // All-zero weights read with the unit offset act as weights of 1, so the sandwich case also
    // tests that offset path.
    bool zero_norms;  // stored norm weights 0: with the unit offset, plain norms
    bool bidirectional;
    int32_t window;
};

// Pre-norms use the unit offset only in the sandwich layout, and post-norms always do; the
// attention's Q/K norms follow shape.unit_offset, which the test sets to c.sandwich.
reference::decoder_block make_reference_block(weight_source_t &source, const block_case_t &c, int64_t dim,
                                              const layer_shape_t &shape, int64_t inner) {
    reference::decoder_block b;
    b.dim = dim;
    b.eps = 1e-6;
    b.sandwich = c.sandwich;
    b.bidirectional = c.bidirectional;
    b.window = c.window;
    auto norm = [&](bool unit_offset) {
        return c.zero_norms ? reference::vec(dim, 0.0) : source.norm_weights(dim, unit_offset);
    };
    b.attention_norm = norm(c.sandwich);
    b.attn = make_reference_attention(source, shape);
    // Copies the block's eps into the attention, so its Q/K norms and the block norms share one
    // epsilon.
    b.attn.eps = b.eps;
    if (c.sandwich) b.post_attention_norm = norm(true);
    b.mlp_norm = norm(c.sandwich);
    b.mlp = random_gated_mlp(source, reference::SILU, dim, inner);
    if (c.sandwich) b.post_mlp_norm = norm(true);
    return b;
}

// Writes the block in the order the reader expects: the attention norm, the attention, the
// optional post-attention norm, the MLP norm, the MLP, and the optional post-MLP norm.
void write_block(layer_bytes_t &section, const reference::decoder_block &b) {
    section.vector(b.attention_norm);
    write_attention(section, b.attn);
    if (b.sandwich) section.vector(b.post_attention_norm);
    section.vector(b.mlp_norm);
    write_gated_mlp(section, b.mlp);
    if (b.sandwich) section.vector(b.post_mlp_norm);
}

TEST_P(AttentionTest, DecoderBlockMatchesReference) {
    const block_case_t cases[] = {
        {"plain", false, false, false, false, 0},
        {"sandwich norms", true, true, false, false, 0},
        {"sandwich with zero weights", true, false, true, false, 0},
        {"window 3", false, false, false, false, 3},
        {"bidirectional, window 2", false, false, false, true, 2},
    };
    const int64_t dim = 32, inner = 48;
    weight_source_t source(606);
    for (const block_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Sets unit_offset to c.sandwich, so the Q/K norms use the same convention as the block's
        // own norms.
        const layer_shape_t shape = {dim, 4, 2, 8, c.qk_norm, c.sandwich};
        const reference::decoder_block b = make_reference_block(source, c, dim, shape, inner);
        const reference::rope r = make_reference_rope(shape.head_dim, false);
        layer_bytes_t section;
        write_block(section, b);
        memory_file_t file(section);
        decoder_block_t *block = nullptr;
        ASSERT_EQ(read_decoder_block(file.file, context.get(), static_cast<int32_t>(dim), 64, c.window, 4, 1e-6f, 2,
                                     c.qk_norm, c.sandwich, c.bidirectional, 3, &block),
                  KR_STATUS_SUCCESS);
        // Checks that the whole section, optional norms included, was consumed, which catches a
        // reader that skips or over-reads a sandwich norm.
        EXPECT_EQ(file.remaining(), 0);
        EXPECT_EQ(block->post_attention_norm != nullptr, c.sandwich);
        rope_t *rope = nullptr;
        // 32 positions, a head of 8 fully rotated, not interleaved and base 10000, the same as r
        // from make_reference_rope.
        ASSERT_EQ(create_rope(context.get(), 32, 8, 8, 0, 10000.0f, &rope), KR_STATUS_SUCCESS);
        ASSERT_EQ(fill_rope_table(rope, nullptr, 1.0f), KR_STATUS_SUCCESS);
        // 16-bit codes: the cache's rounding stays far below the tolerance.
        kv_cache_t *cache = nullptr;
        // A causal sliding block gets a cache as wide as its window; window 0 and bidirectional
        // blocks get 64 slots.
        ASSERT_EQ(create_kv_cache(context.get(), c.window > 0 && !c.bidirectional ? c.window : 64, 2, 8, KV_CODES_U16,
                                  &cache),
                  KR_STATUS_SUCCESS);

        reference::kv_history history;
        int64_t position = 0;
        for (int64_t n : {5, 1, 3}) {
            SCOPED_TRACE(testing::Message() << n << " tokens at " << position);
            reference::vec x = source.values(n * dim, 1.0);
            buffer_list_t buffers(context.get());
            buffer_t *rows = buffers.add(to_floats(x));
            // A bidirectional block runs without a cache, so each of its steps attends only within
            // its own tokens.
            ASSERT_EQ(decoder_block_forward(block, rope, c.bidirectional ? nullptr : cache, rows,
                                            static_cast<int32_t>(n), static_cast<int32_t>(position)),
                      KR_STATUS_SUCCESS);
            // The reference overwrites x with the expected block output, and that output is what
            // the engine rows are compared against below.
            reference::decoder_block_forward(b, r, history, x, n, position, 16);
            // Two norms, an attention and an MLP of widths <= 48 between
            // unit-scale residuals: each stage's float rounding stays below
            // float_error(48, 8) ~ 7e-5 of its scale; 1e-3 leaves room for
            // their sum through the residuals.
            expect_close(read_buffer<float>(context.get(), rows, x.size()), x, reference::vec{1e-3}, "block");
            // Causal steps continue the sequence, while bidirectional steps each restart at
            // position 0.
            if (!c.bidirectional) position += n;
        }
        destroy_kv_cache(cache);
        destroy_rope(rope);
        destroy_decoder_block(block);
    }
}

TEST_P(AttentionTest, BlockReaderRefusesAnotherWidth) {
    weight_source_t source(707);
    const block_case_t c = {"plain", false, false, false, false, 0};
    // The layers are consistent among themselves but 24 wide, read as 32.
    const reference::decoder_block b = make_reference_block(source, c, 24, {24, 4, 2, 8, false, false}, 40);
    layer_bytes_t section;
    write_block(section, b);
    memory_file_t file(section);
    decoder_block_t *block = nullptr;
    EXPECT_EQ(read_decoder_block(file.file, context.get(), 32, 64, 0, 4, 1e-6f, 2, false, false, false, 3, &block),
              KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(block, nullptr);
    take_error_codes();

    // The same block at its own width reads; cut short anywhere it frees
    // everything it read (checked by the leak sanitizer).
    for (size_t cut = 4; cut < section.bytes.size(); cut += section.bytes.size() / 23) {
        layer_bytes_t shorter = section;
        shorter.bytes.resize(cut);
        memory_file_t short_file(shorter);
        EXPECT_NE(read_decoder_block(short_file.file, context.get(), 24, 64, 0, 4, 1e-6f, 2, false, false, false, 3,
                                     &block),
                  KR_STATUS_SUCCESS);
        // Any failure status is accepted, but the output pointer must stay null for every cut.
        EXPECT_EQ(block, nullptr);
        take_error_codes();
    }
}

}  // namespace

namespace {

// Counts the scratch entries that currently hold a buffer, meaning buffers that a forward has
// handed back to the context.
int32_t cached_scratch_buffers(const device_context_t *context) {
    int32_t count = 0;
    for (const scratch_entry_t &entry : context->scratch) count += entry.buffer != nullptr ? 1 : 0;
    return count;
}

// A forward that fails part way gives every working buffer back to the
// scratch cache (a lost one would also show as a leak) and leaves a trace
// of where it failed.
TEST_P(AttentionTest, FailedForwardsGiveTheirBuffersBack) {
    weight_source_t source(808);
    const block_case_t c = {"plain", false, false, false, false, 0};
    const int64_t dim = 16;
    // A block 16 wide with 2 query heads of 8 and 1 key-value head; the reader below is given 2
    // heads and 1 key-value head to match.
    const reference::decoder_block b = make_reference_block(source, c, dim, {dim, 2, 1, 8, false, false}, 24);
    layer_bytes_t section;
    write_block(section, b);
    memory_file_t file(section);
    decoder_block_t *block = nullptr;
    ASSERT_EQ(read_decoder_block(file.file, context.get(), dim, 64, 0, 2, 1e-6f, 1, false, false, false, 3, &block),
              KR_STATUS_SUCCESS);
    // A table of 4 positions cannot rotate a 6-token step: the rotation
    // fails after the projections have run.
    rope_t *rope = nullptr;
    ASSERT_EQ(create_rope(context.get(), 4, 8, 8, 1, 10000.0f, &rope), KR_STATUS_SUCCESS);
    ASSERT_EQ(fill_rope_table(rope, nullptr, 1.0f), KR_STATUS_SUCCESS);
    kv_cache_t *cache = nullptr;
    ASSERT_EQ(create_kv_cache(context.get(), 64, 1, 8, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
    // Empties the scratch cache, so the count after the failing call reflects only buffers that
    // this call returned.
    scratch_clear(context.get());

    buffer_list_t buffers(context.get());
    // Six rows at position 0 need rotary positions 0 to 5, past the 4 that the table holds.
    buffer_t *rows = buffers.add(std::vector<float>(6 * dim, 0.5f));
    EXPECT_EQ(attention_forward(block->attention, rope, cache, rows, rows, 6, 0), KR_STATUS_INVALID_ARGUMENT);
    // The failing attention forward must have returned five working buffers to the cache.
    EXPECT_EQ(cached_scratch_buffers(context.get()), 5);
    std::vector<std::string> stack = take_error_stack();
    ASSERT_FALSE(stack.empty());
    // The last entry of the error stack must carry this marker, which shows where the failure was
    // recorded.
    EXPECT_NE(stack.back().find("e896a30"), std::string::npos) << stack.back();

    scratch_clear(context.get());
    EXPECT_EQ(decoder_block_forward(block, rope, cache, rows, 6, 0), KR_STATUS_INVALID_ARGUMENT);
    // The block forward returns the attention's five buffers plus three more of its own.
    EXPECT_EQ(cached_scratch_buffers(context.get()), 3 + 5);
    stack = take_error_stack();
    ASSERT_FALSE(stack.empty());
    // The block's failure leaves its own marker as the stack's last entry.
    EXPECT_NE(stack.back().find("5509b4e"), std::string::npos) << stack.back();

    destroy_kv_cache(cache);
    destroy_rope(rope);
    destroy_decoder_block(block);
}

}  // namespace
