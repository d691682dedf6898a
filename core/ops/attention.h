// Attention that does not run over the key-value cache: the building blocks
// (scores, values, range mask, relative positions), the composite attention
// ops made of them, and fused block-wise attention.
//
// Layouts (float32, row-major; B batch, N queries, K keys, H heads, G
// key-value heads, D head dimension):
//   queries, output          [B][N][H][D]
//   keys, values (float)     [B][K][G][D]
//   scores, probabilities    [B][H][N][K]
//   key / value codes (u8)   [B][capacity][G][D], the first K positions used
//   key / value params       [B][capacity] pairs (slope, intercept), one pair
//                            per position for all G * D codes: a code c reads
//                            as (float)c * slope + intercept
//   ranges                   int32 (first, last) per query, inclusive
// Query head h reads key-value head h / (H / G).
#pragma once

#include <stdint.h>

#include "core/backend.h"

// Op OP_ATTENTION_SCORES: scores = (query . key) * (1 / sqrtf(D)).
struct attention_scores_args_t {
    buffer_t *output;  // scores [B][H][N][K]
    buffer_t *query;   // [B][N][H][D]
    buffer_t *keys;    // [B][K][G][D]
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
    int32_t output_offset;  // byte offsets
    int32_t query_offset;
    int32_t keys_offset;
};

// Op OP_ATTENTION_VALUES: output = sum over keys of probability * value.
struct attention_values_args_t {
    buffer_t *output;  // [B][N][H][D]
    buffer_t *probs;   // [B][H][N][K]
    buffer_t *values;  // [B][K][G][D]
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
    int32_t output_offset;  // byte offsets
    int32_t probs_offset;
    int32_t values_offset;
};

// Op OP_ATTENTION_SCORES_U8: as OP_ATTENTION_SCORES over uint8 key codes.
struct attention_scores_u8_args_t {
    buffer_t *output;      // scores [B][H][N][K]
    buffer_t *query;       // [B][N][H][D]
    buffer_t *key_codes;   // uint8 [B][capacity][G][D]
    buffer_t *key_params;  // [B][capacity] (slope, intercept)
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t capacity;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
};

// Op OP_ATTENTION_VALUES_U8: as OP_ATTENTION_VALUES over uint8 value codes.
struct attention_values_u8_args_t {
    buffer_t *output;        // [B][N][H][D]
    buffer_t *probs;         // [B][H][N][K]
    buffer_t *value_codes;   // uint8 [B][capacity][G][D]
    buffer_t *value_params;  // [B][capacity] (slope, intercept)
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t capacity;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
};

// Op OP_ATTENTION_MASK: row o * rows + r of `scores` gets -infinity outside
// the inclusive key range (first, last) of pair r; the same `rows` pairs
// serve every one of the `outer_count` blocks.
struct attention_mask_args_t {
    buffer_t *scores;  // [outer_count][rows][row_length]
    buffer_t *ranges;  // int32 [rows][2]
    int32_t outer_count;
    int32_t rows;
    int32_t row_length;
    int32_t scores_offset;  // byte offsets
    int32_t ranges_offset;
};

// Op OP_REL_POS_GATHER: output row i * k_size + j is a copy of table row
// clamp(i * a - j * c + (k_size - 1) * c, 0, table_rows - 1), with
// a = max(1, k_size / q_size) and c = max(1, q_size / k_size).
struct rel_pos_gather_args_t {
    buffer_t *output;  // [q_size * k_size][row_length] 4-byte words
    buffer_t *table;   // [table_rows][row_length]
    int32_t q_size;
    int32_t k_size;
    int32_t row_length;
    int32_t table_rows;
};

// Op OP_ADD_REL_POS_BIAS: scores[r][kh * key_width + kw] +=
// rel_h[r][kh] + rel_w[r][kw]. `rows` counts score rows (one per batch,
// head and query), not key positions.
struct rel_pos_bias_args_t {
    buffer_t *scores;  // [rows][key_height * key_width], added to in place
    buffer_t *rel_h;   // [rows][key_height]
    buffer_t *rel_w;   // [rows][key_width]
    int32_t rows;
    int32_t key_height;
    int32_t key_width;
};

// Ops OP_ATTENTION (composite) and OP_ATTENTION_FUSED (which ignores
// `quantize`). `quantize` nonzero runs the attention over uint8 copies of
// the keys and values.
struct attention_args_t {
    buffer_t *output;  // [B][N][H][D]
    buffer_t *query;   // [B][N][H][D]
    buffer_t *keys;    // [B][K][G][D]
    buffer_t *values;  // [B][K][G][D]
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
    int32_t quantize;
};

// Op OP_ATTENTION_REL_POS: attention whose scores get decomposed relative
// position terms; K = key_height * key_width. The CPU backend runs float
// keys (quantize 0) in fused blocks, so like OP_ATTENTION_FUSED it drops
// keys scoring far below a query's running maximum; the host composite
// keeps every key.
struct attention_rel_pos_args_t {
    buffer_t *output;
    buffer_t *query;
    buffer_t *keys;
    buffer_t *values;
    buffer_t *rel_h;  // [B * H * N][key_height]
    buffer_t *rel_w;  // [B * H * N][key_width]
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
    int32_t key_height;
    int32_t key_width;
    int32_t quantize;
};

// Op OP_ATTENTION_REL_POS_U8.
struct attention_rel_pos_u8_args_t {
    buffer_t *output;
    buffer_t *query;
    buffer_t *key_codes;
    buffer_t *key_params;
    buffer_t *value_codes;
    buffer_t *value_params;
    buffer_t *rel_h;
    buffer_t *rel_w;
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t capacity;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
    int32_t key_height;
    int32_t key_width;
};

// Op OP_ATTENTION_MASKED: each query sees only its key range.
struct attention_masked_args_t {
    buffer_t *output;
    buffer_t *query;
    buffer_t *keys;
    buffer_t *values;
    buffer_t *ranges;  // int32 [N][2]
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
    int32_t quantize;
};

// Op OP_ATTENTION_MASKED_U8.
struct attention_masked_u8_args_t {
    buffer_t *output;
    buffer_t *query;
    buffer_t *key_codes;
    buffer_t *key_params;
    buffer_t *value_codes;
    buffer_t *value_params;
    buffer_t *ranges;
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t capacity;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
};

// Op OP_ATTENTION_U8.
struct attention_u8_args_t {
    buffer_t *output;
    buffer_t *query;
    buffer_t *key_codes;
    buffer_t *key_params;
    buffer_t *value_codes;
    buffer_t *value_params;
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t capacity;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
};

// Score matrices above this many bytes make OP_ATTENTION run the fused op;
// on a backend with its own fused op (not a host-only context) it always
// does.
#define ATTENTION_FUSED_THRESHOLD 268435456LL
// Largest score matrix the other composites materialise.
#define ATTENTION_SCORES_MAX_BYTES 2147483647LL

// Budget of one score chunk of OP_ATTENTION_MASKED (128 MiB). A variable so
// that tests can lower it to exercise the chunking on small problems.
extern int64_t attention_masked_chunk_budget;

// The chunking of OP_ATTENTION_MASKED: *batch_chunk batches by *query_chunk
// queries of all heads per step, *score_bytes the chunk's score buffer.
// Status 1 when one query of all heads (H * K * 4 bytes) exceeds
// 2147483647 bytes or when no chunk of at least one query fits the budget.
kr_status_t attention_masked_chunks(int64_t batch_size, int64_t n, int64_t num_heads, int64_t num_keys,
                                    int64_t budget, int64_t *batch_chunk, int64_t *query_chunk,
                                    int64_t *score_bytes);

// ---- Fused attention ---------------------------------------------------------

#define FUSED_BLOCK 256                    // queries and keys per block
#define FUSED_SCORE_BLOCK_BYTES 262144     // FUSED_BLOCK * FUSED_BLOCK floats
#define FUSED_MAX_RAISE 0x1.0a2b24p+1f     // ln 8, added to a block's maximum
#define FUSED_CUTOFF (-20.0f)              // scores further below the maximum count as 0

// The relative-position terms of one block step: query q0 + i adds
// rel_h[i * key_height + ky] + rel_w[i * key_width + kx] to its score of key
// ky * key_width + kx. Null for plain attention.
struct attention_rel_pos_rows_t {
    const float *rel_h;  // the row of query q0
    const float *rel_w;  // the row of query q0
    int32_t key_height;
    int32_t key_width;
};

// Adds the terms of query i to its scores of keys k0 .. k0 + k - 1, each as
// (rel_h + rel_w) + score like OP_ADD_REL_POS_BIAS. Runs over the keys one
// key row (ky) at a time so the inner loop is a plain vector add.
static inline void attention_add_rel_pos(float *scores, const attention_rel_pos_rows_t *rel, int32_t i, int32_t k0,
                                         int32_t k) {
    if (k <= 0) return;  // also no key grid to index
    const float *rel_h = rel->rel_h + static_cast<int64_t>(i) * rel->key_height;
    const float *rel_w = rel->rel_w + static_cast<int64_t>(i) * rel->key_width;
    int32_t ky = k0 / rel->key_width;
    int32_t kx = k0 % rel->key_width;
    for (int32_t j = 0; j < k; ky++, kx = 0) {
        const int32_t run = rel->key_width - kx < k - j ? rel->key_width - kx : k - j;
        const float h = rel_h[ky];
        for (int32_t t = 0; t < run; t++) scores[j + t] = (h + rel_w[kx + t]) + scores[j + t];
        j += run;
    }
}

// One block step of fused attention for q queries (q0 ..) by k keys (k0 ..)
// of one batch, head `head` and key-value head `kv_head`. `query`, `keys`,
// `values` and `output` point at the batch's first row ([N][H][D] and
// [K][G][D]); the output rows of the q queries are the accumulators.
// `scores` is a 256 x 256 block (row stride 256); `running_max` and
// `running_sum` hold the q queries' running maxima and sums. `rel_pos`
// (null for plain attention) adds relative-position terms to the scaled
// scores before the softmax.
void attention_block_update(const float *query, const float *keys, const float *values, float *output,
                            float *scores, float *running_max, float scale, float *running_sum, int32_t q,
                            int32_t k, int32_t q0, int32_t k0, int32_t num_heads, int32_t num_kv_heads,
                            int32_t head, int32_t kv_head, int32_t head_dimension,
                            const attention_rel_pos_rows_t *rel_pos);

// The rows one block step works on: query q0 + i at query + i * query_stride
// (output likewise), key and value k0 + j at keys / values + j * key_stride.
struct attention_block_rows_t {
    const float *query;
    const float *keys;
    const float *values;
    float *output;
    int64_t query_stride;  // num_heads * head_dimension
    int64_t key_stride;    // num_kv_heads * head_dimension
};

static inline attention_block_rows_t attention_block_rows(const float *query, const float *keys, const float *values,
                                                          float *output, int32_t q0, int32_t k0, int32_t num_heads,
                                                          int32_t num_kv_heads, int32_t head, int32_t kv_head,
                                                          int32_t head_dimension) {
    const int64_t D = head_dimension;
    const int64_t query_stride = static_cast<int64_t>(num_heads) * D;
    const int64_t key_stride = static_cast<int64_t>(num_kv_heads) * D;
    return {query + q0 * query_stride + head * D, keys + k0 * key_stride + kv_head * D,
            values + k0 * key_stride + kv_head * D, output + q0 * query_stride + head * D, query_stride, key_stride};
}

// Phase two of a block step: from the scores of query i (row i of `scores`)
// the new running maximum, the rescaling of the output row and running sum,
// and the probabilities written over the scores. Shared by every block
// kernel so that their results differ only in how the sums are formed.
void attention_block_softmax(float *scores, float *running_max, float *running_sum, float *output_row,
                             int32_t k, int32_t head_dimension);
