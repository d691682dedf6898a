// The CPU convolution's tasks and the record they share.
//
// cpu_conv2d copies the input into a zero-bordered channels-innermost image
// and the weights into [out_channels][kernel_height][kernel_width]
// [in_channels] order, so each task's inner loop runs over contiguous
// channels with no bounds tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct conv2d_task_context_t {
    float *output;          // [batch][out_channels][out_height][out_width]
    const float *padded;    // [batch][padded_height][padded_width][in_channels]
    const float *weights;   // [out_channels][kernel_height][kernel_width][in_channels]
    int64_t out_channels;
    int64_t in_channels;
    int64_t out_height;
    int64_t out_width;
    int64_t padded_height;
    int64_t padded_width;
    int64_t kernel_height;
    int64_t kernel_width;
    int64_t stride;
};

namespace {

// The loops of one item, shared by the tasks of every level. Accumulator
// starts at 0 when constructed, `add(v, p, channels)` takes the products of
// one tap (ky, kx) over all channels, `result()` gives the sum. This header
// is compiled into each level's file with that level's flags; the anonymous
// namespace keeps every copy internal to its file, so the linker can never
// hand one level's copy to another.
template <typename Accumulator>
inline void conv2d_run_item(const conv2d_task_context_t *task, size_t item) {
    const int64_t b = static_cast<int64_t>(item) / task->out_channels;
    const int64_t oc = static_cast<int64_t>(item) % task->out_channels;
    const int64_t channels = task->in_channels;
    const float *kernel = task->weights + oc * task->kernel_height * task->kernel_width * channels;
    const float *image = task->padded + b * task->padded_height * task->padded_width * channels;
    float *out = task->output + static_cast<int64_t>(item) * task->out_height * task->out_width;
    for (int64_t oy = 0; oy < task->out_height; oy++) {
        for (int64_t ox = 0; ox < task->out_width; ox++) {
            Accumulator accumulator;
            for (int64_t ky = 0; ky < task->kernel_height; ky++) {
                for (int64_t kx = 0; kx < task->kernel_width; kx++) {
                    const float *p =
                        image + ((oy * task->stride + ky) * task->padded_width + ox * task->stride + kx) * channels;
                    accumulator.add(kernel + (ky * task->kernel_width + kx) * channels, p, channels);
                }
            }
            out[oy * task->out_width + ox] = accumulator.result();
        }
    }
}

}  // namespace

// Item a computes every output element of image a / out_channels and output
// channel a mod out_channels, summing over ky, kx, then the channels. The
// output is written, never read. Every tap lies inside the bordered copy:
// (out_height - 1) * stride + kernel_height <= padded_height, and likewise
// for the width.
//   conv2d_task: one float sum, any channel count.
//   conv2d_task_sse41: 4 lanes, multiply then add; in_channels % 4 == 0.
//   conv2d_task_avx2: 8 lanes with fused multiply-adds; in_channels % 8 == 0.
void conv2d_task(void *context, size_t item);
void conv2d_task_sse41(void *context, size_t item);
void conv2d_task_avx2(void *context, size_t item);
