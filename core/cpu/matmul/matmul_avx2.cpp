// The AVX2 kernels of the CPU dense product (op 20): the blocked product of
// core/cpu/matmul/matmul_blocked.h on 8-lane vectors (four per element's 32 sums).
#include <immintrin.h>

#include "core/cpu/matmul/matmul_blocked.h"
#include "core/cpu/matmul/matmul_tasks.h"

namespace {

// Register tile: 3 x rows by 1 w row, 12 accumulators, the w row's four
// vectors, x read as a memory operand of the multiply-add.
struct avx2_vectors {
    using vec = __m256;
    static constexpr int lanes = 8;
    static constexpr int rows = 3;
    static constexpr int cols = 1;
    static vec load(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, vec v) { _mm256_storeu_ps(p, v); }
    static vec fma(vec a, vec b, vec c) { return _mm256_fmadd_ps(a, b, c); }
};

}  // namespace

void matmul_blocked_task_avx2(void *context, size_t thread, size_t a) {
    matmul_blocked_item<avx2_vectors>(context, thread, a);
}
