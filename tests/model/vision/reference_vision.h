// A double-precision reference of the vision encoder, written from its
// definition with plain loops, and the writer of its bytes in the network
// section's order (patch embedding with bias, position table, blocks,
// feature mergers, final merger). Shared by the encoder's tests and the
// vision-language network's.
#pragma once

#include <stdint.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/model/layer_test_support.h"
#include "tests/model/reference_layers.h"
#include "model/weights.h"

namespace reference {

struct vision_merger {
    vec norm_weight, norm_bias;  // over dim x merge^2 (feature mergers) or dim (final merger)
    plain_mlp mlp;               // GELU (tanh form)
};

struct vision_block {
    vec norm1_weight, norm1_bias;
    matrix wk, wq, wv, wo;
    vec norm2_weight, norm2_bias;
    plain_mlp mlp;
};

struct vision_encoder {
    int64_t dim = 0, heads = 0, patch = 0, merge = 0, position_count = 0;
    double rope_base = 10000.0, eps = 1e-6;
    matrix patch_kernels;  // [dim][3 x patch x patch]
    vec patch_bias;        // [dim]
    matrix positions;      // [rows][dim]
    std::vector<vision_block> blocks;
    vision_merger features[3];
    vision_merger merger;
};

// Random weights: `position_rows` rows of the table (the stored count may
// exceed the grid's square), `output_width` the text width.
inline vision_encoder random_vision_encoder(weight_source_t &source, int64_t dim, int64_t heads, int64_t depth,
                                            int64_t position_count, int64_t position_rows, int64_t patch,
                                            int64_t merge, int64_t inner, int64_t merger_inner,
                                            int64_t output_width) {
    vision_encoder e;
    e.dim = dim;
    e.heads = heads;
    e.patch = patch;
    e.merge = merge;
    e.position_count = position_count;
    e.rope_base = 100.0;
    e.patch_kernels = source.matrix(dim, 3 * patch * patch);
    e.patch_bias = source.values(dim, 0.5);
    e.positions = {position_rows, dim, source.values(position_rows * dim, 1.0)};
    for (int64_t i = 0; i < depth; i++) {
        vision_block b;
        b.norm1_weight = source.norm_weights(dim, false);
        b.norm1_bias = source.values(dim, 0.2);
        b.wk = source.matrix(dim, dim);
        b.wq = source.matrix(dim, dim);
        b.wv = source.matrix(dim, dim);
        b.wo = source.matrix(dim, dim);
        b.norm2_weight = source.norm_weights(dim, false);
        b.norm2_bias = source.values(dim, 0.2);
        b.mlp.kind = GELU_TANH;
        b.mlp.up = source.matrix(inner, dim);
        b.mlp.down = source.matrix(dim, inner);
        e.blocks.push_back(b);
    }
    const int64_t merged = dim * merge * merge;
    auto make_merger = [&](int64_t norm_width) {
        vision_merger m;
        m.norm_weight = source.norm_weights(norm_width, false);
        m.norm_bias = source.values(norm_width, 0.2);
        m.mlp.kind = GELU_TANH;
        m.mlp.up = source.matrix(merger_inner, merged);
        m.mlp.down = source.matrix(output_width, merger_inner);
        return m;
    };
    for (vision_merger &m : e.features) m = make_merger(merged);
    e.merger = make_merger(dim);
    return e;
}

// The encoder's bytes in file order.
inline void write_vision_encoder(layer_bytes_t &section, const vision_encoder &e) {
    // Tag -656: a name, two unused words, output and input channels, the
    // kernel's extents, the kernels as float32.
    const std::string name = "patch_embed";
    section.i32(WEIGHT_TAG_CONV);
    section.i32(static_cast<int32_t>(name.size()));
    section.append(name.data(), name.size());
    for (int64_t word : {int64_t{0}, int64_t{0}, e.dim, int64_t{3}, e.patch, e.patch}) {
        section.i32(static_cast<int32_t>(word));
    }
    for (double v : e.patch_kernels.w) section.f32(static_cast<float>(v));
    section.i32(1);
    section.vector(e.patch_bias);
    section.matrix(e.positions);
    for (const vision_block &b : e.blocks) {
        section.vector(b.norm1_weight);
        section.vector(b.norm1_bias);
        section.matrix(b.wk);
        section.matrix(b.wq);
        section.matrix(b.wv);
        section.matrix(b.wo);
        section.vector(b.norm2_weight);
        section.vector(b.norm2_bias);
        section.matrix(b.mlp.up);
        section.matrix(b.mlp.down);
    }
    for (const vision_merger *m : {&e.features[0], &e.features[1], &e.features[2], &e.merger}) {
        section.vector(m->norm_weight);
        section.vector(m->norm_bias);
        section.matrix(m->mlp.up);
        section.matrix(m->mlp.down);
    }
}

// Grid row and column of patch p of an a x b grid in merge-block order.
inline std::pair<int64_t, int64_t> merge_block_cell(int64_t p, int64_t b, int64_t merge) {
    const int64_t block = p / (merge * merge), within = p % (merge * merge);
    const int64_t blocks_per_row = b / merge;
    return {(block / blocks_per_row) * merge + within / merge, (block % blocks_per_row) * merge + within % merge};
}

// The table's g x g grid resized to a x b, bilinear with aligned corners:
// [a][b][dim].
inline vec resize_positions(const vision_encoder &e, int64_t a, int64_t b) {
    const int64_t g = static_cast<int64_t>(std::sqrt(static_cast<double>(e.position_count)) + 1e-9);
    vec out(static_cast<size_t>(a * b * e.dim));
    for (int64_t i = 0; i < a; i++) {
        const double sy = a == 1 ? 0.0 : static_cast<double>(i) * static_cast<double>(g - 1) / (a - 1);
        const int64_t y0 = std::min(static_cast<int64_t>(std::floor(sy)), g - 1), y1 = std::min(y0 + 1, g - 1);
        const double fy = sy - y0;
        for (int64_t j = 0; j < b; j++) {
            const double sx = b == 1 ? 0.0 : static_cast<double>(j) * static_cast<double>(g - 1) / (b - 1);
            const int64_t x0 = std::min(static_cast<int64_t>(std::floor(sx)), g - 1), x1 = std::min(x0 + 1, g - 1);
            const double fx = sx - x0;
            for (int64_t c = 0; c < e.dim; c++) {
                auto at = [&](int64_t y, int64_t x) { return e.positions.w[(y * g + x) * e.dim + c]; };
                out[(i * b + j) * e.dim + c] = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                                               fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
            }
        }
    }
    return out;
}

// Rotates each head of every row: with D the head width, pairs (q, q + D/2)
// for q < D/2; the first D/4 pairs turn by the patch's grid row, the rest
// by its column, pair q (or q - D/4) at frequency base^(-2 index / (D/2)).
inline void apply_rope_2d(vec &x, int64_t n, int64_t heads, int64_t head_dim, double base, int64_t b,
                          int64_t merge) {
    const int64_t half = head_dim / 2, quarter = head_dim / 4;
    for (int64_t p = 0; p < n; p++) {
        const auto [row, column] = merge_block_cell(p, b, merge);
        for (int64_t h = 0; h < heads; h++) {
            double *head = &x[(p * heads + h) * head_dim];
            for (int64_t q = 0; q < half; q++) {
                const int64_t index = q < quarter ? q : q - quarter;
                const double angle = static_cast<double>(q < quarter ? row : column) /
                                     std::pow(base, 2.0 * static_cast<double>(index) / static_cast<double>(half));
                const double x0 = head[q], x1 = head[q + half];
                head[q] = std::cos(angle) * x0 - std::sin(angle) * x1;
                head[q + half] = std::sin(angle) * x0 + std::cos(angle) * x1;
            }
        }
    }
}

// Every query sees every key: softmax(q k / sqrt(D)) v per head.
inline vec full_attention(const vec &q, const vec &k, const vec &v, int64_t n, int64_t heads, int64_t head_dim) {
    vec out(q.size(), 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
    for (int64_t h = 0; h < heads; h++) {
        for (int64_t i = 0; i < n; i++) {
            vec scores(static_cast<size_t>(n));
            double top = -INFINITY;
            for (int64_t j = 0; j < n; j++) {
                double dot = 0.0;
                for (int64_t d = 0; d < head_dim; d++) {
                    dot += q[(i * heads + h) * head_dim + d] * k[(j * heads + h) * head_dim + d];
                }
                scores[j] = dot * scale;
                top = std::max(top, scores[j]);
            }
            double total = 0.0;
            for (double &s : scores) total += (s = std::exp(s - top));
            for (int64_t j = 0; j < n; j++) {
                for (int64_t d = 0; d < head_dim; d++) {
                    out[(i * heads + h) * head_dim + d] += scores[j] / total * v[(j * heads + h) * head_dim + d];
                }
            }
        }
    }
    return out;
}

inline vec vision_merger_forward(const vision_encoder &e, const vision_merger &m, const vec &x, int64_t n) {
    const int64_t block = e.merge * e.merge;
    const bool per_block = static_cast<int64_t>(m.norm_weight.size()) == e.dim * block;
    const vec normed = per_block ? layer_norm(x, n / block, e.dim * block, 1, m.norm_weight, m.norm_bias, e.eps)
                                 : layer_norm(x, n, e.dim, 1, m.norm_weight, m.norm_bias, e.eps);
    return plain_mlp_forward(m.mlp, normed, n / block);
}

struct vision_output {
    vec merged;
    vec features[3];
};

// The encoder over an a x b patch grid; `image` holds the patches in
// merge-block order, 3 x patch x patch values each.
inline vision_output vision_encoder_forward(const vision_encoder &e, const vec &image, int64_t a, int64_t b) {
    const int64_t n = a * b, dim = e.dim;
    vec x = matmul(e.patch_kernels, image, n, &e.patch_bias);
    const vec positions = resize_positions(e, a, b);
    for (int64_t p = 0; p < n; p++) {
        const auto [row, column] = merge_block_cell(p, b, e.merge);
        for (int64_t c = 0; c < dim; c++) x[p * dim + c] += positions[(row * b + column) * dim + c];
    }
    vision_output result;
    const int64_t head_dim = e.blocks[0].wq.rows / e.heads;
    for (size_t i = 0; i < e.blocks.size(); i++) {
        const vision_block &block = e.blocks[i];
        const vec h1 = layer_norm(x, n, dim, 1, block.norm1_weight, block.norm1_bias, e.eps);
        vec q = matmul(block.wq, h1, n), k = matmul(block.wk, h1, n);
        const vec v = matmul(block.wv, h1, n);
        apply_rope_2d(q, n, e.heads, head_dim, e.rope_base, b, e.merge);
        apply_rope_2d(k, n, e.heads, head_dim, e.rope_base, b, e.merge);
        vec h = matmul(block.wo, full_attention(q, k, v, n, e.heads, head_dim), n);
        for (size_t t = 0; t < h.size(); t++) h[t] += x[t];
        const vec m = plain_mlp_forward(block.mlp, layer_norm(h, n, dim, 1, block.norm2_weight, block.norm2_bias, e.eps), n);
        for (size_t t = 0; t < h.size(); t++) x[t] = h[t] + m[t];
        for (int j = 0; j < 3; j++) {
            if (static_cast<int64_t>(i) == (j == 0 ? 5 : j == 1 ? 11 : 17)) {
                result.features[j] = vision_merger_forward(e, e.features[j], x, n);
            }
        }
    }
    result.merged = vision_merger_forward(e, e.merger, x, n);
    return result;
}

}  // namespace reference
