// SSE4.1 members of the kernel table (isa_block 3): widths 1-4 on the
// integer path, 5-8 on the float path, float work on four 4-lane vectors
// per block row (rows 0-3, 4-7, 8-11, 12-15). The group sums are the
// four-groups-per-step pass that the SSE2 level uses as well.
#include "qmatmul/sse2/sse2_common.h"
#include "qmatmul/sse41/sse41_kernels.h"

namespace {

struct sse41_lanes {
    using vec = __m128;
    static constexpr int lanes = 4;
    static constexpr int vectors = 4;
    static vec load(const float *p) { return _mm_loadu_ps(p); }
    static void store(float *p, vec v) { _mm_storeu_ps(p, v); }
    static vec set1(float v) { return _mm_set1_ps(v); }
    static vec add(vec a, vec b) { return _mm_add_ps(a, b); }
    static vec mul(vec a, vec b) { return _mm_mul_ps(a, b); }
    static vec rows_to_float(const __m128i z[4], int j) { return _mm_cvtepi32_ps(z[j]); }
    static void group_sums(cpu_device_t *dev, const float *x, float *sums, int64_t count) {
        sse2_group_sums(dev, x, sums, count);
    }
};

}  // namespace

SECTION_LEVEL_MEMBERS(sse41, sse41_lanes)
