// The convolution task at the SSE4.1 level: one 4-lane accumulator, a
// multiply then an add per group of 4 channels.
#include <smmintrin.h>

#include "core/cpu/conv2d.h"

// One item covers image item / out_channels and output channel item mod out_channels. Every output
// element is summed in one 4-lane vector over ky, then kx, then the channels in groups of four.
void conv2d_task_sse41(void *opaque, size_t item) {
    const conv2d_task_context_t *task = static_cast<const conv2d_task_context_t *>(opaque);
    const int64_t b = static_cast<int64_t>(item) / task->out_channels;
    const int64_t oc = static_cast<int64_t>(item) % task->out_channels;
    const int64_t channels = task->in_channels;  // a multiple of 4
    const float *kernel = task->weights + oc * task->kernel_height * task->kernel_width * channels;
    const float *image = task->padded + b * task->padded_height * task->padded_width * channels;
    // Because output is [batch][out_channels] planes and item = b * out_channels + oc, item *
    // out_height * out_width is exactly that plane.
    float *out = task->output + item * task->out_height * task->out_width;
    for (int64_t oy = 0; oy < task->out_height; oy++) {
        for (int64_t ox = 0; ox < task->out_width; ox++) {
            __m128 acc = _mm_setzero_ps();
            for (int64_t ky = 0; ky < task->kernel_height; ky++) {
                for (int64_t kx = 0; kx < task->kernel_width; kx++) {
                    const float *p =
                        image + ((oy * task->stride + ky) * task->padded_width + ox * task->stride + kx) * channels;
                    const float *v = kernel + (ky * task->kernel_width + kx) * channels;
                    for (int64_t c = 0; c < channels; c += 4) {
                        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(v + c), _mm_loadu_ps(p + c)));
                    }
                }
            }
            float lanes[4];
            _mm_storeu_ps(lanes, acc);
            // Lane l holds the channels c with c mod 4 = l: with 8 channels, lane 0 sums channels
            // 0 and 4 at every tap.
            out[oy * task->out_width + ox] = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
        }
    }
}
