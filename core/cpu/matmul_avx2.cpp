// The AVX2 element kernel of the CPU dense product (op 20).
#include <immintrin.h>

#include "core/cpu/matmul_tasks.h"

namespace {

// Dot product of two rows of k floats. k must be a multiple of 32: each pass reads 32 floats of
// each row with unaligned loads into four separate fused accumulators, and no tail is handled.
float dot_avx2(const float *x, const float *w, int64_t k) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int64_t t = 0; t < k; t += 32) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + t), _mm256_loadu_ps(w + t), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + t + 8), _mm256_loadu_ps(w + t + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + t + 16), _mm256_loadu_ps(w + t + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + t + 24), _mm256_loadu_ps(w + t + 24), a3);
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(a2, a3), _mm256_add_ps(a0, a1));
    const __m128 v = _mm_add_ps(_mm256_extractf128_ps(s, 1), _mm256_castps256_ps128(s));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

void matmul_task_avx2(void *opaque, size_t slice) {
    const matmul_task_context_t *context = static_cast<const matmul_task_context_t *>(opaque);
    // With 10 elements over 4 slices the bounds are [0,2), [2,5), [5,7) and [7,10). Consecutive
    // slices share edges, so every element is written by exactly one slice.
    const uint64_t begin = slice * context->elements / context->slices;
    const uint64_t end = (slice + 1) * context->elements / context->slices;
    for (uint64_t e = begin; e < end; e++) {
        // Element e maps to row i of x and row j of w; with n = 3, e = 7 gives i = 2 and j = 1.
        const int64_t i = static_cast<int64_t>(e / context->n), j = static_cast<int64_t>(e % context->n);
        context->y[e] = dot_avx2(context->x + i * context->k, context->w + j * context->k, context->k);
    }
}
