// Elementwise addition, 8 floats per step. Only AVX instructions are used;
// the kernel runs at the AVX2 level of the dispatch.
#include <immintrin.h>

#include "core/cpu/elementwise/elementwise_kernels.h"

void add_avx2_kernel(float *output, const float *lhs, const float *rhs, int64_t n) {
    for (int64_t i = 0; i < n; i += 8) {
        _mm256_storeu_ps(output + i, _mm256_add_ps(_mm256_loadu_ps(lhs + i), _mm256_loadu_ps(rhs + i)));
    }
}
