// The multi-head attention layer and the transformer block around it.
//
// attention_forward is causal attention over the layer's key-value cache:
// project, optional per-head RMS norms on queries and keys, rotary
// embedding, append the new keys and values to the cache, attend, project
// back. attention_forward_masked attends without a cache over explicit key
// ranges within each sequence (bidirectional paths).
//
// decoder_block_forward computes, in place on the residual stream x:
//   h  = x + [post-norm](attention(norm(x)))
//   x' = h + [post-norm](mlp(norm(h)))
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"
#include "model/layers.h"

struct weight_matrix_t;
struct kv_cache_t;

struct attention_t {
    device_context_t *context;
    int32_t max_positions;  // passed by the network reader; not read by the forwards
    int32_t num_heads;      // H, a multiple of num_kv_heads
    int32_t num_kv_heads;   // K; query head h reads key-value head h / (H / K)
    int32_t head_dim;       // D = wq->rows / H, even
    weight_matrix_t *wk;    // [K * D][dim]
    weight_matrix_t *wq;    // [H * D][dim]
    weight_matrix_t *wv;    // [K * D][dim]
    weight_matrix_t *wo;    // [dim][H * D]
    rms_norm_t *q_norm;     // over one head (D features), or null
    rms_norm_t *k_norm;     // present exactly when q_norm is
};

struct decoder_block_t {
    device_context_t *context;
    int32_t dim;                       // block width (the network's hidden size)
    int32_t window;                    // half width of the masked path's key range
    uint8_t bidirectional;             // 1: masked path; 0: causal path over the cache
    rms_norm_t *attention_norm;        // before the attention
    attention_t *attention;
    rms_norm_t *post_attention_norm;   // on the attention output, or null
    rms_norm_t *mlp_norm;              // before the MLP
    gated_mlp_t *mlp;
    rms_norm_t *post_mlp_norm;         // on the MLP output; present exactly when post_attention_norm is
};

// Reads wk, wq, [k_norm, q_norm], wv, wo (file order: keys before queries).
// head_dim comes from wq. The shapes are checked before use (210 / 3): all
// three input projections read the same width dim, wq has H * D rows with D
// even and >= 2, wk and wv have K * D rows, wo maps H * D back to dim.
// The Q/K norms are read with `eps` and `unit_offset`.
kr_status_t read_attention(FILE *file, device_context_t *context, int32_t max_positions, int32_t num_heads,
                           int32_t num_kv_heads, bool qk_norm, float eps, bool unit_offset, attention_t **out);

// Causal attention of n new tokens at positions position .. position + n - 1
// over everything the cache holds: writes n rows of dim values to `output`
// (from byte 0; it may be the input buffer). Grows the cache as needed. A
// step that would let later rows overwrite ring slots earlier queries still
// read (a sliding-window cache), or whose working buffers would pass
// INT32_MAX bytes, is run in pieces, so every query sees exactly the
// positions max(0, p + 1 - capacity) .. p. The rope table must cover
// position + n.
kr_status_t attention_forward(attention_t *attention, rope_t *rope, kv_cache_t *cache, buffer_t *output,
                              buffer_t *input, int32_t n, int32_t position);

// Attention of batch x seq_len rows without a cache: row i of each sequence
// attends to the keys ranges[i].first .. ranges[i].last (inclusive) of its
// own sequence. `ranges` holds seq_len int32 pairs on the device, shared by
// all sequences. Positions start at 0 in every sequence. Output from byte 0;
// it may be the input buffer.
kr_status_t attention_forward_masked(attention_t *attention, rope_t *rope, buffer_t *output,
                                     buffer_t *input, buffer_t *ranges, int32_t batch, int32_t seq_len);

// Destroys wo, wv, q_norm, k_norm, wq, wk (those present), then the record.
// Null is ignored.
void destroy_attention(attention_t *attention);

// Reads attention_norm, the attention layer, [post_attention_norm],
// mlp_norm, the gated MLP, [post_mlp_norm] (the bracketed norms only with
// `sandwich`). attention_norm, mlp_norm and the Q/K norms take the unit
// offset when `sandwich` is set; the post norms always do. Every matrix's
// input width must be dim, and the attention and the MLP must map back to
// dim (210 / 3).
kr_status_t read_decoder_block(FILE *file, device_context_t *context, int32_t dim, int32_t max_positions,
                               int32_t window, int32_t num_heads, float eps, int32_t num_kv_heads, bool qk_norm,
                               bool sandwich, bool bidirectional, int32_t activation, decoder_block_t **out);

// Runs the block in place on n rows of dim values of x (from byte 0), at
// positions position .. position + n - 1. `cache` is null on the
// bidirectional path (which ignores `position`).
kr_status_t decoder_block_forward(decoder_block_t *block, rope_t *rope, kv_cache_t *cache, buffer_t *x,
                                  int32_t n, int32_t position);

// Destroys post_mlp_norm, the MLP, mlp_norm, post_attention_norm, the
// attention layer, attention_norm, then the record. Null is ignored.
void destroy_decoder_block(decoder_block_t *block);
