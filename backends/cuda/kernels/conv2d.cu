// Two-dimensional convolution with stride and zero border: one block per
// output element (batch and output channel on grid x, output row on y,
// output column on z, each stepping by its launched extent). The block's
// threads split the in_channels x kernel_height x kernel_width products
// (taps in the border are skipped) and add them in a block-wide reduction.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void conv2d_kernel(float *output, const float *input, const float *weights, int32_t stride, int32_t pad,
                              int32_t batch, int32_t out_channels, int32_t in_channels, int32_t height, int32_t width,
                              int32_t kernel_height, int32_t kernel_width, int32_t out_height, int32_t out_width) {
    __shared__ float partials[32];
    const int64_t planes = static_cast<int64_t>(batch) * out_channels;
    const int64_t taps = static_cast<int64_t>(kernel_height) * kernel_width;
    const int64_t products = static_cast<int64_t>(in_channels) * taps;
    for (int64_t plane = blockIdx.x; plane < planes; plane += gridDim.x) {
        const int64_t b = plane / out_channels;
        const int64_t oc = plane % out_channels;
        const float *kernel = weights + oc * products;
        for (int64_t oy = blockIdx.y; oy < out_height; oy += gridDim.y) {
            for (int64_t ox = blockIdx.z; ox < out_width; ox += gridDim.z) {
                float sum = 0.0f;
                for (int64_t p = threadIdx.x; p < products; p += blockDim.x) {
                    const int64_t ic = p / taps;
                    const int64_t ky = (p % taps) / kernel_width;
                    const int64_t kx = p % kernel_width;
                    const int64_t iy = oy * stride - pad + ky;
                    const int64_t ix = ox * stride - pad + kx;
                    if (iy < 0 || iy >= height || ix < 0 || ix >= width) continue;
                    sum += input[((b * in_channels + ic) * height + iy) * width + ix] * kernel[p];
                }
                sum = kr_block_sum(sum, partials);
                if (threadIdx.x == 0) output[((plane * out_height) + oy) * out_width + ox] = sum;
            }
        }
    }
}
