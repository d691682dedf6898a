// SSE4.1 row softmax member and its four-lane exponential (no fused
// multiply-add at this level: every step is a separate multiply and add).
#include <smmintrin.h>

#include "core/cpu/exp_sse41.h"
#include "core/cpu/elementwise/softmax_kernels.h"

void fast_exp4_sse41(const float *input, float *output) { _mm_storeu_ps(output, sse41_exp4(_mm_loadu_ps(input))); }

void softmax_rows_sse41(const float *x, float *y, int64_t rows, int32_t n) {
    if (n <= 0) return;
    for (int64_t i = 0; i < rows; i++) {
        const float *in = x + i * n;
        float *out = y + i * n;
        __m128 maximum = _mm_loadu_ps(in);
        for (int32_t j = 4; j < n; j += 4) maximum = _mm_max_ps(maximum, _mm_loadu_ps(in + j));
        // Lanes {0,1} against {2,3}, then lane 0 against lane 1.
        maximum = _mm_max_ps(maximum, _mm_movehl_ps(maximum, maximum));
        maximum = _mm_max_ss(maximum, _mm_shuffle_ps(maximum, maximum, 1));
        maximum = _mm_shuffle_ps(maximum, maximum, 0);

        __m128 sum = _mm_setzero_ps();
        for (int32_t j = 0; j < n; j += 4) {
            const __m128 e = sse41_exp4(_mm_sub_ps(_mm_loadu_ps(in + j), maximum));
            _mm_storeu_ps(out + j, e);
            sum = _mm_add_ps(sum, e);
        }
        sum = _mm_hadd_ps(sum, sum);  // (s0 + s1) and (s2 + s3)
        sum = _mm_hadd_ps(sum, sum);
        const __m128 reciprocal = _mm_set1_ps(1.0f / _mm_cvtss_f32(sum));
        for (int32_t j = 0; j < n; j += 4) _mm_storeu_ps(out + j, _mm_mul_ps(_mm_loadu_ps(out + j), reciprocal));
    }
}
