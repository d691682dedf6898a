// Activations by table interpolation, 8 lanes with gathers: GELU (tanh form)
// with a fused multiply-add, the other tables with a multiply then an add,
// as the scalar kernel computes them.
#include <immintrin.h>

#include "core/cpu/elementwise/activation_kernels.h"

namespace {

// fused selects one rounding (FMA) for GELU tanh or two for the other tables.
template <bool fused>
inline __m256 table_lanes(__m256 x, const float *entries, __m256 lo, __m256 hi, __m256 shift, __m256 scale) {
    // Lanes outside (lo, hi), NaN included, are looked up at 0 and replaced below.
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(x, lo, _CMP_GT_OQ), _mm256_cmp_ps(x, hi, _CMP_LT_OQ));
    // Zeroing the out-of-range and NaN lanes gives every lane a gather index inside the table.
    const __m256 xm = _mm256_and_ps(inside, x);
    const __m256 p = _mm256_mul_ps(_mm256_add_ps(xm, shift), scale);
    // Truncation, then a clamp to [0, 4095], matches the scalar index.
    __m256i index = _mm256_cvttps_epi32(p);
    index = _mm256_max_epi32(_mm256_min_epi32(index, _mm256_set1_epi32(ACTIVATION_TABLE_SIZE - 1)),
                             _mm256_setzero_si256());
    const __m256 fraction = _mm256_sub_ps(p, _mm256_cvtepi32_ps(index));
    // A scale of 4 turns each index into a byte offset; the gather from entries + 1 fetches each
    // lane's right neighbour.
    const __m256 low = _mm256_i32gather_ps(entries, index, 4);
    const __m256 high = _mm256_i32gather_ps(entries + 1, index, 4);
    __m256 y = fused ? _mm256_fmadd_ps(fraction, _mm256_sub_ps(high, low), low)
                     : _mm256_add_ps(_mm256_mul_ps(fraction, _mm256_sub_ps(high, low)), low);
    // Lanes at or below lo are cleared to 0.0.
    y = _mm256_andnot_ps(_mm256_cmp_ps(x, lo, _CMP_LE_OQ), y);
    // Lanes at or above hi take x; NaN fails both tests and keeps the value looked up at 0.
    return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, hi, _CMP_GE_OQ));
}

template <bool fused>
int64_t table_kernel(float *y, const float *x, int64_t n, const activation_table_t *table) {
    const __m256 lo = _mm256_set1_ps(table->lo);
    const __m256 hi = _mm256_set1_ps(table->hi);
    const __m256 shift = _mm256_set1_ps(table->shift);
    const __m256 scale = _mm256_set1_ps(table->scale);
    int64_t i = 0;
    // Two vectors per step, 16 elements; the return value i is how many were written.
    for (; i + 16 <= n; i += 16) {
        const __m256 a = table_lanes<fused>(_mm256_loadu_ps(x + i), table->entries, lo, hi, shift, scale);
        const __m256 b = table_lanes<fused>(_mm256_loadu_ps(x + i + 8), table->entries, lo, hi, shift, scale);
        _mm256_storeu_ps(y + i, a);
        _mm256_storeu_ps(y + i + 8, b);
    }
    return i;
}

}  // namespace

int64_t gelu_tanh_avx2_kernel(float *y, const float *x, int64_t n, const activation_table_t *table) {
    return table_kernel<true>(y, x, n, table);
}

int64_t activation_avx2_kernel(float *y, const float *x, int64_t n, const activation_table_t *table) {
    return table_kernel<false>(y, x, n, table);
}
