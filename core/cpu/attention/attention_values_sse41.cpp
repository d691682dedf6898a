// SSE4.1 members of the attention value kernels. Lanes are output
// components; keys are summed in order with a multiply and an add, so both
// members equal the host implementation bit for bit.
#include <smmintrin.h>

#include "core/cpu/attention/attention_kernels.h"

namespace {

// Output rows [i0, i0 + ROWS), components [m0, m0 + 4 * VECS). The loops
// are unrolled by pragma so that the accumulators stay in registers: at
// most 3 x 4 of them, the probabilities of a key and one value vector.
template <int ROWS, int VECS>
inline void value_block(const attention_values_item_t *item, int64_t i0, int32_t m0) {
    __m128 acc[ROWS][VECS];
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        #pragma GCC unroll 8
        for (int v = 0; v < VECS; v++) acc[r][v] = _mm_setzero_ps();
    }
    for (int64_t k = 0; k < item->num_keys; k++) {
        const float *value = item->values + k * item->value_stride + m0;
        __m128 p[ROWS];
        #pragma GCC unroll 8
        for (int r = 0; r < ROWS; r++) p[r] = _mm_set1_ps(item->probs[(i0 + r) * item->num_keys + k]);
        #pragma GCC unroll 8
        for (int v = 0; v < VECS; v++) {
            const __m128 x = _mm_loadu_ps(value + 4 * v);
            #pragma GCC unroll 8
            for (int r = 0; r < ROWS; r++) acc[r][v] = _mm_add_ps(acc[r][v], _mm_mul_ps(p[r], x));
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < ROWS; r++) {
        float *out = item->output + (i0 + r) * item->output_stride + m0;
        #pragma GCC unroll 8
        for (int v = 0; v < VECS; v++) _mm_storeu_ps(out + 4 * v, acc[r][v]);
    }
}

template <int ROWS>
inline void value_rows(const attention_values_item_t *item, int64_t i0) {
    const int32_t d = item->head_dimension;
    int32_t m = 0;
    for (; m + 16 <= d; m += 16) value_block<ROWS, 4>(item, i0, m);
    for (; m + 4 <= d; m += 4) value_block<ROWS, 1>(item, i0, m);
    for (; m < d; m++) {
        for (int r = 0; r < ROWS; r++) {
            const float *p = item->probs + (i0 + r) * item->num_keys;
            float sum = 0.0f;
            for (int64_t k = 0; k < item->num_keys; k++) sum = sum + p[k] * item->values[k * item->value_stride + m];
            item->output[(i0 + r) * item->output_stride + m] = sum;
        }
    }
}

inline __m128 load_codes4(const uint8_t *codes) {
    int32_t word;
    __builtin_memcpy(&word, codes, 4);
    return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

}  // namespace

// Blocks of 3 query rows by 16 components, then single rows and narrower
// component steps.
void attention_values_sse41(const attention_values_item_t *item) {
    int64_t i = 0;
    for (; i + 3 <= item->n; i += 3) value_rows<3>(item, i);
    for (; i < item->n; i++) value_rows<1>(item, i);
}

// One query row by 8 components; the last D mod 8 components one at a time.
void attention_values_u8_sse41(const attention_values_u8_item_t *item) {
    const int32_t d = item->head_dimension;
    const int32_t block_end = d / 8 * 8;
    for (int64_t i = 0; i < item->n; i++) {
        const float *p = item->probs + i * item->num_keys;
        float *out = item->output + i * item->output_stride;
        for (int32_t m0 = 0; m0 < block_end; m0 += 8) {
            __m128 acc0 = _mm_setzero_ps();
            __m128 acc1 = _mm_setzero_ps();
            for (int64_t k = 0; k < item->num_keys; k++) {
                const uint8_t *code = item->codes + k * item->code_stride + m0;
                const __m128 slope = _mm_set1_ps(item->params[2 * k]);
                const __m128 intercept = _mm_set1_ps(item->params[2 * k + 1]);
                const __m128 probability = _mm_set1_ps(p[k]);
                const __m128 low = _mm_add_ps(_mm_mul_ps(load_codes4(code), slope), intercept);
                const __m128 high = _mm_add_ps(_mm_mul_ps(load_codes4(code + 4), slope), intercept);
                acc0 = _mm_add_ps(acc0, _mm_mul_ps(low, probability));
                acc1 = _mm_add_ps(acc1, _mm_mul_ps(high, probability));
            }
            _mm_storeu_ps(out + m0, acc0);
            _mm_storeu_ps(out + m0 + 4, acc1);
        }
        for (int32_t m = block_end; m < d; m++) out[m] = attention_values_u8_component(item, i, m);
    }
}
