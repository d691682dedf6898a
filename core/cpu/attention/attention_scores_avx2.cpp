// AVX2 members of the attention score kernels. Float keys: blocks of 4
// queries by 2 keys, eight eight-lane fused multiply-add sums over the
// whole vectors of the head dimension, each reduced as (lanes 0-3 + lanes
// 4-7), then (x0 + x2) + (x1 + x3), before the remaining components are
// added one at a time. Every pair gets the same arithmetic whichever block
// it falls in. The block loops are unrolled by pragma so that the
// accumulators stay in registers.
#include <immintrin.h>

#include "core/cpu/attention/attention_kernels.h"

namespace {

inline float reduce8(__m256 v) {
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(x, _mm_movehl_ps(x, x));  // (x0 + x2), (x1 + x3)
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

template <int ROWS, int KEYS>
inline void score_block(const attention_scores_item_t *item, int64_t i0, int64_t k0) {
    const int32_t d = item->head_dimension;
    const int32_t vector_end = d / 8 * 8;
    const float *q[ROWS];
    const float *key[KEYS];
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) q[r] = item->query + (i0 + r) * item->query_stride;
    #pragma GCC unroll 8
    for (int c = 0; c < KEYS; c++) key[c] = item->keys + (k0 + c) * item->key_stride;
    __m256 acc[ROWS][KEYS];
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        #pragma GCC unroll 8
        for (int c = 0; c < KEYS; c++) acc[r][c] = _mm256_setzero_ps();
    }
    for (int32_t m = 0; m < vector_end; m += 8) {
        __m256 kv[KEYS];
        #pragma GCC unroll 8
        for (int c = 0; c < KEYS; c++) kv[c] = _mm256_loadu_ps(key[c] + m);
        #pragma GCC unroll 8
        for (int r = 0; r < ROWS; r++) {
            const __m256 qv = _mm256_loadu_ps(q[r] + m);
            #pragma GCC unroll 8
            for (int c = 0; c < KEYS; c++) acc[r][c] = _mm256_fmadd_ps(qv, kv[c], acc[r][c]);
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        float *out = item->output + (i0 + r) * item->num_keys + k0;
        #pragma GCC unroll 8
        for (int c = 0; c < KEYS; c++) {
            float sum = reduce8(acc[r][c]);
            for (int32_t m = vector_end; m < d; m++) sum = sum + q[r][m] * key[c][m];
            out[c] = sum * item->scale;
        }
    }
}

inline __m256 load_codes8(const uint8_t *codes) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(codes))));
}

}  // namespace

void attention_scores_avx2(const attention_scores_item_t *item) {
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

// uint8 keys: per pair, two eight-lane sums over chunks of 16 components
// (dequantise by fused multiply-add, accumulate by fused multiply-add),
// added, halves added, then (x0 + x1) + (x2 + x3); the last D mod 16
// components one at a time with separate multiply and add.
void attention_scores_u8_avx2(const attention_scores_u8_item_t *item) {
    const int32_t d = item->head_dimension;
    const int32_t chunk_end = d / 16 * 16;
    for (int64_t i = 0; i < item->n; i++) {
        const float *q = item->query + i * item->query_stride;
        float *out = item->output + i * item->num_keys;
        for (int64_t k = 0; k < item->num_keys; k++) {
            const uint8_t *code = item->codes + k * item->code_stride;
            const float slope = item->params[2 * k];
            const float intercept = item->params[2 * k + 1];
            const __m256 slopes = _mm256_set1_ps(slope);
            const __m256 intercepts = _mm256_set1_ps(intercept);
            __m256 acc0 = _mm256_setzero_ps();
            __m256 acc1 = _mm256_setzero_ps();
            for (int32_t m = 0; m < chunk_end; m += 16) {
                const __m256 low = _mm256_fmadd_ps(load_codes8(code + m), slopes, intercepts);
                const __m256 high = _mm256_fmadd_ps(load_codes8(code + m + 8), slopes, intercepts);
                acc0 = _mm256_fmadd_ps(low, _mm256_loadu_ps(q + m), acc0);
                acc1 = _mm256_fmadd_ps(high, _mm256_loadu_ps(q + m + 8), acc1);
            }
            const __m256 both = _mm256_add_ps(acc0, acc1);
            __m128 x = _mm_add_ps(_mm256_castps256_ps128(both), _mm256_extractf128_ps(both, 1));
            x = _mm_hadd_ps(x, x);
            x = _mm_hadd_ps(x, x);
            float sum = _mm_cvtss_f32(x);
            sum = attention_scores_u8_tail(code, slope, intercept, q, chunk_end, d, sum);
            out[k] = sum * item->scale;
        }
    }
}
