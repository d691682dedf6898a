// Elementwise addition, 4 floats per step.
#include <smmintrin.h>

#include "core/cpu/elementwise/elementwise_kernels.h"

// The loop has no tail step, so it always covers whole groups of four: for n = 10 the steps start
// at 0, 4 and 8.
void add_sse41_kernel(float *output, const float *lhs, const float *rhs, int64_t n) {
    for (int64_t i = 0; i < n; i += 4) {
        _mm_storeu_ps(output + i, _mm_add_ps(_mm_loadu_ps(lhs + i), _mm_loadu_ps(rhs + i)));
    }
}
