// AVX2 block step of fused attention: any block of up to 256 queries by 256
// keys, head dimension a multiple of 32.
//
// Scores come in tiles of 4 queries by 2 keys: eight running eight-lane
// fused multiply-add sums over the head dimension (six loads per eight
// multiply-adds instead of two per one), reduced together by a tree of
// horizontal adds. Leftover queries and keys use smaller tiles whose sums
// are reduced one by one. The softmax step runs eight scores at a time with
// avx2_exp8; values come in tiles of 3 query rows by 32 components, keys in
// order. Every score, probability and output depends only on its position in
// the block, never on how the work is split over threads.
#include <immintrin.h>
#include <math.h>

#include "core/cpu/attention/attention_kernels.h"
#include "core/cpu/exp_avx2.h"
#include "core/ops/attention.h"

// The tile loops below are unrolled by pragma: otherwise the accumulator
// arrays live in memory at -O2 and every multiply-add goes through it.

namespace {

// (l0 + l4) + (l1 + l5) + ... of one accumulator, as two horizontal adds.
inline float sum_lanes(__m256 v) {
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_hadd_ps(sum, sum);
    sum = _mm_hadd_ps(sum, sum);
    return _mm_cvtss_f32(sum);
}

// The lane sums of a0 .. a7 as one vector, lane r the sum of a_r.
inline __m256 sum_lanes_of_eight(const __m256 a[8]) {
    const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
    const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
    // u0 holds the sums of a0 .. a3 over lanes 0-3 in its low half and over
    // lanes 4-7 in its high half; u1 likewise for a4 .. a7.
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// Scores of R queries (rows of x, stride query_stride) by C keys (stride
// key_stride) into out[r * FUSED_BLOCK + c], scaled.
template <int R, int C>
inline void score_tile(const float *x, int64_t query_stride, const float *key, int64_t key_stride, int64_t D,
                       float scale, float *out) {
    __m256 acc[R][C];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) acc[r][c] = _mm256_setzero_ps();
    }
    for (int64_t m = 0; m < D; m += 8) {
        __m256 k[C];
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) k[c] = _mm256_loadu_ps(key + c * key_stride + m);
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            const __m256 q = _mm256_loadu_ps(x + r * query_stride + m);
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) acc[r][c] = _mm256_fmadd_ps(q, k[c], acc[r][c]);
        }
    }
    if constexpr (R == 4 && C == 2) {
        const __m256 sums = _mm256_mul_ps(sum_lanes_of_eight(&acc[0][0]), _mm256_set1_ps(scale));
        const __m128 low = _mm256_castps256_ps128(sums);
        const __m128 high = _mm256_extractf128_ps(sums, 1);
        _mm_storel_pi(reinterpret_cast<__m64 *>(out), low);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + FUSED_BLOCK), low);
        _mm_storel_pi(reinterpret_cast<__m64 *>(out + 2 * FUSED_BLOCK), high);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + 3 * FUSED_BLOCK), high);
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

// attention_block_softmax eight scores at a time. Entries k .. the next
// multiple of 8 of the row are set to -infinity first (they lie inside the
// 256-float row and come out as probability 0). Differences are clamped a
// little below the cutoff before the exponential, so it never takes its
// slow extreme-range path; those lanes are zeroed afterwards (NaN kept).
inline void block_softmax(float *scores, float *running_max, float *running_sum, float *output_row, int32_t k,
                          int32_t head_dimension) {
    const int32_t padded = (k + 7) & ~7;
    for (int32_t j = k; j < padded; j++) scores[j] = -INFINITY;
    float candidate = -INFINITY;
    if (k > 0) {
        __m256 maximum8 = _mm256_loadu_ps(scores);
        for (int32_t j = 8; j < padded; j += 8) maximum8 = _mm256_max_ps(maximum8, _mm256_loadu_ps(scores + j));
        __m128 maximum = _mm_max_ps(_mm256_castps256_ps128(maximum8), _mm256_extractf128_ps(maximum8, 1));
        maximum = _mm_max_ps(maximum, _mm_movehl_ps(maximum, maximum));
        maximum = _mm_max_ss(maximum, _mm_shuffle_ps(maximum, maximum, 1));
        candidate = _mm_cvtss_f32(maximum) + FUSED_MAX_RAISE;
    }
    const float old_max = *running_max;
    const float new_max = old_max > candidate ? old_max : candidate;
    const float factor = expf(old_max - new_max);
    const __m256 factor8 = _mm256_set1_ps(factor);
    for (int32_t m = 0; m < head_dimension; m += 8) {
        _mm256_storeu_ps(output_row + m, _mm256_mul_ps(_mm256_loadu_ps(output_row + m), factor8));
    }
    const __m256 max8 = _mm256_set1_ps(new_max);
    const __m256 cutoff = _mm256_set1_ps(FUSED_CUTOFF);
    const __m256 floor = _mm256_set1_ps(FUSED_CUTOFF - 1.0f);
    __m256 sum8 = _mm256_setzero_ps();
    for (int32_t j = 0; j < padded; j += 8) {
        const __m256 difference = _mm256_sub_ps(_mm256_loadu_ps(scores + j), max8);
        // max_ps returns its second operand when either is NaN.
        const __m256 e = avx2_exp8(_mm256_max_ps(floor, difference));
        const __m256 p = _mm256_andnot_ps(_mm256_cmp_ps(difference, cutoff, _CMP_LT_OQ), e);
        _mm256_storeu_ps(scores + j, p);
        sum8 = _mm256_add_ps(sum8, p);
    }
    *running_sum = factor * *running_sum + sum_lanes(sum8);
    *running_max = new_max;
}

// output rows i .. i + R - 1, components m0 .. m0 + 31, plus the
// probability-weighted values of the k keys, in key order.
template <int R>
inline void value_tile(const float *probs, const float *values, int64_t key_stride, int32_t k, float *output,
                       int64_t query_stride) {
    __m256 acc[R][4];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int v = 0; v < 4; v++) acc[r][v] = _mm256_loadu_ps(output + r * query_stride + 8 * v);
    }
    for (int32_t j = 0; j < k; j++) {
        __m256 p[R];
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) p[r] = _mm256_broadcast_ss(probs + r * FUSED_BLOCK + j);
        const float *value = values + j * key_stride;
        #pragma GCC unroll 8
        for (int v = 0; v < 4; v++) {
            const __m256 x = _mm256_loadu_ps(value + 8 * v);
            #pragma GCC unroll 8
            for (int r = 0; r < R; r++) acc[r][v] = _mm256_fmadd_ps(p[r], x, acc[r][v]);
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int v = 0; v < 4; v++) _mm256_storeu_ps(output + r * query_stride + 8 * v, acc[r][v]);
    }
}

template <int R>
inline void add_value_rows(const float *probs, const float *values, int64_t key_stride, int32_t k, float *output,
                           int64_t query_stride, int64_t D) {
    for (int64_t m0 = 0; m0 < D; m0 += 32) value_tile<R>(probs, values + m0, key_stride, k, output + m0, query_stride);
}

}  // namespace

void attention_block_update_avx2(const float *query, const float *keys, const float *values, float *output,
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
