// SSE4.1 block step of fused attention: any block of up to 256 queries by
// 256 keys, head dimension a multiple of 16. The AVX2 kernel's layout at
// four lanes, every step a separate multiply and add: scores in tiles of 4
// queries by 2 keys reduced together by horizontal adds, the softmax four
// scores at a time with sse41_exp4, values in tiles of 3 query rows by 16
// components, keys in order.
#include <math.h>
#include <smmintrin.h>

#include "core/cpu/attention/attention_kernels.h"
#include "core/cpu/exp_sse41.h"
#include "core/ops/attention.h"

// The tile loops below are unrolled by pragma: otherwise the accumulator
// arrays live in memory at -O2 and every multiply-add goes through it.

namespace {

// (l0 + l1) + (l2 + l3) of one accumulator.
inline float sum_lanes(__m128 v) {
    v = _mm_hadd_ps(v, v);
    v = _mm_hadd_ps(v, v);
    return _mm_cvtss_f32(v);
}

// Scores of R queries (rows of x, stride query_stride) by C keys (stride
// key_stride) into out[r * FUSED_BLOCK + c], scaled.
template <int R, int C>
inline void score_tile(const float *x, int64_t query_stride, const float *key, int64_t key_stride, int64_t D,
                       float scale, float *out) {
    __m128 acc[R][C];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) acc[r][c] = _mm_setzero_ps();
    }
    for (int64_t m = 0; m < D; m += 4) {
        __m128 k[C];
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) k[c] = _mm_loadu_ps(key + c * key_stride + m);
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            const __m128 q = _mm_loadu_ps(x + r * query_stride + m);
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) acc[r][c] = _mm_add_ps(acc[r][c], _mm_mul_ps(q, k[c]));
        }
    }
    if constexpr (R == 4 && C == 2) {
        // Lane r of `upper` the sum of acc[r / 2][r % 2], of `lower` that of
        // acc[2 + r / 2][r % 2].
        const __m128 s = _mm_set1_ps(scale);
        const __m128 upper = _mm_hadd_ps(_mm_hadd_ps(acc[0][0], acc[0][1]), _mm_hadd_ps(acc[1][0], acc[1][1]));
        const __m128 lower = _mm_hadd_ps(_mm_hadd_ps(acc[2][0], acc[2][1]), _mm_hadd_ps(acc[3][0], acc[3][1]));
        _mm_storel_pi(reinterpret_cast<__m64 *>(out), _mm_mul_ps(upper, s));
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + FUSED_BLOCK), _mm_mul_ps(upper, s));
        _mm_storel_pi(reinterpret_cast<__m64 *>(out + 2 * FUSED_BLOCK), _mm_mul_ps(lower, s));
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + 3 * FUSED_BLOCK), _mm_mul_ps(lower, s));
    } else {
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) out[r * FUSED_BLOCK + c] = sum_lanes(acc[r][c]) * scale;
        }
    }
}

// Scores of R queries against all k keys: pairs, then an odd last key.
template <int R>
inline void score_rows(const float *x, int64_t query_stride, const float *keys, int64_t key_stride, int64_t D,
                       float scale, int32_t k, float *out) {
    int32_t j = 0;
    for (; j + 2 <= k; j += 2) score_tile<R, 2>(x, query_stride, keys + j * key_stride, key_stride, D, scale, out + j);
    if (j < k) score_tile<R, 1>(x, query_stride, keys + j * key_stride, key_stride, D, scale, out + j);
}

// attention_block_softmax four scores at a time, the row padded with
// -infinity to a multiple of 4 and the differences clamped below the cutoff
// as in the AVX2 kernel.
inline void block_softmax(float *scores, float *running_max, float *running_sum, float *output_row, int32_t k,
                          int32_t head_dimension) {
    const int32_t padded = (k + 3) & ~3;
    for (int32_t j = k; j < padded; j++) scores[j] = -INFINITY;
    float candidate = -INFINITY;
    if (k > 0) {
        __m128 maximum = _mm_loadu_ps(scores);
        for (int32_t j = 4; j < padded; j += 4) maximum = _mm_max_ps(maximum, _mm_loadu_ps(scores + j));
        maximum = _mm_max_ps(maximum, _mm_movehl_ps(maximum, maximum));
        maximum = _mm_max_ss(maximum, _mm_shuffle_ps(maximum, maximum, 1));
        candidate = _mm_cvtss_f32(maximum) + FUSED_MAX_RAISE;
    }
    const float old_max = *running_max;
    const float new_max = old_max > candidate ? old_max : candidate;
    const float factor = expf(old_max - new_max);
    const __m128 factor4 = _mm_set1_ps(factor);
    for (int32_t m = 0; m < head_dimension; m += 4) {
        _mm_storeu_ps(output_row + m, _mm_mul_ps(_mm_loadu_ps(output_row + m), factor4));
    }
    const __m128 max4 = _mm_set1_ps(new_max);
    const __m128 cutoff = _mm_set1_ps(FUSED_CUTOFF);
    const __m128 floor = _mm_set1_ps(FUSED_CUTOFF - 1.0f);
    __m128 sum4 = _mm_setzero_ps();
    for (int32_t j = 0; j < padded; j += 4) {
        const __m128 difference = _mm_sub_ps(_mm_loadu_ps(scores + j), max4);
        // max_ps returns its second operand when either is NaN.
        const __m128 e = sse41_exp4(_mm_max_ps(floor, difference));
        const __m128 p = _mm_andnot_ps(_mm_cmplt_ps(difference, cutoff), e);
        _mm_storeu_ps(scores + j, p);
        sum4 = _mm_add_ps(sum4, p);
    }
    *running_sum = factor * *running_sum + sum_lanes(sum4);
    *running_max = new_max;
}

// output rows i .. i + R - 1, components m0 .. m0 + 15, plus the
// probability-weighted values of the k keys, in key order.
template <int R>
inline void value_tile(const float *probs, const float *values, int64_t key_stride, int32_t k, float *output,
                       int64_t query_stride) {
    __m128 acc[R][4];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int v = 0; v < 4; v++) acc[r][v] = _mm_loadu_ps(output + r * query_stride + 4 * v);
    }
    for (int32_t j = 0; j < k; j++) {
        __m128 p[R];
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) p[r] = _mm_set1_ps(probs[r * FUSED_BLOCK + j]);
        const float *value = values + j * key_stride;
        #pragma GCC unroll 8
        for (int v = 0; v < 4; v++) {
            const __m128 x = _mm_loadu_ps(value + 4 * v);
            #pragma GCC unroll 8
            for (int r = 0; r < R; r++) acc[r][v] = _mm_add_ps(acc[r][v], _mm_mul_ps(p[r], x));
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int v = 0; v < 4; v++) _mm_storeu_ps(output + r * query_stride + 4 * v, acc[r][v]);
    }
}

template <int R>
inline void add_value_rows(const float *probs, const float *values, int64_t key_stride, int32_t k, float *output,
                           int64_t query_stride, int64_t D) {
    for (int64_t m0 = 0; m0 < D; m0 += 16) value_tile<R>(probs, values + m0, key_stride, k, output + m0, query_stride);
}

}  // namespace

void attention_block_update_sse41(const float *query, const float *keys, const float *values, float *output,
                                  float *scores, float *running_max, float scale, float *running_sum, int32_t q,
                                  int32_t k, int32_t q0, int32_t k0, int32_t num_heads, int32_t num_kv_heads,
                                  int32_t head, int32_t kv_head, int32_t head_dimension,
                                  const attention_rel_pos_rows_t *rel_pos) {
    const int64_t D = head_dimension;
    const attention_block_rows_t rows_of =
        attention_block_rows(query, keys, values, output, q0, k0, num_heads, num_kv_heads, head, kv_head, head_dimension);
    const int64_t query_stride = rows_of.query_stride;
    const int64_t key_stride = rows_of.key_stride;
    const float *query_rows = rows_of.query;
    const float *key_rows = rows_of.keys;
    const float *value_rows = rows_of.values;
    float *output_rows = rows_of.output;

    int32_t i = 0;
    for (; i + 4 <= q; i += 4) {
        score_rows<4>(query_rows + i * query_stride, query_stride, key_rows, key_stride, D, scale, k,
                      scores + i * FUSED_BLOCK);
    }
    for (; i < q; i++) {
        score_rows<1>(query_rows + i * query_stride, query_stride, key_rows, key_stride, D, scale, k,
                      scores + i * FUSED_BLOCK);
    }
    for (i = 0; i < q; i++) {
        if (rel_pos != nullptr) attention_add_rel_pos(scores + i * FUSED_BLOCK, rel_pos, i, k0, k);
        block_softmax(scores + i * FUSED_BLOCK, running_max + i, running_sum + i, output_rows + i * query_stride, k,
                      head_dimension);
    }
    for (i = 0; i + 3 <= q; i += 3) {
        add_value_rows<3>(scores + i * FUSED_BLOCK, value_rows, key_stride, k, output_rows + i * query_stride,
                          query_stride, D);
    }
    if (q - i == 2) {
        add_value_rows<2>(scores + i * FUSED_BLOCK, value_rows, key_stride, k, output_rows + i * query_stride,
                          query_stride, D);
    } else if (q - i == 1) {
        add_value_rows<1>(scores + i * FUSED_BLOCK, value_rows, key_stride, k, output_rows + i * query_stride,
                          query_stride, D);
    }
}
