// AVX2 members of the attention value kernels: lanes are output components,
// keys summed in order by fused multiply-add.
#include <immintrin.h>
#include <math.h>

#include "core/cpu/attention/attention_kernels.h"

namespace {

// Output rows [i0, i0 + ROWS), components [m0, m0 + 8 * VECS). The loops
// are unrolled by pragma so that the accumulators stay in registers: at
// most 3 x 4 of them, the probabilities of a key and one value vector.
template <int ROWS, int VECS>
inline void value_block(const attention_values_item_t *item, int64_t i0, int32_t m0) {
    __m256 acc[ROWS][VECS];
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        #pragma GCC unroll 8
        for (int v = 0; v < VECS; v++) acc[r][v] = _mm256_setzero_ps();
    }
    for (int64_t k = 0; k < item->num_keys; k++) {
        const float *value = item->values + k * item->value_stride + m0;
        __m256 p[ROWS];
        #pragma GCC unroll 8
        for (int r = 0; r < ROWS; r++) p[r] = _mm256_broadcast_ss(item->probs + (i0 + r) * item->num_keys + k);
        #pragma GCC unroll 8
        for (int v = 0; v < VECS; v++) {
            const __m256 x = _mm256_loadu_ps(value + 8 * v);
            #pragma GCC unroll 8
            for (int r = 0; r < ROWS; r++) acc[r][v] = _mm256_fmadd_ps(p[r], x, acc[r][v]);
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        float *out = item->output + (i0 + r) * item->output_stride + m0;
        #pragma GCC unroll 8
        for (int v = 0; v < VECS; v++) _mm256_storeu_ps(out + 8 * v, acc[r][v]);
    }
}

template <int ROWS>
inline void value_rows(const attention_values_item_t *item, int64_t i0) {
    const int32_t d = item->head_dimension;
    int32_t m = 0;
    for (; m + 32 <= d; m += 32) value_block<ROWS, 4>(item, i0, m);
    for (; m + 8 <= d; m += 8) value_block<ROWS, 1>(item, i0, m);
    for (; m < d; m++) {
        for (int r = 0; r < ROWS; r++) {
            const float *p = item->probs + (i0 + r) * item->num_keys;
            float sum = 0.0f;
            for (int64_t k = 0; k < item->num_keys; k++) sum = fmaf(p[k], item->values[k * item->value_stride + m], sum);
            item->output[(i0 + r) * item->output_stride + m] = sum;
        }
    }
}

inline __m256 load_codes8(const uint8_t *codes) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(codes))));
}

}  // namespace

// Blocks of 3 query rows by 32 components, then single rows and narrower
// component steps.
void attention_values_avx2(const attention_values_item_t *item) {
    int64_t i = 0;
    for (; i + 3 <= item->n; i += 3) value_rows<3>(item, i);
    for (; i < item->n; i++) value_rows<1>(item, i);
}

// One query row by 32 components (four eight-lane sums): dequantise and
// accumulate by fused multiply-add; the last D mod 32 components one at a
// time with a separate multiply and add.
void attention_values_u8_avx2(const attention_values_u8_item_t *item) {
    const int32_t d = item->head_dimension;
    const int32_t block_end = d / 32 * 32;
    for (int64_t i = 0; i < item->n; i++) {
        const float *p = item->probs + i * item->num_keys;
        float *out = item->output + i * item->output_stride;
        for (int32_t m0 = 0; m0 < block_end; m0 += 32) {
            __m256 acc[4];
            for (int v = 0; v < 4; v++) acc[v] = _mm256_setzero_ps();
            for (int64_t k = 0; k < item->num_keys; k++) {
                const uint8_t *code = item->codes + k * item->code_stride + m0;
                const __m256 slope = _mm256_set1_ps(item->params[2 * k]);
                const __m256 intercept = _mm256_set1_ps(item->params[2 * k + 1]);
                const __m256 probability = _mm256_set1_ps(p[k]);
                for (int v = 0; v < 4; v++) {
                    const __m256 value = _mm256_fmadd_ps(load_codes8(code + 8 * v), slope, intercept);
                    acc[v] = _mm256_fmadd_ps(value, probability, acc[v]);
                }
            }
            for (int v = 0; v < 4; v++) _mm256_storeu_ps(out + m0 + 8 * v, acc[v]);
        }
        for (int32_t m = block_end; m < d; m++) out[m] = attention_values_u8_component(item, i, m);
    }
}
