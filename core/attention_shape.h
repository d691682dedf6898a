// Shape of one attention problem in 64-bit sizes, and the element offsets
// of its rows in the layouts of core/ops_attention.h.
#pragma once

#include <stdint.h>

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
