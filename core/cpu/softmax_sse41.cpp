// SSE4.1 row softmax member and its four-lane exponential (no fused
// multiply-add at this level: every step is a separate multiply and add).
#include <smmintrin.h>

#include "core/cpu/softmax_kernels.h"

namespace {

// e^x per lane; see fast_exp8 for the method. The extreme-range formulas
// run for the whole group of four when any lane needs them.
inline __m128 exp4(__m128 x) {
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

}  // namespace

void fast_exp4_sse41(const float *input, float *output) { _mm_storeu_ps(output, exp4(_mm_loadu_ps(input))); }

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
            const __m128 e = exp4(_mm_sub_ps(_mm_loadu_ps(in + j), maximum));
            _mm_storeu_ps(out + j, e);
            sum = _mm_add_ps(sum, e);
        }
        sum = _mm_hadd_ps(sum, sum);  // (s0 + s1) and (s2 + s3)
        sum = _mm_hadd_ps(sum, sum);
        const __m128 reciprocal = _mm_set1_ps(1.0f / _mm_cvtss_f32(sum));
        for (int32_t j = 0; j < n; j += 4) _mm_storeu_ps(out + j, _mm_mul_ps(_mm_loadu_ps(out + j), reciprocal));
    }
}
