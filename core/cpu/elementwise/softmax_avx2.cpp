// AVX2 row softmax member and fast_exp8 (fused multiply-add where the
// method says so).
#include <immintrin.h>

#include "core/cpu/exp_avx2.h"
#include "core/cpu/elementwise/softmax_kernels.h"

// Eight unaligned floats in, e^x of each out.
void fast_exp8(const float *input, float *output) { _mm256_storeu_ps(output, avx2_exp8(_mm256_loadu_ps(input))); }

// Three passes per row: the maximum, e^(x - max) stored to out and summed, then a multiply by the
// reciprocal of the sum; subtracting the maximum keeps each exponent at or below 0, so the largest
// term is 1 and the sum is at least 1.
void softmax_rows_avx2(const float *x, float *y, int64_t rows, int32_t n) {
    if (n <= 0) return;
    for (int64_t i = 0; i < rows; i++) {
        const float *in = x + i * n;
        float *out = y + i * n;
        // Seeding from the first vector needs n >= 8, which the n <= 0 return and n being a
        // multiple of 8 give.
        __m256 maximum8 = _mm256_loadu_ps(in);
        for (int32_t j = 8; j < n; j += 8) maximum8 = _mm256_max_ps(maximum8, _mm256_loadu_ps(in + j));
        // The two halves first, then lanes {0,1} against {2,3}, then 0 against 1.
        __m128 maximum = _mm_max_ps(_mm256_castps256_ps128(maximum8), _mm256_extractf128_ps(maximum8, 1));
        maximum = _mm_max_ps(maximum, _mm_movehl_ps(maximum, maximum));
        maximum = _mm_max_ss(maximum, _mm_shuffle_ps(maximum, maximum, 1));
        const __m256 broadcast = _mm256_broadcastss_ps(maximum);

        __m256 sum8 = _mm256_setzero_ps();
        for (int32_t j = 0; j < n; j += 8) {
            const __m256 e = avx2_exp8(_mm256_sub_ps(_mm256_loadu_ps(in + j), broadcast));
            _mm256_storeu_ps(out + j, e);
            sum8 = _mm256_add_ps(sum8, e);
        }
        // ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)).
        __m128 sum = _mm_add_ps(_mm256_castps256_ps128(sum8), _mm256_extractf128_ps(sum8, 1));
        sum = _mm_hadd_ps(sum, sum);
        sum = _mm_hadd_ps(sum, sum);
        // One division per row; each output is then multiplied.
        const __m256 reciprocal = _mm256_set1_ps(1.0f / _mm_cvtss_f32(sum));
        // Out is read back after in has been fully consumed, so y equal to x still works.
        for (int32_t j = 0; j < n; j += 8) {
            _mm256_storeu_ps(out + j, _mm256_mul_ps(_mm256_loadu_ps(out + j), reciprocal));
        }
    }
}
