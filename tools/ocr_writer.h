// Writer of OCR network sections (type 16) with random weights, from a shape
// whose every size can be set on its own, so a test can break one relation at
// a time (a downsampler that does not end at the query width, a query table
// longer than the query encoder's positions, ...).
//
// Matrices are float32 unless the shape asks for quantised storage: then
// every matrix that fills whole 16 x 8 blocks is stored with random codes of
// that width (a real shape in float32 would not fit in memory); vectors,
// convolution kernels and the matrices of partial blocks stay float32.
//
//   ocr_shape_t shape;                       // the small default fixture
//   model_bytes_t body = write_ocr_body(shape);      // after the header
//   model_bytes_t section = write_ocr_section(shape); // header and body
#pragma once

#include <stdint.h>
#include <string.h>

#include <bit>
#include <random>
#include <utility>
#include <vector>

#include "model/network.h"
#include "tools/model_writer.h"
#include "tools/weight_quantiser.h"  // encode_scale_word (with <cmath>)

struct ocr_shape_t {
    // Storage of the matrices: 0 float32; 1 to 8 quantised at that code width.
    int32_t matrix_bits = 0;
    // Network header.
    int32_t hidden = 24;
    int32_t layer_count = 3;  // first block + 2 MoE blocks
    float eps = 1e-5f;
    int32_t context_length = 64;
    int32_t heads = 2;
    int32_t kv_heads = 1;
    int32_t head_dim = 8;
    float rope_base = 10000.0f;
    // Image parameters.
    float mean[3] = {0.5f, 0.4f, 0.3f};
    float std[3] = {0.25f, 0.5f, 0.75f};
    int32_t normalize = 1;
    int32_t global_width = 32;
    int32_t global_height = 32;
    int32_t tile_size = 16;
    int32_t expert_count = 4;
    int32_t top_k = 2;
    // Encoder values.
    int32_t patch = 4;
    int32_t window = 3;
    int32_t window_layers = 4;
    int32_t window_heads = 2;
    int32_t window_kv_heads = 2;
    int32_t query_dim = 16;
    int32_t query_layers = 1;
    int32_t query_max_positions = 8;
    int32_t query_heads = 2;
    int32_t query_kv_heads = 1;
    float query_rope_base = 1000.0f;
    // Window encoder.
    int32_t dim = 8;
    int32_t window_head_dim = 4;
    int32_t position_rows = 64;  // an 8 x 8 grid: a 32-pixel image with patch 4
    int32_t position_cols = 8;   // = dim
    int32_t window_rel_rows = 5;   // 2 x 3 - 1: direct for U = 3
    int32_t global_rel_rows = 15;  // 2 x 8 - 1: direct for the 8 x 8 grid
    int32_t rel_cols = 4;          // = window_head_dim
    int32_t window_mlp = 16;
    int32_t neck_dim1 = 8;
    int32_t neck_dim2 = 8;
    int32_t down_dim1 = 12;
    int32_t down_dim2 = 16;  // = query_dim
    // Query encoder.
    int32_t queries1_rows = 4;  // the 2 x 2 cells of the global view
    int32_t queries2_rows = 1;  // the 1 x 1 cell of a tile
    int32_t query_head_dim = 8;
    int32_t query_mlp = 32;
    // Text side.
    int32_t projector_rows = 24;  // = hidden
    int32_t projector_cols = 16;  // = query_dim
    int32_t separator_cols = 24;  // = hidden
    int32_t vocab_rows = 64;      // embedding and output rows
    int32_t text_mlp = 32;
    uint32_t seed = 5;
    // A scripted text side, for tests of the decoding loop: when not empty,
    // the text layers add nothing to their input (their output projections
    // are zero), so the last row reaching the output is the embedding row of
    // the step's last token. Pair i (token, next) gives `token` an embedding
    // one-hot at feature i + 1 and `next` an output row reading that
    // feature; every other token is one-hot at feature 0, which the output
    // row of `otherwise_next` reads. Greedy decoding then follows the pairs
    // (at most hidden - 1 of them).
    std::vector<std::pair<int32_t, int32_t>> successors;
    int32_t otherwise_next = 0;
};

// A stored matrix of one code width and random codes (rows a multiple of 16,
// cols of 8): every block's intercept and slope spread the weights evenly
// over -scale .. +scale.
inline quantised_matrix_t random_quantised_matrix(int32_t rows, int32_t cols, int32_t bits, double scale,
                                                  std::mt19937 &random) {
    quantised_matrix_t q;
    q.nbr = rows / 16;
    q.nbc[bits - 1] = cols / 8;
    q.indices.resize(static_cast<size_t>(cols));
    for (int32_t i = 0; i < cols; i++) q.indices[static_cast<size_t>(i)] = i;
    const int64_t blocks = static_cast<int64_t>(q.nbr) * q.nbc[bits - 1];
    q.blocks.resize(static_cast<size_t>(blocks * 16 * bits));
    // 16 x bits bytes a block: whole 4-byte words.
    for (size_t i = 0; i < q.blocks.size(); i += 4) {
        const uint32_t word = random();
        memcpy(&q.blocks[i], &word, 4);
    }
    const uint16_t intercept = encode_scale_word(-scale);
    const uint16_t slope = encode_scale_word(2.0 * scale / ((1 << bits) - 1));
    q.metas.reserve(static_cast<size_t>(2 * blocks));
    for (int64_t k = 0; k < blocks; k++) {
        q.metas.push_back(intercept);
        q.metas.push_back(slope);
    }
    return q;
}

struct ocr_writer_t {
    std::mt19937 random;
    model_bytes_t out;
    int32_t matrix_bits;  // 0: float32 matrices; else the code width of quantised ones
    explicit ocr_writer_t(uint32_t seed, int32_t bits = 0) : random(seed), matrix_bits(bits) {}

    std::vector<float> values(int64_t n, double scale) {
        std::uniform_real_distribution<double> d(-scale, scale);
        std::vector<float> v(static_cast<size_t>(n));
        for (float &x : v) x = static_cast<float>(d(random));
        return v;
    }
    // Quantised weights take the range of unit gain (the variance of a row's
    // sum equals its input's), so activations stay finite through deep
    // stacks; float32 weights spread over +-0.5.
    void matrix(int32_t rows, int32_t cols) {
        if (matrix_bits > 0 && rows % 16 == 0 && cols % 8 == 0) {
            const double scale = std::sqrt(3.0 / cols);
            put_matrix(out, writer_quant_matrix("w", random_quantised_matrix(rows, cols, matrix_bits, scale, random)));
            return;
        }
        put_matrix(out, writer_f32_matrix(rows, cols, values(static_cast<int64_t>(rows) * cols, 0.5)));
    }
    void vector(int32_t n, double center) {
        std::vector<float> v = values(n, 0.2);
        for (float &x : v) x += static_cast<float>(center);
        put_matrix(out, writer_f32_matrix(1, n, v));
    }
    void layer_norm(int32_t n) {
        vector(n, 1.0);
        vector(n, 0.0);
    }
    // A convolution with a bias.
    void linear(int32_t out_channels, int32_t in_channels, int32_t kernel) {
        put_matrix(out, writer_conv_matrix("conv", out_channels, in_channels, kernel, kernel,
                                           values(static_cast<int64_t>(out_channels) * in_channels * kernel * kernel,
                                                  0.5)));
        put_i32(out, 1);
        vector(out_channels, 0.0);
    }
    void zeros(int32_t rows, int32_t cols) {
        put_matrix(out, writer_f32_matrix(rows, cols, std::vector<float>(static_cast<size_t>(rows) * cols, 0.0f)));
    }
    // A zero `down` makes the MLP add nothing.
    void gated_mlp(int32_t dim, int32_t inner, bool zero_down = false) {
        matrix(inner, dim);  // gate
        if (zero_down) {
            zeros(dim, inner);
        } else {
            matrix(dim, inner);
        }
        matrix(inner, dim);  // up
    }
    // A zero `output` makes the attention add nothing.
    void attention(int32_t dim, int32_t heads, int32_t kv_heads, int32_t head_dim, bool zero_output = false) {
        matrix(kv_heads * head_dim, dim);  // key
        matrix(heads * head_dim, dim);     // query
        matrix(kv_heads * head_dim, dim);  // value
        if (zero_output) {
            zeros(dim, heads * head_dim);
        } else {
            matrix(dim, heads * head_dim);
        }
    }
};

// A float32 matrix (tag 0) as writer_f32_matrix writes it, the values copied
// in one block on little-endian hosts (vocabulary-sized tables are large).
inline void put_f32_table(model_bytes_t &out, int32_t rows, int32_t cols, const std::vector<float> &values) {
    if constexpr (std::endian::native != std::endian::little) {
        put_matrix(out, writer_f32_matrix(rows, cols, values));
        return;
    }
    put_i32(out, WEIGHT_TAG_F32);
    put_i32(out, rows);
    put_i32(out, cols);
    const size_t start = out.size();
    out.resize(start + values.size() * 4);
    memcpy(out.data() + start, values.data(), values.size() * 4);
}

// The embedding and output tables of a scripted text side (see
// ocr_shape_t::successors).
inline std::vector<float> ocr_scripted_embedding(const ocr_shape_t &s) {
    std::vector<float> table(static_cast<size_t>(s.vocab_rows) * s.hidden, 0.0f);
    for (int64_t t = 0; t < s.vocab_rows; t++) table[t * s.hidden] = 1.0f;
    for (size_t i = 0; i < s.successors.size(); i++) {
        const int64_t token = s.successors[i].first;
        table[token * s.hidden] = 0.0f;
        table[token * s.hidden + static_cast<int64_t>(i) + 1] = 1.0f;
    }
    return table;
}

inline std::vector<float> ocr_scripted_output(const ocr_shape_t &s) {
    std::vector<float> table(static_cast<size_t>(s.vocab_rows) * s.hidden, 0.0f);
    table[static_cast<int64_t>(s.otherwise_next) * s.hidden] = 1.0f;
    for (size_t i = 0; i < s.successors.size(); i++) {
        table[static_cast<int64_t>(s.successors[i].second) * s.hidden + static_cast<int64_t>(i) + 1] = 1.0f;
    }
    return table;
}

inline bool ocr_layer_is_global(int32_t i) { return i == 2 || i == 5 || i == 8 || i == 11; }

inline model_bytes_t write_ocr_body(const ocr_shape_t &s) {
    ocr_writer_t w(s.seed, s.matrix_bits);
    model_bytes_t &out = w.out;
    for (int c = 0; c < 3; c++) put_f32(out, s.mean[c]);
    for (int c = 0; c < 3; c++) put_f32(out, s.std[c]);
    put_i32(out, s.normalize);
    put_i32(out, s.global_width);
    put_i32(out, s.global_height);
    put_i32(out, s.tile_size);
    put_i32(out, s.expert_count);
    put_i32(out, s.top_k);
    const int32_t encoder_values[10] = {s.patch,     s.window,       s.window_layers,       s.window_heads,
                                        s.window_kv_heads, s.query_dim, s.query_layers, s.query_max_positions,
                                        s.query_heads, s.query_kv_heads};
    for (int32_t v : encoder_values) put_i32(out, v);
    put_f32(out, s.query_rope_base);

    // Window encoder.
    w.linear(s.dim, 3, s.patch);
    w.matrix(s.position_rows, s.position_cols);
    for (int32_t i = 0; i < s.window_layers; i++) {
        w.layer_norm(s.dim);
        w.attention(s.dim, s.window_heads, s.window_kv_heads, s.window_head_dim);
        const int32_t rel_rows = ocr_layer_is_global(i) ? s.global_rel_rows : s.window_rel_rows;
        w.matrix(rel_rows, s.rel_cols);
        w.matrix(rel_rows, s.rel_cols);
        w.layer_norm(s.dim);
        w.matrix(s.window_mlp, s.dim);  // up
        w.matrix(s.dim, s.window_mlp);  // down
    }
    w.linear(s.neck_dim1, s.dim, 1);
    w.layer_norm(s.neck_dim1);
    w.linear(s.neck_dim2, s.neck_dim1, 3);
    w.layer_norm(s.neck_dim2);
    w.linear(s.down_dim1, s.neck_dim2, 3);
    w.linear(s.down_dim2, s.down_dim1, 3);

    // Query encoder.
    w.matrix(s.queries1_rows, s.query_dim);
    w.matrix(s.queries2_rows, s.query_dim);
    for (int32_t i = 0; i < s.query_layers; i++) {
        w.vector(s.query_dim, 1.0);
        w.attention(s.query_dim, s.query_heads, s.query_kv_heads, s.query_head_dim);
        w.vector(s.query_dim, 1.0);
        w.gated_mlp(s.query_dim, s.query_mlp);
    }
    w.vector(s.query_dim, 1.0);

    w.matrix(s.projector_rows, s.projector_cols);
    w.matrix(1, s.separator_cols);
    const bool scripted = !s.successors.empty();
    if (scripted) {
        put_f32_table(out, s.vocab_rows, s.hidden, ocr_scripted_embedding(s));
    } else {
        w.matrix(s.vocab_rows, s.hidden);  // embedding
    }

    // Text layers.
    for (int32_t i = 0; i < s.layer_count; i++) {
        w.vector(s.hidden, 1.0);
        w.attention(s.hidden, s.heads, s.kv_heads, s.head_dim, scripted);
        w.vector(s.hidden, 1.0);
        if (i == 0) {
            w.gated_mlp(s.hidden, s.text_mlp, scripted);
            continue;
        }
        w.matrix(s.expert_count, s.hidden);  // router
        for (int32_t e = 0; e <= s.expert_count; e++) w.gated_mlp(s.hidden, s.text_mlp, scripted);  // experts, shared
    }
    w.vector(s.hidden, 1.0);
    if (scripted) {
        put_f32_table(out, s.vocab_rows, s.hidden, ocr_scripted_output(s));
    } else {
        w.matrix(s.vocab_rows, s.hidden);  // output
    }
    return out;
}

// The network header of type 16, then the body.
inline model_bytes_t write_ocr_section(const ocr_shape_t &s) {
    model_bytes_t out;
    put_i32(out, NETWORK_OCR);
    put_text(out, "ocr");
    put_i32(out, s.hidden);
    put_i32(out, s.layer_count);
    put_f32(out, s.eps);
    put_i32(out, s.context_length);
    put_i32(out, s.heads);
    put_i32(out, s.kv_heads);
    put_f32(out, s.rope_base);
    put_bytes(out, write_ocr_body(s));
    return out;
}
