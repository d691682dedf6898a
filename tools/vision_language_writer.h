// Writer of vision-language network sections (type 17), for test fixtures.
//
// The text side is a network_desc_t (tools/network_writer.h) of type 17:
// its blocks carry Q/K norms and the output is tied to the embedding. The
// vision encoder comes as bytes already in file order (the test tree's
// reference encoder writes them), so this header needs nothing from tests.
//
//   vision_language_desc_t d;
//   d.text = make_vision_language_text(shape);
//   d.vision_bytes = ...;  // patch embedding, position table, blocks, mergers
//   model_bytes_t section = write_vision_language_section(d);
#pragma once

#include <stdint.h>

#include "tools/model_writer.h"
#include "tools/network_writer.h"

struct vision_language_desc_t {
    network_desc_t text;  // type 17; blocks with Q/K norms
    // Image normalisation: means, deviations, the int32 whose bit 0 is the switch.
    float mean[3] = {0.5f, 0.5f, 0.5f};
    float std[3] = {0.5f, 0.5f, 0.5f};
    int32_t normalize = 1;
    // Resize parameters as stored (the reader replaces the maximum).
    int32_t max_pixels = 12845056;
    int32_t min_pixels = 16;
    int32_t resize_patch = 2;
    int32_t resize_merge = 2;
    // The seven vision values.
    int32_t vision_dim = 16;
    int32_t depth = 18;
    int32_t vision_heads = 2;
    int32_t position_count = 16;
    int32_t patch = 2;
    int32_t merge = 2;
    float vision_rope_base = 100.0f;
    model_bytes_t vision_bytes;  // the encoder, in file order
};

// A random text side of type 17 with per-head Q/K norms (make_network
// writes type 17 without them). The output is the embedding (tied).
inline network_desc_t make_vision_language_text(network_shape_t shape) {
    shape.type = NETWORK_VISION_LANGUAGE;
    network_desc_t d = make_network(shape);
    weight_generator_t generator(shape.seed + 1000);
    for (block_desc_t &b : d.blocks) {
        b.attention.k_norm = random_norm(shape.head_dim, false, generator);
        b.attention.q_norm = random_norm(shape.head_dim, false, generator);
    }
    return d;
}

inline model_bytes_t write_vision_language_section(const vision_language_desc_t &d) {
    const network_desc_t &t = d.text;
    model_bytes_t out;
    network_put_header(out, t);

    for (float m : d.mean) put_f32(out, m);
    for (float s : d.std) put_f32(out, s);
    put_i32(out, d.normalize);
    for (int32_t v : {d.max_pixels, d.min_pixels, d.resize_patch, d.resize_merge}) put_i32(out, v);
    for (int32_t v : {d.vision_dim, d.depth, d.vision_heads, d.position_count, d.patch, d.merge}) put_i32(out, v);
    put_f32(out, d.vision_rope_base);

    network_put_weight(out, t.embedding);
    put_bytes(out, d.vision_bytes);
    for (const block_desc_t &b : t.blocks) network_put_block(out, b);
    network_put_vector(out, t.final_norm);
    return out;
}
