// The convolution task at the AVX2 level: one 8-lane accumulator fed by
// fused multiply-adds per group of 8 channels.
#include <immintrin.h>

#include "core/cpu/conv2d/conv2d.h"

namespace {

struct avx2_accumulator_t {
    __m256 lanes = _mm256_setzero_ps();
    void add(const float *v, const float *p, int64_t channels) {  // channels % 8 == 0
        __m256 a = lanes;  // a local: a member could alias v and p
        for (int64_t c = 0; c < channels; c += 8) {
            a = _mm256_fmadd_ps(_mm256_loadu_ps(v + c), _mm256_loadu_ps(p + c), a);
        }
        lanes = a;
    }
    float result() const {
        const __m128 half = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
        float b[4];
        _mm_storeu_ps(b, half);
        return (b[0] + b[2]) + (b[1] + b[3]);
    }
};

}  // namespace

void conv2d_task_avx2(void *context, size_t item) {
    conv2d_run_item<avx2_accumulator_t>(static_cast<const conv2d_task_context_t *>(context), item);
}
