// Attention in the GPU op-check table: scores and values over float and
// uint8 keys and values (ops 41, 42, 39, 40), the range mask (36), fused
// attention (35) and attention over the 8- and 16-bit key-value cache (4,
// 5). The value kernels and the mask follow the host's order of operations
// (bit for bit); scores split their dot products over a warp's lanes, and
// the softmax stages reduce over the block, so those agree to rounding.
#include "core/device_context.h"
#include "core/ops/attention.h"
#include "core/ops/kv.h"
#include "gpu/op_check.h"

namespace {

// dims of the score and value cases: B, N, K, H, G, D, then (float ops) the
// offsets of the three buffers in floats or (uint8 ops) the capacity; dims
// a shape leaves out are 0.
struct attention_dims_t {
    int64_t B, N, K, H, G, D, a, b, c;
};
attention_dims_t attention_dims(const op_shape_t &s) {
    int64_t d[9] = {};
    for (size_t i = 0; i < s.dims.size() && i < 9; i++) d[i] = s.dims[i];
    return {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8]};
}

// The size fields the uint8 records and the fused record share.
template <typename args_t>
void set_attention_sizes(args_t *a, const attention_dims_t &d) {
    a->batch_size = static_cast<int32_t>(d.B);
    a->n = static_cast<int32_t>(d.N);
    a->num_keys = static_cast<int32_t>(d.K);
    a->num_heads = static_cast<int32_t>(d.H);
    a->num_kv_heads = static_cast<int32_t>(d.G);
    a->head_dimension = static_cast<int32_t>(d.D);
}

}  // namespace

KR_OP_CHECK(attention_scores) {
    op_case_t c = op_case<attention_scores_args_t>(
        "attention_scores", OP_ATTENTION_SCORES, [](op_builder_t &b, const op_shape_t &s, attention_scores_args_t *a) {
            const attention_dims_t d = attention_dims(s);
            a->output = b.output_floats(d.B * d.H * d.N * d.K + d.a);
            a->query = b.floats(d.B * d.N * d.H * d.D + d.b);
            a->keys = b.floats(d.B * d.K * d.G * d.D + d.c);
            *a = {a->output, a->query, a->keys, static_cast<int32_t>(d.B), static_cast<int32_t>(d.N),
                  static_cast<int32_t>(d.K), static_cast<int32_t>(d.H), static_cast<int32_t>(d.G),
                  static_cast<int32_t>(d.D), static_cast<int32_t>(4 * d.a), static_cast<int32_t>(4 * d.b),
                  static_cast<int32_t>(4 * d.c)};
        });
    c.shapes = {
        {"small", {1, 2, 3, 2, 1, 4, 0, 0, 0}},
        {"odd with offsets", {2, 3, 5, 6, 3, 37, 1, 2, 3}},
        {"more heads than warps in a block", {1, 2, 2, 40, 8, 16, 0, 0, 0}},
        {"past the clamp", {1, 5, 7, 2, 2, 8, 0, 0, 0}, 2},
    };
    c.absolute = 1e-6f;
    c.relative = 1e-5f;
    return c;
}

KR_OP_CHECK(attention_scores_u8) {
    op_case_t c = op_case<attention_scores_u8_args_t>(
        "attention_scores_u8", OP_ATTENTION_SCORES_U8,
        [](op_builder_t &b, const op_shape_t &s, attention_scores_u8_args_t *a) {
            const attention_dims_t d = attention_dims(s);
            a->output = b.output_floats(d.B * d.H * d.N * d.K);
            a->query = b.floats(d.B * d.N * d.H * d.D);
            a->key_codes = b.bytes(d.B * d.a * d.G * d.D);
            a->key_params = b.floats(2 * d.B * d.a, -0.01f, 0.01f);
            set_attention_sizes(a, d);
            a->capacity = static_cast<int32_t>(d.a);
        });
    c.shapes = {
        {"small", {1, 2, 3, 2, 1, 4, 3}},
        {"odd, capacity past the keys", {2, 3, 5, 6, 3, 37, 9}},
        {"more heads than warps in a block", {1, 1, 2, 36, 4, 8, 2}},
        {"past the clamp", {2, 5, 7, 2, 1, 8, 7}, 2},
    };
    c.absolute = 1e-6f;
    c.relative = 1e-5f;
    return c;
}

KR_OP_CHECK(attention_values) {
    op_case_t c = op_case<attention_values_args_t>(
        "attention_values", OP_ATTENTION_VALUES, [](op_builder_t &b, const op_shape_t &s, attention_values_args_t *a) {
            const attention_dims_t d = attention_dims(s);
            a->output = b.output_floats(d.B * d.N * d.H * d.D + d.a);
            a->probs = b.floats(d.B * d.H * d.N * d.K + d.b, 0.0f, 1.0f);
            a->values = b.floats(d.B * d.K * d.G * d.D + d.c);
            *a = {a->output, a->probs, a->values, static_cast<int32_t>(d.B), static_cast<int32_t>(d.N),
                  static_cast<int32_t>(d.K), static_cast<int32_t>(d.H), static_cast<int32_t>(d.G),
                  static_cast<int32_t>(d.D), static_cast<int32_t>(4 * d.a), static_cast<int32_t>(4 * d.b),
                  static_cast<int32_t>(4 * d.c)};
        });
    c.shapes = {
        {"small", {1, 2, 3, 2, 1, 4, 0, 0, 0}},
        {"odd with offsets", {2, 3, 5, 6, 3, 37, 1, 2, 3}},
        {"head dimension past a block", {1, 1, 3, 2, 1, 1100, 0, 0, 0}},
        {"past the clamp", {1, 5, 4, 3, 1, 8, 0, 0, 0}, 2},
    };
    return c;  // bit for bit
}

KR_OP_CHECK(attention_values_u8) {
    op_case_t c = op_case<attention_values_u8_args_t>(
        "attention_values_u8", OP_ATTENTION_VALUES_U8,
        [](op_builder_t &b, const op_shape_t &s, attention_values_u8_args_t *a) {
            const attention_dims_t d = attention_dims(s);
            a->output = b.output_floats(d.B * d.N * d.H * d.D);
            a->probs = b.floats(d.B * d.H * d.N * d.K, 0.0f, 1.0f);
            a->value_codes = b.bytes(d.B * d.a * d.G * d.D);
            a->value_params = b.floats(2 * d.B * d.a, -0.01f, 0.01f);
            set_attention_sizes(a, d);
            a->capacity = static_cast<int32_t>(d.a);
        });
    c.shapes = {
        {"small", {1, 2, 3, 2, 1, 4, 3}},
        {"odd, capacity past the keys", {2, 3, 5, 6, 3, 37, 9}},
        {"head dimension past a block", {1, 1, 2, 1, 1, 1030, 2}},
        {"past the clamp", {2, 5, 3, 3, 1, 8, 4}, 2},
    };
    return c;  // bit for bit
}

KR_OP_CHECK(attention_mask) {
    // dims: outer_count, rows, row_length, offsets of scores and ranges.
    op_case_t c = op_case<attention_mask_args_t>(
        "attention_mask", OP_ATTENTION_MASK, [](op_builder_t &b, const op_shape_t &s, attention_mask_args_t *a) {
            const int64_t outer = s.dims[0], rows = s.dims[1], length = s.dims[2];
            a->scores = b.floats(outer * rows * length + s.dims[3]);
            // Ranges reaching before and past the row, and empty ones.
            a->ranges = b.int32s(2 * rows + s.dims[4], -2, static_cast<int32_t>(length) + 2);
            a->outer_count = static_cast<int32_t>(outer);
            a->rows = static_cast<int32_t>(rows);
            a->row_length = static_cast<int32_t>(length);
            a->scores_offset = static_cast<int32_t>(4 * s.dims[3]);
            a->ranges_offset = static_cast<int32_t>(4 * s.dims[4]);
        });
    c.shapes = {
        {"small", {1, 3, 5, 0, 0}},
        {"odd with offsets", {3, 7, 300, 5, 1}},
        {"past the clamp", {2, 9, 20, 0, 0}, 2},
        {"no rows", {2, 0, 20, 0, 0}, 0, true},
    };
    return c;  // bit for bit
}

KR_OP_CHECK(attention_fused) {
    // dims: B, N, K, H, G, D.
    op_case_t c = op_case<attention_args_t>(
        "attention_fused", OP_ATTENTION_FUSED, [](op_builder_t &b, const op_shape_t &s, attention_args_t *a) {
            const attention_dims_t d = attention_dims(s);
            a->output = b.output_floats(d.B * d.N * d.H * d.D);
            a->query = b.floats(d.B * d.N * d.H * d.D);
            a->keys = b.floats(d.B * d.K * d.G * d.D);
            a->values = b.floats(d.B * d.K * d.G * d.D);
            set_attention_sizes(a, d);
        });
    c.shapes = {
        {"small", {1, 2, 5, 2, 1, 4}},
        {"positions not divisible by five", {2, 5, 13, 4, 2, 37}},
        {"fewer positions than parts", {1, 3, 3, 2, 2, 8}},
        {"no positions", {1, 3, 0, 2, 2, 8}},
        {"past the clamp", {1, 9, 11, 3, 1, 8}, 4},  // 15 part blocks on a grid z of 4
        {"head dimension past the shared rows", {1, 1, 2, 1, 1, 1600}, 0, true},
    };
    // The host drops probabilities below e^-20 of the largest.
    c.absolute = 1e-6f;
    c.relative = 1e-5f;
    return c;
}

namespace {

// dims: n, window_length, position, num_heads, num_kv_heads, head_dimension.
template <typename code_t>
void build_kv_attention(op_builder_t &b, const op_shape_t &s, kv_attention_args_t *a) {
    const int64_t n = s.dims[0], window = s.dims[1], H = s.dims[3], G = s.dims[4], D = s.dims[5];
    // Slopes that keep the dequantised keys and values near 1.
    const float slope = sizeof(code_t) == 1 ? 0.01f : 2e-5f;
    a->output = b.output_floats(n * H * D);
    a->query = b.floats(H * n * D);
    a->keys = sizeof(code_t) == 1 ? b.bytes(G * window * D) : b.u16s(G * window * D);
    a->key_intercepts = b.floats(G * window);
    a->key_slopes = b.floats(G * window, -slope, slope);
    a->values = sizeof(code_t) == 1 ? b.bytes(G * window * D) : b.u16s(G * window * D);
    a->value_intercepts = b.floats(G * window);
    a->value_slopes = b.floats(G * window, -slope, slope);
    a->n = static_cast<int32_t>(n);
    a->window_length = static_cast<int32_t>(window);
    a->position = static_cast<int32_t>(s.dims[2]);
    a->num_heads = static_cast<int32_t>(H);
    a->num_kv_heads = static_cast<int32_t>(G);
    a->head_dimension = static_cast<int32_t>(D);
}

std::vector<op_shape_t> kv_attention_shapes() {
    return {
        {"small", {3, 8, 2, 2, 1, 8}},
        {"ring wrapped", {1, 8, 20, 4, 2, 37}},
        {"130 queries in two chunks", {130, 512, 5, 2, 2, 4}},  // 128 + 2, later rows longer
        {"past the clamp", {5, 16, 3, 3, 1, 8}, 2},
    };
}

}  // namespace

KR_OP_CHECK(attention_kv_u8) {
    op_case_t c = op_case<kv_attention_args_t>("attention_kv_u8", OP_ATTENTION_KV_U8, build_kv_attention<uint8_t>);
    c.shapes = kv_attention_shapes();
    c.absolute = 1e-6f;
    c.relative = 1e-5f;
    return c;
}

KR_OP_CHECK(attention_kv_u16) {
    op_case_t c = op_case<kv_attention_args_t>("attention_kv_u16", OP_ATTENTION_KV_U16, build_kv_attention<uint16_t>);
    c.shapes = kv_attention_shapes();
    c.absolute = 1e-6f;
    c.relative = 1e-5f;
    return c;
}
