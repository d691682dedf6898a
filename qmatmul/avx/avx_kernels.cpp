// AVX members of the kernel table (isa_block 2): the SSE4.1 kernels with
// their float work on two 8-lane vectors per block row (rows 0-7, 8-15).
// Integer work stays on 128-bit vectors (AVX has no 256-bit integer
// instructions); each pair of 4-row int32 vectors is joined before its
// conversion. Every float operation is the SSE4.1 level's, lane for lane,
// and nothing is fused, so both levels give the same bits.
#include "qmatmul/avx/avx_group_sums.h"
#include "qmatmul/sse41/sse41_kernels.h"

namespace {

struct avx_lanes {
    using vec = __m256;
    static constexpr int lanes = 8;
    static constexpr int vectors = 2;
    static vec load(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, vec v) { _mm256_storeu_ps(p, v); }
    static vec set1(float v) { return _mm256_set1_ps(v); }
    static vec add(vec a, vec b) { return _mm256_add_ps(a, b); }
    static vec mul(vec a, vec b) { return _mm256_mul_ps(a, b); }
    static vec rows_to_float(const __m128i z[4], int j) {
        return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(z[2 * j]), z[2 * j + 1], 1));
    }
    static void group_sums(cpu_device_t *dev, const float *x, float *sums, int64_t count) {
        avx_group_sums(dev, x, sums, count);
    }
};

}  // namespace

SECTION_LEVEL_MEMBERS(avx, avx_lanes)
