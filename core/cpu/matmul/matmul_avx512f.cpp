// The AVX-512F kernels of the CPU dense product (op 20): the blocked product
// of core/cpu/matmul/matmul_blocked.h on 16-lane vectors (two per element's 32
// sums), with the same bits as the AVX2 kernels.
#include <immintrin.h>

#include "core/cpu/matmul/matmul_blocked.h"
#include "core/cpu/matmul/matmul_tasks.h"

namespace {

// Register tile: 6 x rows by 2 w rows, 24 accumulators, the w rows' four
// vectors and one x vector.
struct avx512f_vectors {
    using vec = __m512;
    static constexpr int lanes = 16;
    static constexpr int rows = 6;
    static constexpr int cols = 2;
    static vec load(const float *p) { return _mm512_loadu_ps(p); }
    static void store(float *p, vec v) { _mm512_storeu_ps(p, v); }
    static vec fma(vec a, vec b, vec c) { return _mm512_fmadd_ps(a, b, c); }
};

}  // namespace

void matmul_blocked_task_avx512f(void *context, size_t thread, size_t a) {
    matmul_blocked_item<avx512f_vectors>(context, thread, a);
}
