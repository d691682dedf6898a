// Four-lane e^x shared by the SSE4.1 kernels (softmax rows, fused
// attention); no fused multiply-add at this level. Include only from
// translation units built with SSE4.1; static for the same reason as
// avx2_exp8.
#pragma once

#include <smmintrin.h>

// e^x per lane; see avx2_exp8 (core/cpu/exp_avx2.h) for the method. The extreme-range formulas
// run for the whole group of four when any lane needs them.
static inline __m128 sse41_exp4(__m128 x) {
    const __m128 log2e = _mm_set1_ps(0x1.715476p+0f);
    const __m128 round = _mm_set1_ps(0x1.8p+23f);
    const __m128 c1 = _mm_set1_ps(0x1.62e4p-1f);
    const __m128 c2 = _mm_set1_ps(0x1.7f7d1cp-20f);
    const __m128 p1 = _mm_set1_ps(0x1.ffffecp-1f);
    const __m128 p2 = _mm_set1_ps(0x1.fffdb6p-2f);
    const __m128 p3 = _mm_set1_ps(0x1.555e66p-3f);
    const __m128 p4 = _mm_set1_ps(0x1.573e2ep-5f);
    const __m128 p5 = _mm_set1_ps(0x1.0e402p-7f);

    const __m128 z = _mm_add_ps(_mm_mul_ps(x, log2e), round);
    const __m128 kn = _mm_sub_ps(z, round);
    __m128 b = _mm_sub_ps(x, _mm_mul_ps(kn, c1));
    b = _mm_sub_ps(b, _mm_mul_ps(kn, c2));
    const __m128 u = _mm_mul_ps(b, b);
    const __m128 inner_high = _mm_add_ps(_mm_mul_ps(p5, b), p4);
    const __m128 inner_low = _mm_add_ps(_mm_mul_ps(p3, b), p2);
    const __m128 p = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(inner_high, u), inner_low), u), _mm_mul_ps(p1, b));
    const __m128i e = _mm_slli_epi32(_mm_castps_si128(z), 23);
    const __m128 k = _mm_castsi128_ps(_mm_add_epi32(e, _mm_set1_epi32(0x3F800000)));
    const __m128 common = _mm_add_ps(_mm_mul_ps(p, k), k);

    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), kn);
    const __m128 extreme = _mm_cmpgt_ps(magnitude, _mm_set1_ps(126.0f));
    if (_mm_movemask_ps(extreme) == 0) return common;

    // Split 2^k over two factors so that results near overflow and in the
    // subnormal range come out right; integer lanes wrap modulo 2^32.
    const __m128i g = _mm_and_si128(_mm_castps_si128(_mm_cmple_ps(kn, _mm_setzero_ps())),
                                    _mm_set1_epi32(static_cast<int>(0x82000000u)));
    const __m128 s1 = _mm_castsi128_ps(_mm_add_epi32(g, _mm_set1_epi32(0x7F000000)));
    const __m128 s2 = _mm_castsi128_ps(_mm_sub_epi32(e, g));
    const __m128 scaled = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(p, s2), s2), s1);
    const __m128 saturated = _mm_mul_ps(s1, s1);
    const __m128 beyond = _mm_cmpgt_ps(magnitude, _mm_set1_ps(192.0f));
    __m128 result = _mm_blendv_ps(common, scaled, extreme);
    return _mm_blendv_ps(result, saturated, beyond);
}
