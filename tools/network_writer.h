// Writer of network sections for the text network types, from a plain
// description with its weights (random or given).
//
// A network_desc_t holds every value of a section: the header fields, the
// extras of its type and every weight as the engine will see it (for a
// quantised matrix: the dequantised values of the stored codes). The writer
// emits whatever the description says, in file order, so a test can break
// one rule at a time (a wrong shape, a NaN epsilon, a huge context) and a
// reference can compute from the same description without the engine's
// readers.
//
//   network_shape_t shape;            // type, sizes, storage of the matrices
//   network_desc_t desc = make_network(shape);
//   model_bytes_t bytes = write_network_section(desc);
//   model_bytes_t file = assemble_model_file(header, tokenizer_section, bytes);
#pragma once

#include <math.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "model/network.h"
#include "model/weights.h"
#include "tests/support/weight_blocks.h"
#include "tools/model_writer.h"
#include "tools/weight_quantiser.h"

// ---- Per-type facts the writer and references share ------------------------------

// The output matrix re-reads the embedding's bytes (absent from the section).
inline bool network_type_ties_output(int32_t type) {
    return type == NETWORK_DECODER_TIED_GELU || type == NETWORK_DECODER_KV16 ||
           type == NETWORK_DECODER_LOCAL_GLOBAL || type == NETWORK_VISION_LANGUAGE;
}
// Blocks carry Q/K norms and post norms (the pre norms and Q/K norms then
// multiply by 1 + w).
inline bool network_type_has_sandwich_norms(int32_t type) {
    return type == NETWORK_DECODER_LOCAL_GLOBAL || type == NETWORK_EMBEDDING;
}

// ---- Description ----------------------------------------------------------------------

// One weight matrix: values [rows][cols] as the engine sees them, and the
// stored form.
struct weight_desc_t {
    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<double> values;  // [rows][cols]; for quantised tags the dequantised codes
    int32_t tag = WEIGHT_TAG_F32;
    std::string name = "w";       // written for the named tags
    quantised_matrix_t stored;    // tags -665 and -664: codes, scale words, permutation
};

struct attention_desc_t {
    weight_desc_t wk, wq, wv, wo;
    std::vector<double> k_norm, q_norm;  // stored norm weights over one head; empty without Q/K norms
};

// A gated MLP: down(act(gate x) * up x).
struct expert_desc_t {
    weight_desc_t gate, down, up;
};

// A decoder block (all text types but 3). Type 2 replaces the MLP by a
// router and experts.
struct block_desc_t {
    std::vector<double> attention_norm;
    attention_desc_t attention;
    std::vector<double> post_attention_norm;  // empty without sandwich norms
    std::vector<double> mlp_norm;
    weight_desc_t gate, down, up;
    std::vector<double> post_mlp_norm;  // empty without sandwich norms
    weight_desc_t router;               // type 2: [experts][hidden]
    std::vector<expert_desc_t> experts;  // type 2
};

// A type-3 block.
struct parallel_block_desc_t {
    std::vector<double> norm_weight, norm_bias;
    attention_desc_t attention;
    weight_desc_t up, down;
};

struct network_desc_t {
    // Header.
    int32_t type = NETWORK_DECODER;
    std::string name = "fixture";
    int32_t hidden_size = 0;
    int32_t layer_count = 0;
    float eps = 1e-5f;
    int32_t context_length = 0;
    int32_t heads = 0;
    int32_t kv_heads = 0;
    float rope_base = 10000.0f;
    // Extras of types 1 (window), 3 (rotary_dims), 10 and 11 (local_base,
    // window, global_period, unused).
    int32_t window = 0;
    int32_t rotary_dims = 0;
    float local_base = 10000.0f;
    int32_t global_period = 1;
    int32_t unused = 0;
    // Type 2: experts per block and experts chosen per token.
    int32_t expert_count = 0;
    int32_t top_k = 0;
    // Body.
    weight_desc_t embedding;  // host matrix [rows >= vocabulary][hidden]
    std::vector<block_desc_t> blocks;
    std::vector<parallel_block_desc_t> parallel_blocks;
    std::vector<double> final_norm, final_norm_bias;  // bias: type 3 only
    weight_desc_t output;  // a copy of the embedding when the type ties the output (not written); not type 11
    // Type 11: the pooled row goes through first_projection [any][hidden],
    // then second_projection [hidden][first's rows].
    weight_desc_t first_projection, second_projection;
};

// Sizes and storage of a random network.
struct network_shape_t {
    int32_t type = NETWORK_DECODER;
    int32_t hidden = 32;
    int32_t layers = 2;
    int32_t heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 8;
    int32_t intermediate = 48;
    int32_t vocab_rows = 48;  // embedding and output rows
    int32_t context_length = 64;
    float eps = 1e-5f;
    float rope_base = 100.0f;
    int32_t window = 4;         // types 1, 10 and 11
    int32_t rotary_dims = 4;    // type 3
    float local_base = 50.0f;   // types 10 and 11
    int32_t global_period = 2;  // types 10 and 11
    int32_t projection = 40;    // type 11: rows of the first projection
    int32_t experts = 4;        // type 2
    int32_t top_k = 2;          // type 2
    int32_t matrix_tag = WEIGHT_TAG_F32;  // storage of every matrix: 0, -666, -665 or -664
    int32_t bits = 8;                     // code width of -665; -664 draws widths from 2..8
    uint32_t seed = 1;
};

// ---- Random weights ---------------------------------------------------------------------

struct weight_generator_t {
    std::mt19937 random;
    explicit weight_generator_t(uint32_t seed) : random(seed) {}
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    }
    std::vector<double> vector(int64_t n, double low, double high) {
        std::vector<double> v(static_cast<size_t>(n));
        for (double &x : v) x = static_cast<float>(uniform(low, high));  // float32-exact
        return v;
    }
};

// Stores `values` under `tag`: float32 tags keep them; quantised tags replace
// them by the dequantised codes (16 x 8 blocks; rows a multiple of 16, cols
// of 8). -664 draws a width per block column and a random permutation.
inline void store_weight(weight_desc_t &w, int32_t tag, int bits, weight_generator_t &generator) {
    w.tag = tag;
    if (tag != WEIGHT_TAG_QUANT && tag != WEIGHT_TAG_QUANT_MIXED) return;
    std::vector<float> dense(w.values.begin(), w.values.end());
    const float_matrix_view_t view = {dense.data(), w.rows, w.cols, {}};
    if (tag == WEIGHT_TAG_QUANT) {
        w.stored = quantise_uniform(view, bits).matrix;
    } else {
        std::vector<int64_t> order(static_cast<size_t>(w.cols));
        for (int64_t j = 0; j < w.cols; j++) order[j] = j;
        std::shuffle(order.begin(), order.end(), generator.random);
        std::vector<int> widths(static_cast<size_t>(w.cols / 8));
        for (int &width : widths) width = 2 + static_cast<int>(generator.random() % 7);
        w.stored = quantise_with_widths(view, order, widths).matrix;
    }
    w.values = dequantise_stored_matrix(w.stored);
}

inline weight_desc_t random_weight(int32_t rows, int32_t cols, double scale, int32_t tag, int bits,
                                   weight_generator_t &generator) {
    weight_desc_t w;
    w.rows = rows;
    w.cols = cols;
    w.values = generator.vector(static_cast<int64_t>(rows) * cols, -scale, scale);
    store_weight(w, tag, bits, generator);
    return w;
}

// Norm weights: around 1, or around 0 for norms that multiply by 1 + w.
inline std::vector<double> random_norm(int64_t n, bool unit_offset, weight_generator_t &generator) {
    return unit_offset ? generator.vector(n, -0.3, 0.3) : generator.vector(n, 0.7, 1.3);
}

inline attention_desc_t random_attention(const network_shape_t &s, int32_t kv_heads, bool qk_norms,
                                         weight_generator_t &generator) {
    attention_desc_t a;
    const double in_scale = 1.0 / sqrt(static_cast<double>(s.hidden));
    const int32_t q_width = s.heads * s.head_dim, kv_width = kv_heads * s.head_dim;
    a.wk = random_weight(kv_width, s.hidden, 2.0 * in_scale, s.matrix_tag, s.bits, generator);
    a.wq = random_weight(q_width, s.hidden, 2.0 * in_scale, s.matrix_tag, s.bits, generator);
    if (qk_norms) {
        a.k_norm = random_norm(s.head_dim, true, generator);
        a.q_norm = random_norm(s.head_dim, true, generator);
    }
    a.wv = random_weight(kv_width, s.hidden, in_scale, s.matrix_tag, s.bits, generator);
    a.wo = random_weight(s.hidden, q_width, 1.0 / sqrt(static_cast<double>(q_width)), s.matrix_tag, s.bits,
                         generator);
    return a;
}

// A random network of the shape's type. Matrices use the shape's tag (the
// embedding falls back to -665 for -664, which host matrices cannot use).
inline network_desc_t make_network(const network_shape_t &s) {
    weight_generator_t generator(s.seed);
    network_desc_t d;
    d.type = s.type;
    d.hidden_size = s.hidden;
    d.layer_count = s.layers;
    d.eps = s.eps;
    d.context_length = s.context_length;
    d.heads = s.heads;
    d.kv_heads = s.kv_heads;
    d.rope_base = s.rope_base;
    d.window = s.window;
    d.rotary_dims = s.rotary_dims;
    d.local_base = s.local_base;
    d.global_period = s.global_period;
    if (s.type == NETWORK_DECODER_MOE) {
        d.expert_count = s.experts;
        d.top_k = s.top_k;
    }

    const int32_t embedding_tag = s.matrix_tag == WEIGHT_TAG_QUANT_MIXED ? WEIGHT_TAG_QUANT : s.matrix_tag;
    d.embedding = random_weight(s.vocab_rows, s.hidden, 1.0, embedding_tag, s.bits, generator);
    d.embedding.name = "embedding";

    const double hidden_scale = 1.0 / sqrt(static_cast<double>(s.hidden));
    const double inner_scale = 1.0 / sqrt(static_cast<double>(s.intermediate));
    if (s.type == NETWORK_DECODER_PARALLEL) {
        for (int32_t i = 0; i < s.layers; i++) {
            parallel_block_desc_t b;
            b.norm_weight = random_norm(s.hidden, false, generator);
            b.norm_bias = generator.vector(s.hidden, -0.2, 0.2);
            b.attention = random_attention(s, s.heads, false, generator);
            b.up = random_weight(s.intermediate, s.hidden, 2.0 * hidden_scale, s.matrix_tag, s.bits, generator);
            b.down = random_weight(s.hidden, s.intermediate, inner_scale, s.matrix_tag, s.bits, generator);
            d.parallel_blocks.push_back(std::move(b));
        }
        d.final_norm = random_norm(s.hidden, false, generator);
        d.final_norm_bias = generator.vector(s.hidden, -0.2, 0.2);
    } else {
        const bool sandwich = network_type_has_sandwich_norms(s.type);
        for (int32_t i = 0; i < s.layers; i++) {
            block_desc_t b;
            b.attention_norm = random_norm(s.hidden, sandwich, generator);
            b.attention = random_attention(s, s.kv_heads, sandwich, generator);
            if (sandwich) b.post_attention_norm = random_norm(s.hidden, true, generator);
            b.mlp_norm = random_norm(s.hidden, sandwich, generator);
            if (s.type == NETWORK_DECODER_MOE) {
                // Router rows far apart, so no two experts tie on a token; a
                // router shorter than a 16-row block stays float32.
                const int32_t router_tag = s.experts % 16 == 0 ? s.matrix_tag : WEIGHT_TAG_F32;
                b.router = random_weight(s.experts, s.hidden, 4.0 * hidden_scale, router_tag, s.bits, generator);
                for (int32_t e = 0; e < s.experts; e++) {
                    expert_desc_t expert;
                    expert.gate = random_weight(s.intermediate, s.hidden, 2.0 * hidden_scale, s.matrix_tag, s.bits,
                                                generator);
                    expert.down = random_weight(s.hidden, s.intermediate, inner_scale, s.matrix_tag, s.bits, generator);
                    expert.up = random_weight(s.intermediate, s.hidden, 2.0 * hidden_scale, s.matrix_tag, s.bits,
                                              generator);
                    b.experts.push_back(std::move(expert));
                }
                d.blocks.push_back(std::move(b));
                continue;
            }
            b.gate = random_weight(s.intermediate, s.hidden, 2.0 * hidden_scale, s.matrix_tag, s.bits, generator);
            b.down = random_weight(s.hidden, s.intermediate, inner_scale, s.matrix_tag, s.bits, generator);
            b.up = random_weight(s.intermediate, s.hidden, 2.0 * hidden_scale, s.matrix_tag, s.bits, generator);
            if (sandwich) b.post_mlp_norm = random_norm(s.hidden, true, generator);
            d.blocks.push_back(std::move(b));
        }
        d.final_norm = random_norm(s.hidden, network_type_has_sandwich_norms(s.type), generator);
    }
    if (s.type == NETWORK_EMBEDDING) {
        d.first_projection = random_weight(s.projection, s.hidden, 2.0 * hidden_scale, s.matrix_tag, s.bits, generator);
        d.first_projection.name = "first_projection";
        d.second_projection = random_weight(s.hidden, s.projection, 1.0 / sqrt(static_cast<double>(s.projection)),
                                            s.matrix_tag, s.bits, generator);
        d.second_projection.name = "second_projection";
    } else if (network_type_ties_output(s.type)) {
        d.output = d.embedding;  // what the engine reads back from the embedding's bytes
    } else {
        d.output = random_weight(s.vocab_rows, s.hidden, 2.0 * hidden_scale, s.matrix_tag, s.bits, generator);
        d.output.name = "output";
    }
    return d;
}

// ---- Section bytes ------------------------------------------------------------------------

// Any weight by its tag, through the model writer's matrix builders.
inline void network_put_weight(model_bytes_t &out, const weight_desc_t &w) {
    switch (w.tag) {
        case WEIGHT_TAG_QUANT:
            put_matrix(out, writer_quant_matrix(w.name, w.stored));
            return;
        case WEIGHT_TAG_QUANT_MIXED:
            put_matrix(out, writer_quant_mixed_matrix(w.name, w.stored));
            return;
        default: {
            const std::vector<float> values(w.values.begin(), w.values.end());
            put_matrix(out, w.tag == WEIGHT_TAG_NAMED_F32 ? writer_named_f32_matrix(w.name, w.rows, w.cols, values)
                                                          : writer_f32_matrix(w.rows, w.cols, values));
            return;
        }
    }
}

// A stored vector: a float32 host matrix of one row.
inline void network_put_vector(model_bytes_t &out, const std::vector<double> &v) {
    put_matrix(out, writer_f32_matrix(1, static_cast<int64_t>(v.size()), std::vector<float>(v.begin(), v.end())));
}

inline void network_put_attention(model_bytes_t &out, const attention_desc_t &a) {
    network_put_weight(out, a.wk);
    network_put_weight(out, a.wq);
    if (!a.q_norm.empty()) {
        network_put_vector(out, a.k_norm);
        network_put_vector(out, a.q_norm);
    }
    network_put_weight(out, a.wv);
    network_put_weight(out, a.wo);
}

// A gated MLP in its file order: gate, down, up.
inline void network_put_expert(model_bytes_t &out, const expert_desc_t &e) {
    network_put_weight(out, e.gate);
    network_put_weight(out, e.down);
    network_put_weight(out, e.up);
}

// The ten header fields of a section.
inline void network_put_header(model_bytes_t &out, const network_desc_t &d) {
    put_i32(out, d.type);
    put_text(out, d.name);
    put_i32(out, d.hidden_size);
    put_i32(out, d.layer_count);
    put_f32(out, d.eps);
    put_i32(out, d.context_length);
    put_i32(out, d.heads);
    put_i32(out, d.kv_heads);
    put_f32(out, d.rope_base);
}

// A decoder block with a gated MLP, in file order.
inline void network_put_block(model_bytes_t &out, const block_desc_t &b) {
    network_put_vector(out, b.attention_norm);
    network_put_attention(out, b.attention);
    if (!b.post_attention_norm.empty()) network_put_vector(out, b.post_attention_norm);
    network_put_vector(out, b.mlp_norm);
    network_put_weight(out, b.gate);
    network_put_weight(out, b.down);
    network_put_weight(out, b.up);
    if (!b.post_mlp_norm.empty()) network_put_vector(out, b.post_mlp_norm);
}

inline model_bytes_t write_network_section(const network_desc_t &d) {
    model_bytes_t out;
    network_put_header(out, d);

    switch (d.type) {
        case NETWORK_DECODER_WINDOWED:
            put_i32(out, d.window);
            break;
        case NETWORK_DECODER_PARALLEL:
            put_i32(out, d.rotary_dims);
            break;
        case NETWORK_DECODER_LOCAL_GLOBAL:
        case NETWORK_EMBEDDING:
            put_f32(out, d.local_base);
            put_i32(out, d.window);
            put_i32(out, d.global_period);
            put_i32(out, d.unused);
            break;
        case NETWORK_DECODER_MOE:
            put_i32(out, d.expert_count);
            put_i32(out, d.top_k);
            break;
        default:
            break;
    }
    network_put_weight(out, d.embedding);
    for (const parallel_block_desc_t &b : d.parallel_blocks) {
        network_put_vector(out, b.norm_weight);
        network_put_vector(out, b.norm_bias);
        network_put_attention(out, b.attention);
        network_put_weight(out, b.up);
        network_put_weight(out, b.down);
    }
    for (const block_desc_t &b : d.blocks) {
        if (d.type != NETWORK_DECODER_MOE) {
            network_put_block(out, b);
            continue;
        }
        network_put_vector(out, b.attention_norm);
        network_put_attention(out, b.attention);
        network_put_vector(out, b.mlp_norm);
        network_put_weight(out, b.router);
        for (const expert_desc_t &e : b.experts) network_put_expert(out, e);
    }
    network_put_vector(out, d.final_norm);
    if (d.type == NETWORK_DECODER_PARALLEL) network_put_vector(out, d.final_norm_bias);
    if (d.type == NETWORK_EMBEDDING) {
        network_put_weight(out, d.first_projection);
        network_put_weight(out, d.second_projection);
    } else if (!network_type_ties_output(d.type)) {
        network_put_weight(out, d.output);
    }
    return out;
}
