// The convolution task at the SSE4.1 level: one 4-lane accumulator, a
// multiply then an add per group of 4 channels.
#include <smmintrin.h>

#include "core/cpu/conv2d/conv2d.h"

namespace {

struct sse41_accumulator_t {
    __m128 lanes = _mm_setzero_ps();
    void add(const float *v, const float *p, int64_t channels) {  // channels % 4 == 0
        __m128 a = lanes;  // a local: a member could alias v and p
        for (int64_t c = 0; c < channels; c += 4) {
            a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(v + c), _mm_loadu_ps(p + c)));
        }
        lanes = a;
    }
    float result() const {
        float a[4];
        _mm_storeu_ps(a, lanes);
        return (a[0] + a[2]) + (a[1] + a[3]);
    }
};

}  // namespace

void conv2d_task_sse41(void *context, size_t item) {
    conv2d_run_item<sse41_accumulator_t>(static_cast<const conv2d_task_context_t *>(context), item);
}
