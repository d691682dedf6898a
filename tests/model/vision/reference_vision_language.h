// The small vision-language fixture (type 17) and a double-precision
// reference of its prefill, written from the network's definition with the
// layers of reference_layers.h and the encoder of reference_vision.h. Shared
// by the network's tests and the image-generation tests.
//
// Fixture: vision dim 16, 2 heads, 18 blocks, a 4 x 4 position table,
// patches of 2, blocks of 2 x 2; text width 16, 3 layers (or as many as
// asked) of 2 heads over 1 key-value head of 8 features with Q/K norms, MLP
// 32; a vocabulary of
// 151664 rows (the chat template's ids reach 151655) stored with 8-bit
// codes. Only the first VL_LOUD_ROWS embedding rows are of unit size, the
// rest 1/64 of it, so greedy choices fall among those few rows and are far
// apart.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "tests/model/layer_test_support.h"
#include "tests/model/text/reference_forward.h"
#include "tests/model/vision/reference_vision.h"
#include "tools/vision_language_writer.h"

namespace reference {

inline constexpr int32_t VL_VOCAB = 151664;
inline constexpr int64_t VL_LOUD_ROWS = 64;
inline constexpr int64_t VL_HIDDEN = 16;

struct vl_fixture {
    vision_encoder encoder;
    vision_language_desc_t desc;
};

inline vl_fixture make_vl_fixture(uint32_t seed, int32_t context_length = 40, int32_t text_layers = 3) {
    vl_fixture f;
    weight_source_t source(seed);
    f.encoder = random_vision_encoder(source, 16, 2, 18, 16, 16, 2, 2, 32, 24, VL_HIDDEN);
    network_shape_t s;
    s.hidden = static_cast<int32_t>(VL_HIDDEN);
    s.layers = text_layers;
    s.heads = 2;
    s.kv_heads = 1;
    s.head_dim = 8;
    s.intermediate = 32;
    s.vocab_rows = VL_VOCAB;
    s.context_length = context_length;
    s.rope_base = 100.0f;
    s.eps = 1e-5f;
    s.seed = seed;
    f.desc.text = make_vision_language_text(s);
    weight_desc_t &embedding = f.desc.text.embedding;
    for (size_t i = static_cast<size_t>(VL_LOUD_ROWS * VL_HIDDEN); i < embedding.values.size(); i++) {
        embedding.values[i] /= 64.0;
    }
    weight_generator_t generator(seed + 7);
    store_weight(embedding, WEIGHT_TAG_QUANT, 8, generator);
    embedding.name = "embedding";
    f.desc.text.output = embedding;
    // The encoder's norms use the header's epsilon.
    f.encoder.eps = static_cast<double>(s.eps);
    layer_bytes_t vision;
    write_vision_encoder(vision, f.encoder);
    f.desc.vision_bytes = vision.bytes;
    f.desc.vision_rope_base = static_cast<float>(f.encoder.rope_base);
    return f;
}

// The prefill run call by call, with its own keys and values per layer.
struct vl_runner {
    const vl_fixture &f;
    std::vector<decoder_block> blocks;
    std::vector<kv_history> histories;
    matrix output;
    int64_t position = 0;
    int64_t rope_position = 0;

    explicit vl_runner(const vl_fixture &fixture) : f(fixture) {
        const network_desc_t &d = f.desc.text;
        for (const block_desc_t &b : d.blocks) {
            decoder_block block;
            block.dim = d.hidden_size;
            block.eps = d.eps;
            block.attention_norm = b.attention_norm;
            block.mlp_norm = b.mlp_norm;
            block.attn = to_attention(b.attention, d.heads, d.kv_heads, d.eps, false);
            block.mlp.kind = SILU;
            block.mlp.gate = to_matrix(b.gate);
            block.mlp.down = to_matrix(b.down);
            block.mlp.up = to_matrix(b.up);
            blocks.push_back(block);
        }
        histories.resize(blocks.size());
        output = to_matrix(d.output);
    }

    // Rotates rows by their (t, h, w) positions: pair p of a head (split
    // halves) turns by stream 1 when p mod 3 = 1, by stream 2 when p mod 3
    // = 2 (both only for p < 60), else by stream 0.
    void rotate(vec &x, int64_t n, int64_t heads, int64_t head_dim,
                const std::vector<std::array<int64_t, 3>> &positions) const {
        const int64_t half = head_dim / 2;
        const double base = static_cast<double>(f.desc.text.rope_base);
        for (int64_t j = 0; j < n; j++) {
            for (int64_t h = 0; h < heads; h++) {
                double *head = &x[(j * heads + h) * head_dim];
                for (int64_t p = 0; p < half; p++) {
                    const int stream = p % 3 == 1 && p < 60 ? 1 : p % 3 == 2 && p < 60 ? 2 : 0;
                    const double angle = static_cast<double>(positions[j][stream]) /
                                         std::pow(base, 2.0 * static_cast<double>(p) / static_cast<double>(head_dim));
                    const double x0 = head[p], x1 = head[p + half];
                    head[p] = std::cos(angle) * x0 - std::sin(angle) * x1;
                    head[p + half] = std::sin(angle) * x0 + std::cos(angle) * x1;
                }
            }
        }
    }

    // A causal block over n rows at `position`, caches rounded to 8-bit rows.
    void block_forward(size_t layer, vec &x, int64_t n, const std::vector<std::array<int64_t, 3>> &positions) {
        const decoder_block &b = blocks[layer];
        const attention &a = b.attn;
        const int64_t H = a.heads, K = a.kv_heads, D = a.head_dim, dim = b.dim;
        const vec normed = rms_norm(x, n, dim, b.attention_norm, b.eps, false);
        vec q = rms_norm(matmul(a.wq, normed, n), n * H, D, a.q_norm, a.eps, false);
        vec k = rms_norm(matmul(a.wk, normed, n), n * K, D, a.k_norm, a.eps, false);
        vec v = matmul(a.wv, normed, n);
        rotate(q, n, H, D, positions);
        rotate(k, n, K, D, positions);
        quantise_rows(k, n * K, D, 8);
        quantise_rows(v, n * K, D, 8);
        kv_history &history = histories[layer];
        history.keys.insert(history.keys.end(), k.begin(), k.end());
        history.values.insert(history.values.end(), v.begin(), v.end());
        vec attended(static_cast<size_t>(n * H * D));
        for (int64_t j = 0; j < n; j++) {
            for (int64_t h = 0; h < H; h++) {
                const int64_t g = h / (H / K);
                attend_range(&q[(j * H + h) * D], &history.keys[g * D], &history.values[g * D], 0, position + j, K * D,
                             D, &attended[(j * H + h) * D]);
            }
        }
        const vec o = matmul(a.wo, attended, n);
        vec h(x.size());
        for (size_t i = 0; i < x.size(); i++) h[i] = x[i] + o[i];
        const vec m = gated_mlp_forward(b.mlp, rms_norm(h, n, dim, b.mlp_norm, b.eps, false), n);
        for (size_t i = 0; i < x.size(); i++) x[i] = h[i] + m[i];
    }

    // Runs ids (with `patches` of an a x b grid in merge-block order in
    // place of ids[4], or without an image) and returns `vocab` logits.
    vec forward(const std::vector<int32_t> &ids, int64_t a, int64_t b, const vec *patches, int64_t vocab) {
        const network_desc_t &d = f.desc.text;
        const int64_t hidden = d.hidden_size, merge = f.encoder.merge;
        const int64_t count = static_cast<int64_t>(ids.size());
        const int64_t tokens = patches != nullptr ? a * b / (merge * merge) : 0;
        const int64_t rows = patches != nullptr ? count + tokens - 1 : count;
        vision_output encoded;
        if (patches != nullptr) encoded = vision_encoder_forward(f.encoder, *patches, a, b);

        vec x(static_cast<size_t>(rows * hidden));
        std::vector<std::array<int64_t, 3>> positions;
        int64_t r = rope_position;
        for (int64_t j = 0, row = 0; j < count; j++) {
            if (patches != nullptr && j == 4) {
                for (int64_t k = 0; k < tokens; k++, row++) {
                    std::copy(encoded.merged.begin() + k * hidden, encoded.merged.begin() + (k + 1) * hidden,
                              x.begin() + row * hidden);
                    positions.push_back({r, r + k / (b / merge), r + k % (b / merge)});
                }
                r += std::max(a, b) / merge;
                continue;
            }
            for (int64_t c = 0; c < hidden; c++) x[row * hidden + c] = d.embedding.values[ids[j] * hidden + c];
            positions.push_back({r, r, r});
            r++;
            row++;
        }
        for (size_t i = 0; i < blocks.size(); i++) {
            block_forward(i, x, rows, positions);
            if (patches != nullptr && i < 3) {
                for (int64_t t = 0; t < tokens * hidden; t++) x[4 * hidden + t] += encoded.features[i][t];
            }
        }
        position += rows;
        rope_position = r;
        const vec last(x.end() - hidden, x.end());
        vec logits = matmul(output, rms_norm(last, 1, hidden, d.final_norm, d.eps, false), 1);
        logits.resize(static_cast<size_t>(vocab));
        return logits;
    }
};

// The logit bound of an engine run against the reference: the encoder's
// float32 error, 8-bit cache rows and three text layers (measured: about
// 3e-6 of the logit scale; a wrong rotary section moves them by 5e-2).
inline double vl_tolerance(const vec &logits) {
    double largest = 0;
    for (double v : logits) largest = std::max(largest, std::fabs(v));
    return 2e-4 * (1.0 + largest);
}

}  // namespace reference
