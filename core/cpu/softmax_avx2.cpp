// AVX2 row softmax member and fast_exp8 (fused multiply-add where the
// method says so).
#include <immintrin.h>

#include "core/cpu/softmax_kernels.h"

namespace {

// e^x per lane. z = x * log2(e) + 1.5 * 2^23 leaves the integer k nearest to
// x * log2(e) in the low mantissa bits; the argument is reduced to
// b = x - k * ln 2 (ln 2 split in two parts), e^b - 1 comes from a degree-5
// polynomial and 2^k is built from k's bits.
inline __m256 exp8(__m256 x) {
    const __m256 round = _mm256_set1_ps(0x1.8p+23f);
    const __m256 z = _mm256_fmadd_ps(x, _mm256_set1_ps(0x1.715476p+0f), round);
    const __m256 kn = _mm256_sub_ps(z, round);
    __m256 b = _mm256_fnmadd_ps(kn, _mm256_set1_ps(0x1.62e4p-1f), x);
    b = _mm256_fnmadd_ps(kn, _mm256_set1_ps(0x1.7f7d1cp-20f), b);
    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 high = _mm256_fmadd_ps(_mm256_set1_ps(0x1.0e402p-7f), b, _mm256_set1_ps(0x1.573e2ep-5f));
    const __m256 low = _mm256_fmadd_ps(_mm256_set1_ps(0x1.555e66p-3f), b, _mm256_set1_ps(0x1.fffdb6p-2f));
    const __m256 p = _mm256_fmadd_ps(_mm256_fmadd_ps(high, u, low), u, _mm256_mul_ps(_mm256_set1_ps(0x1.ffffecp-1f), b));
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3F800000)));

    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), kn);
    const __m256 extreme = _mm256_cmp_ps(magnitude, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(extreme) == 0) return _mm256_fmadd_ps(p, k, k);

    // Split 2^k over two factors so that results near overflow and in the
    // subnormal range come out right; integer lanes wrap modulo 2^32.
    const __m256i g = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(kn, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32(static_cast<int>(0x82000000u)));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7F000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
    const __m256 scaled = _mm256_mul_ps(_mm256_fmadd_ps(s2, p, s2), s1);
    const __m256 saturated = _mm256_mul_ps(s1, s1);
    const __m256 beyond = _mm256_cmp_ps(magnitude, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256 result = _mm256_blendv_ps(_mm256_fmadd_ps(k, p, k), scaled, extreme);
    return _mm256_blendv_ps(result, saturated, beyond);
}

}  // namespace

void fast_exp8(const float *input, float *output) { _mm256_storeu_ps(output, exp8(_mm256_loadu_ps(input))); }

void softmax_rows_avx2(const float *x, float *y, int64_t rows, int32_t n) {
    if (n <= 0) return;
    for (int64_t i = 0; i < rows; i++) {
        const float *in = x + i * n;
        float *out = y + i * n;
        __m256 maximum8 = _mm256_loadu_ps(in);
        for (int32_t j = 8; j < n; j += 8) maximum8 = _mm256_max_ps(maximum8, _mm256_loadu_ps(in + j));
        // The two halves first, then lanes {0,1} against {2,3}, then 0 against 1.
        __m128 maximum = _mm_max_ps(_mm256_castps256_ps128(maximum8), _mm256_extractf128_ps(maximum8, 1));
        maximum = _mm_max_ps(maximum, _mm_movehl_ps(maximum, maximum));
        maximum = _mm_max_ss(maximum, _mm_shuffle_ps(maximum, maximum, 1));
        const __m256 broadcast = _mm256_broadcastss_ps(maximum);

        __m256 sum8 = _mm256_setzero_ps();
        for (int32_t j = 0; j < n; j += 8) {
            const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(in + j), broadcast));
            _mm256_storeu_ps(out + j, e);
            sum8 = _mm256_add_ps(sum8, e);
        }
        // ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)).
        __m128 sum = _mm_add_ps(_mm256_castps256_ps128(sum8), _mm256_extractf128_ps(sum8, 1));
        sum = _mm_hadd_ps(sum, sum);
        sum = _mm_hadd_ps(sum, sum);
        const __m256 reciprocal = _mm256_set1_ps(1.0f / _mm_cvtss_f32(sum));
        for (int32_t j = 0; j < n; j += 8) {
            _mm256_storeu_ps(out + j, _mm256_mul_ps(_mm256_loadu_ps(out + j), reciprocal));
        }
    }
}
