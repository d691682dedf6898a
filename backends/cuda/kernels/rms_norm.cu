// RMS norm: one block per row (stepping by the launched grid). The sum of
// squares is a block-wide reduction; each thread then scales the elements it
// read, so the output may be the input.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void rms_norm_kernel(float *output, const float *input, const float *weight, float eps, int32_t m,
                                int32_t n) {
    __shared__ float partials[32];
    const float count = static_cast<float>(n);
    for (int64_t r = blockIdx.x; r < m; r += gridDim.x) {
        const float *x = input + r * n;
        float *y = output + r * n;
        float squares = 0.0f;
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) squares += x[j] * x[j];
        squares = kr_block_sum(squares, partials);
        const float inv = 1.0f / sqrtf(squares / count + eps);
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) y[j] = (x[j] * inv) * weight[j];
    }
}
