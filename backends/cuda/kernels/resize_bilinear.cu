// Bilinear resize with aligned corners of [height][width][channels] float
// images: block (i, j) computes output pixel (i, j) (both axes stepping by
// the launched extent), its threads taking the channels 256 apart. The source
// point is i (in - 1) / (out - 1) on each axis (0 for an axis of one
// output), its four neighbours clamped to the image. Every product and sum
// is rounded as in the host implementation.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__device__ inline int64_t bilinear_clamp(int64_t index, int64_t size) {
    return index < 0 ? 0 : (index >= size ? size - 1 : index);
}

__global__ void resize_bilinear_kernel(float *output, const float *input, int32_t output_height,
                                       int32_t output_width, int32_t input_height, int32_t input_width,
                                       int32_t channels) {
    const int64_t in_h = input_height, in_w = input_width;
    for (int64_t i = blockIdx.x; i < output_height; i += gridDim.x) {
        const float sy = output_height == 1 ? 0.0f
                                            : (static_cast<float>(i) * static_cast<float>(in_h - 1)) /
                                                  static_cast<float>(output_height - 1);
        const int64_t y0 = bilinear_clamp(static_cast<int64_t>(floorf(sy)), in_h);
        const int64_t y1 = y0 + 1 < in_h ? y0 + 1 : in_h - 1;
        const float fy = sy - static_cast<float>(y0);
        for (int64_t j = blockIdx.y; j < output_width; j += gridDim.y) {
            const float sx = output_width == 1 ? 0.0f
                                               : (static_cast<float>(j) * static_cast<float>(in_w - 1)) /
                                                     static_cast<float>(output_width - 1);
            const int64_t x0 = bilinear_clamp(static_cast<int64_t>(floorf(sx)), in_w);
            const int64_t x1 = x0 + 1 < in_w ? x0 + 1 : in_w - 1;
            const float fx = sx - static_cast<float>(x0);
            const float w00 = (1.0f - fy) * (1.0f - fx);
            const float w01 = (1.0f - fy) * fx;
            const float w10 = fy * (1.0f - fx);
            const float w11 = fy * fx;
            const float *p00 = input + (y0 * in_w + x0) * channels;
            const float *p01 = input + (y0 * in_w + x1) * channels;
            const float *p10 = input + (y1 * in_w + x0) * channels;
            const float *p11 = input + (y1 * in_w + x1) * channels;
            float *out = output + (i * output_width + j) * channels;
            for (int64_t c = threadIdx.x; c < channels; c += blockDim.x) {
                out[c] = ((w00 * p00[c] + w01 * p01[c]) + w10 * p10[c]) + w11 * p11[c];
            }
        }
    }
}
