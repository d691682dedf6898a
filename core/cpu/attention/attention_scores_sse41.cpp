// SSE4.1 members of the attention score kernels. Float keys: blocks of 4
// queries by 2 keys, eight four-lane sums (multiply, then add) over the
// whole vectors of the head dimension, each reduced as (x0 + x1) + (x2 + x3)
// before the remaining components are added one at a time. Every pair gets
// the same arithmetic whichever block it falls in. The block loops are
// unrolled by pragma so that the accumulators stay in registers.
#include <smmintrin.h>
#include <string.h>

#include "core/cpu/attention/attention_kernels.h"

namespace {

inline float reduce4(__m128 v) {
    v = _mm_hadd_ps(v, v);
    v = _mm_hadd_ps(v, v);
    return _mm_cvtss_f32(v);
}

inline float finish_pair(__m128 lanes, const float *q, const float *key, int32_t vector_end, int32_t d) {
    float sum = reduce4(lanes);
    for (int32_t m = vector_end; m < d; m++) sum = sum + q[m] * key[m];
    return sum;
}

// Scores of queries [i0, i0 + ROWS) against keys [k0, k0 + KEYS).
template <int ROWS, int KEYS>
inline void score_block(const attention_scores_item_t *item, int64_t i0, int64_t k0) {
    const int32_t d = item->head_dimension;
    const int32_t vector_end = d / 4 * 4;
    const float *q[ROWS];
    const float *key[KEYS];
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) q[r] = item->query + (i0 + r) * item->query_stride;
    #pragma GCC unroll 8
    for (int c = 0; c < KEYS; c++) key[c] = item->keys + (k0 + c) * item->key_stride;
    __m128 acc[ROWS][KEYS];
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        #pragma GCC unroll 8
        for (int c = 0; c < KEYS; c++) acc[r][c] = _mm_setzero_ps();
    }
    for (int32_t m = 0; m < vector_end; m += 4) {
        __m128 kv[KEYS];
        #pragma GCC unroll 8
        for (int c = 0; c < KEYS; c++) kv[c] = _mm_loadu_ps(key[c] + m);
        #pragma GCC unroll 8
        for (int r = 0; r < ROWS; r++) {
            const __m128 qv = _mm_loadu_ps(q[r] + m);
            #pragma GCC unroll 8
            for (int c = 0; c < KEYS; c++) acc[r][c] = _mm_add_ps(acc[r][c], _mm_mul_ps(qv, kv[c]));
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        float *out = item->output + (i0 + r) * item->num_keys + k0;
        #pragma GCC unroll 8
        for (int c = 0; c < KEYS; c++) out[c] = finish_pair(acc[r][c], q[r], key[c], vector_end, d) * item->scale;
    }
}

inline __m128 load_codes4(const uint8_t *codes) {
    int32_t word;
    memcpy(&word, codes, 4);
    return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

}  // namespace

void attention_scores_sse41(const attention_scores_item_t *item) {
    const int64_t row_blocks = item->n / 4 * 4;
    const int64_t key_pairs = item->num_keys / 2 * 2;
    for (int64_t i = 0; i < row_blocks; i += 4) {
        for (int64_t k = 0; k < key_pairs; k += 2) score_block<4, 2>(item, i, k);
        if (key_pairs < item->num_keys) {
            for (int64_t r = 0; r < 4; r++) score_block<1, 1>(item, i + r, key_pairs);
        }
    }
    for (int64_t i = row_blocks; i < item->n; i++) {
        for (int64_t k = 0; k < item->num_keys; k++) score_block<1, 1>(item, i, k);
    }
}

// uint8 keys: per pair, two four-lane sums over chunks of 8 components
// (dequantise by multiply and add, multiply by the query, add), added,
// reduced as (x0 + x1) + (x2 + x3); the last D mod 8 components one at a time.
void attention_scores_u8_sse41(const attention_scores_u8_item_t *item) {
    const int32_t d = item->head_dimension;
    const int32_t chunk_end = d / 8 * 8;
    for (int64_t i = 0; i < item->n; i++) {
        const float *q = item->query + i * item->query_stride;
        float *out = item->output + i * item->num_keys;
        for (int64_t k = 0; k < item->num_keys; k++) {
            const uint8_t *code = item->codes + k * item->code_stride;
            const float slope = item->params[2 * k];
            const float intercept = item->params[2 * k + 1];
            const __m128 slopes = _mm_set1_ps(slope);
            const __m128 intercepts = _mm_set1_ps(intercept);
            __m128 acc0 = _mm_setzero_ps();
            __m128 acc1 = _mm_setzero_ps();
            for (int32_t m = 0; m < chunk_end; m += 8) {
                const __m128 low = _mm_add_ps(_mm_mul_ps(load_codes4(code + m), slopes), intercepts);
                const __m128 high = _mm_add_ps(_mm_mul_ps(load_codes4(code + m + 4), slopes), intercepts);
                acc0 = _mm_add_ps(acc0, _mm_mul_ps(low, _mm_loadu_ps(q + m)));
                acc1 = _mm_add_ps(acc1, _mm_mul_ps(high, _mm_loadu_ps(q + m + 4)));
            }
            float sum = reduce4(_mm_add_ps(acc0, acc1));
            sum = attention_scores_u8_tail(code, slope, intercept, q, chunk_end, d, sum);
            out[k] = sum * item->scale;
        }
    }
}
