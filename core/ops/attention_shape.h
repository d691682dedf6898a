// Shape of one attention problem in 64-bit sizes, and the element offsets
// of its rows in the layouts of core/ops/attention.h.
#pragma once

#include <stdint.h>

#include "core/byte_count.h"

struct attention_shape_t {
    int64_t B;      // batches
    int64_t N;      // queries per batch
    int64_t K;      // keys per batch
    int64_t H;      // query heads
    int64_t G;      // key-value heads
    int64_t D;      // head dimension
    int64_t group;  // H / G: query heads per key-value head
};

// False for sizes no layout can have: negative counts, no key-value head,
// a head count that is not a multiple of the key-value head count, or a
// head dimension below 1 (the scale 1 / sqrt(D) needs D >= 1).
static inline bool attention_shape_make(int32_t batch_size, int32_t n, int32_t num_keys, int32_t num_heads,
                                        int32_t num_kv_heads, int32_t head_dimension, attention_shape_t *shape) {
    if (batch_size < 0 || n < 0 || num_keys < 0 || num_heads < 1 || num_kv_heads < 1 || head_dimension < 1 ||
        num_heads % num_kv_heads != 0) {
        return false;
    }
    *shape = {batch_size, n, num_keys, num_heads, num_kv_heads, head_dimension, num_heads / num_kv_heads};
    return true;
}

// Query and output row (b, i, h): [B][N][H][D].
static inline int64_t attention_query_row(const attention_shape_t *s, int64_t b, int64_t i, int64_t h) {
    return ((b * s->N + i) * s->H + h) * s->D;
}
// Key and value row (b, k, g): [B][K][G][D].
static inline int64_t attention_key_row(const attention_shape_t *s, int64_t b, int64_t k, int64_t g) {
    return ((b * s->K + k) * s->G + g) * s->D;
}
// Score row (b, h, i): [B][H][N][K].
static inline int64_t attention_score_row(const attention_shape_t *s, int64_t b, int64_t h, int64_t i) {
    return ((b * s->H + h) * s->N + i) * s->K;
}

// Byte counts of the three float layouts (op_range_bytes: -1 past 32 bits).
static inline int64_t attention_query_bytes(const attention_shape_t *s) {
    return op_range_bytes({s->B, s->N, s->H, s->D, 4});
}
static inline int64_t attention_key_bytes(const attention_shape_t *s) {
    return op_range_bytes({s->B, s->K, s->G, s->D, 4});
}
static inline int64_t attention_score_bytes(const attention_shape_t *s) {
    return op_range_bytes({s->B, s->H, s->N, s->K, 4});
}

// Byte counts of the buffers of the score and value blocks, shared by the
// host and CPU implementations: the output (the scores of a score op, the
// query layout for a value op), the float input (the query of a score op,
// the scores of a value op), float keys or values, and uint8 codes and
// parameters of the first K of `capacity` positions per batch. Nothing is
// read when nothing is written: the inputs then count 0 bytes.
struct attention_block_bytes_t {
    int64_t output, input, keys, codes, params;
};

static inline attention_block_bytes_t attention_block_bytes(const attention_shape_t *s, bool scores_out,
                                                            int64_t capacity) {
    const int64_t scores = attention_score_bytes(s);
    const int64_t queries = attention_query_bytes(s);
    const int64_t output = scores_out ? scores : queries;
    if (output == 0) return {0, 0, 0, 0, 0};
    // The last batch's cache rows end at its K-th key.
    const int64_t cache_rows = s->B > 0 && s->K > 0 ? (s->B - 1) * capacity + s->K : 0;
    return {output, scores_out ? queries : scores, attention_key_bytes(s), op_range_bytes({cache_rows, s->G, s->D}),
            op_range_bytes({cache_rows, 8})};
}
