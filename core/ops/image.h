// Image ops: bicubic (OP_RESIZE_BICUBIC, 8) and aligned-corner bilinear
// (OP_RESIZE_BILINEAR, 9) resizing of float32 images with interleaved
// channels, linear resampling of matrix rows (OP_RESIZE_LINEAR, 19) and
// two-dimensional convolution with stride and zero border (OP_CONV2D, 10).
#pragma once

#include <stdint.h>

#include "core/backend.h"

// Record of ops 8 and 9. Images are float32 [height][width][channels]; no
// byte offsets.
struct resize_args_t {
    buffer_t *output;  // float32 [output_height][output_width][channels]
    buffer_t *input;   // float32 [input_height][input_width][channels]
    int32_t output_height;
    int32_t output_width;
    int32_t input_height;
    int32_t input_width;
    int32_t channels;
};

// Record of op 19. Matrices are float32 [rows][row_length]; no byte offsets.
struct resize_linear_args_t {
    buffer_t *output;  // float32 [output_rows][row_length]
    buffer_t *input;   // float32 [input_rows][row_length]
    int32_t output_rows;
    int32_t input_rows;
    int32_t row_length;
};

// Record of op 10; no byte offsets. out_height = (height + 2 * pad -
// kernel_height) / stride + 1, out_width likewise.
struct conv2d_args_t {
    buffer_t *output;   // float32 [batch][out_channels][out_height][out_width]
    buffer_t *input;    // float32 [batch][in_channels][height][width]
    buffer_t *weights;  // float32 [out_channels][in_channels][kernel_height][kernel_width]
    int32_t stride;     // step of the kernel in both directions, >= 1
    int32_t pad;        // zero border added on every side of the input
    int32_t batch;
    int32_t out_channels;
    int32_t in_channels;
    int32_t height;
    int32_t width;
    int32_t kernel_height;
    int32_t kernel_width;
};

// The sizes of one convolution, derived and checked once.
struct conv2d_shape_t {
    int64_t out_height;
    int64_t out_width;
    int64_t padded_height;  // height + 2 * pad
    int64_t padded_width;   // width + 2 * pad
    int64_t output_bytes;
    int64_t input_bytes;
    int64_t weight_bytes;
};

// Checks a convolution record and derives its sizes. Status 3 with the name
// of the offending field in *field (nothing pushed) when a size is negative,
// the stride is below 1, the kernel does not fit the bordered input in both
// directions or a buffer's byte count exceeds INT32_MAX; 0 otherwise.
kr_status_t conv2d_shape(const conv2d_args_t *args, conv2d_shape_t *shape, const char **field);

// Allocator of the CPU convolution's work copies: cpu_aligned_alloc, unless a
// test replaces it to make an allocation fail.
extern void *(*conv2d_work_alloc)(int64_t size);
