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
