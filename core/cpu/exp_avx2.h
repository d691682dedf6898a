// Eight-lane e^x shared by the AVX2 kernels (softmax rows, fused attention).
// Include only from translation units built with AVX2 and FMA; static so
// that no copy of it is shared with code of another level.
#pragma once

#include <immintrin.h>

// e^x per lane. z = x * log2(e) + 1.5 * 2^23 leaves the integer k nearest to
// x * log2(e) in the low mantissa bits; the argument is reduced to
// b = x - k * ln 2 (ln 2 split in two parts), e^b - 1 comes from a degree-5
// polynomial and 2^k is built from k's bits.
static inline __m256 avx2_exp8(__m256 x) {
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
