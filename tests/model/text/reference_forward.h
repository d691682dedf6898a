// A double-precision forward pass of every text network type, computed from
// a network description (tools/network_writer.h) with the layers of
// reference_layers.h. It never reads a model file and shares no code with the
// engine's readers or forward pass, so the engine's per-type parameters
// (rotary layout and factors, magnitude, embedding scale, activation, tied
// output, cache code width, local and global layers, parallel blocks) are
// checked against an independent statement of them below.
#pragma once

#include <stdint.h>

#include <cmath>
#include <vector>

#include "tests/model/reference_layers.h"
#include "tools/network_writer.h"

namespace reference {

inline matrix to_matrix(const weight_desc_t &w) { return {w.rows, w.cols, w.values}; }

// The per-pair rotary factor tables, by length: 32, 48 or 64 (float32 values).
inline vec rope_factor_table(int64_t pairs) {
    vec table;
    auto repeat = [&](int count, float value) { table.insert(table.end(), count, static_cast<double>(value)); };
    if (pairs == 32) {
        repeat(15, 1.0f);
        for (float f : {1.5534145f, 2.69453f, 5.257327f}) repeat(1, f);
        repeat(14, 8.0f);
    } else if (pairs == 64) {
        repeat(29, 1.0f);
        for (float f : {1.2074839f, 1.5534145f, 2.026313f, 2.69453f, 3.6842532f, 5.257327f}) repeat(1, f);
        repeat(29, 8.0f);
    } else if (pairs == 48) {
        for (float f : {1.0f, 1.02f, 1.03f, 1.03f}) repeat(1, f);
        repeat(5, 1.05f);
        for (float f : {1.0699999f, 1.0999999f, 1.1099999f, 1.1599998f, 1.1599998f, 1.1699998f, 1.2899998f,
                        1.3399998f, 1.6799998f, 1.7899998f, 1.8199998f, 1.8499998f, 1.8799998f, 1.9099997f,
                        1.9399997f, 1.9899997f}) {
            repeat(1, f);
        }
        repeat(6, 2.0199997f);
        repeat(9, 2.0299997f);
        for (float f : {2.0799997f, 2.0899997f, 2.1899996f, 2.2199996f, 2.5899994f, 2.7299995f, 2.7499995f,
                        2.8399994f}) {
            repeat(1, f);
        }
    }
    return table;
}

// Where a type's per-pair rotary factors come from; each takes the first
// head_dim / 2 entries of its table.
enum class factor_source {
    none,
    by_heads,    // the 32-entry table for exactly 32 query heads, else the 64-entry one
    first_of_48  // the 48-entry table
};

// What distinguishes the text types.
struct type_parameters {
    bool interleaved = true;       // rotary pairs (2i, 2i+1), else split halves
    factor_source factors = factor_source::none;  // the table the rotary factors come from
    double magnitude = 1.0;        // scales the rotary cos and sin
    bool scale_embedding = false;  // embedding rows times sqrt(hidden)
    int activation = SILU;
    int kv_bits = 8;               // cache code width
};

inline type_parameters parameters_of(int32_t type) {
    type_parameters p;
    switch (type) {
        case NETWORK_DECODER:
        case NETWORK_DECODER_ALT:
        case NETWORK_DECODER_WINDOWED:
            break;
        case NETWORK_DECODER_TIED_GELU:
            p.interleaved = false;
            p.scale_embedding = true;
            p.activation = GELU_ERF;
            break;
        case NETWORK_DECODER_HALF_ROPE:
            p.interleaved = false;
            break;
        case NETWORK_DECODER_ROPE_SCALED:
            p.interleaved = false;
            p.factors = factor_source::first_of_48;
            p.magnitude = static_cast<double>(1.1902381f);
            break;
        case NETWORK_DECODER_ROPE_FACTORS:
            p.factors = factor_source::by_heads;
            break;
        case NETWORK_DECODER_KV16:
            p.interleaved = false;
            p.kv_bits = 16;
            break;
        case NETWORK_DECODER_PARALLEL:
            p.interleaved = false;
            p.activation = GELU_TANH;
            break;
        case NETWORK_DECODER_LOCAL_GLOBAL:
            p.interleaved = false;
            p.scale_embedding = true;
            p.activation = GELU_TANH;
            break;
        default:
            break;
    }
    return p;
}

inline attention to_attention(const attention_desc_t &a, int64_t heads, int64_t kv_heads, double eps,
                              bool unit_offset) {
    attention r;
    r.heads = heads;
    r.kv_heads = kv_heads;
    r.head_dim = a.wq.rows / heads;
    r.wq = to_matrix(a.wq);
    r.wk = to_matrix(a.wk);
    r.wv = to_matrix(a.wv);
    r.wo = to_matrix(a.wo);
    r.q_norm = a.q_norm;
    r.k_norm = a.k_norm;
    r.norm_unit_offset = unit_offset;
    r.eps = eps;
    return r;
}

// The network run token by token or a prompt at a time, with its own
// history of keys and values per layer.
struct network_runner {
    int32_t type = 0;
    int64_t hidden = 0;
    double eps = 0;
    type_parameters params;
    matrix embedding, output;
    rope global_rope, local_rope;
    std::vector<decoder_block> blocks;
    std::vector<bool> global_layer;  // type 10: the layer uses global_rope and sees the whole context
    struct parallel_layer {
        vec norm_weight, norm_bias;
        attention attn;
        plain_mlp mlp;
    };
    std::vector<parallel_layer> parallel_blocks;
    vec final_norm, final_norm_bias;
    std::vector<kv_history> histories;
    int64_t position = 0;

    explicit network_runner(const network_desc_t &d) {
        type = d.type;
        hidden = d.hidden_size;
        eps = d.eps;
        params = parameters_of(d.type);
        embedding = to_matrix(d.embedding);
        output = to_matrix(d.output);
        final_norm = d.final_norm;
        final_norm_bias = d.final_norm_bias;

        const bool parallel = d.type == NETWORK_DECODER_PARALLEL;
        const int64_t head_dim =
            parallel ? d.parallel_blocks[0].attention.wq.rows / d.heads : d.blocks[0].attention.wq.rows / d.heads;
        global_rope.head_dim = head_dim;
        global_rope.rotary_dims = parallel ? d.rotary_dims : head_dim;
        global_rope.base = static_cast<double>(d.rope_base);
        global_rope.interleaved = params.interleaved;
        global_rope.magnitude = params.magnitude;
        if (params.factors != factor_source::none) {
            const int64_t length = params.factors == factor_source::first_of_48 ? 48 : d.heads == 32 ? 32 : 64;
            global_rope.factors = rope_factor_table(length);
            // A head of more pairs than the table holds has no reference (the
            // engine refuses it): its missing factors are NaN.
            global_rope.factors.resize(static_cast<size_t>(head_dim / 2), NAN);
        }
        local_rope = global_rope;
        local_rope.base = static_cast<double>(d.local_base);

        for (const parallel_block_desc_t &b : d.parallel_blocks) {
            parallel_layer layer;
            layer.norm_weight = b.norm_weight;
            layer.norm_bias = b.norm_bias;
            layer.attn = to_attention(b.attention, d.heads, d.heads, eps, false);
            layer.mlp.kind = GELU_TANH;
            layer.mlp.up = to_matrix(b.up);
            layer.mlp.down = to_matrix(b.down);
            parallel_blocks.push_back(layer);
        }
        const bool sandwich = d.type == NETWORK_DECODER_LOCAL_GLOBAL;
        for (size_t i = 0; i < d.blocks.size(); i++) {
            const block_desc_t &b = d.blocks[i];
            decoder_block block;
            block.dim = hidden;
            block.eps = eps;
            block.sandwich = sandwich;
            block.attention_norm = b.attention_norm;
            block.post_attention_norm = b.post_attention_norm;
            block.mlp_norm = b.mlp_norm;
            block.post_mlp_norm = b.post_mlp_norm;
            block.attn = to_attention(b.attention, d.heads, d.kv_heads, eps, sandwich);
            block.mlp.kind = params.activation;
            block.mlp.gate = to_matrix(b.gate);
            block.mlp.down = to_matrix(b.down);
            block.mlp.up = to_matrix(b.up);
            // Causal window: type 1 everywhere, type 10 on its local layers.
            bool global = true;
            if (d.type == NETWORK_DECODER_LOCAL_GLOBAL) global = (i + 1) % d.global_period == 0;
            if (d.type == NETWORK_DECODER_WINDOWED || !global) block.window = d.window;
            global_layer.push_back(global);
            blocks.push_back(block);
        }
        histories.resize(parallel ? d.parallel_blocks.size() : d.blocks.size());
    }

    // Forgets the cached keys and values; the next token runs at position 0.
    void reset() {
        for (kv_history &h : histories) h = {};
        position = 0;
    }

    // Runs `tokens` at the current position; returns the first `vocab`
    // logits of the last token.
    vec forward(const std::vector<int32_t> &tokens, int64_t vocab) {
        const int64_t n = static_cast<int64_t>(tokens.size());
        vec x(static_cast<size_t>(n * hidden));
        const double scale = params.scale_embedding ? std::sqrt(static_cast<double>(hidden)) : 1.0;
        for (int64_t j = 0; j < n; j++) {
            for (int64_t c = 0; c < hidden; c++) x[j * hidden + c] = embedding.w[tokens[j] * hidden + c] * scale;
        }
        if (type == NETWORK_DECODER_PARALLEL) {
            for (size_t i = 0; i < parallel_blocks.size(); i++) {
                const parallel_layer &layer = parallel_blocks[i];
                // Both branches read the same normed rows.
                const vec rows = layer_norm(x, n, hidden, 1, layer.norm_weight, layer.norm_bias, eps);
                const vec attended =
                    attention_causal(layer.attn, global_rope, histories[i], rows, n, position, 0, params.kv_bits);
                const vec mlp = plain_mlp_forward(layer.mlp, rows, n);
                for (size_t k = 0; k < x.size(); k++) x[k] += attended[k] + mlp[k];
            }
        } else {
            for (size_t i = 0; i < blocks.size(); i++) {
                const rope &r = global_layer[i] ? global_rope : local_rope;
                decoder_block_forward(blocks[i], r, histories[i], x, n, position, params.kv_bits);
            }
        }
        position += n;

        const vec last(x.end() - hidden, x.end());
        const vec normed = type == NETWORK_DECODER_PARALLEL
                               ? layer_norm(last, 1, hidden, 1, final_norm, final_norm_bias, eps)
                               : rms_norm(last, 1, hidden, final_norm, eps, type == NETWORK_DECODER_LOCAL_GLOBAL);
        vec logits = matmul(output, normed, 1);
        logits.resize(static_cast<size_t>(vocab));
        return logits;
    }
};

}  // namespace reference
