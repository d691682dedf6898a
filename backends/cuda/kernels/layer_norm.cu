// Layer norm: one block per row (stepping by the launched grid). The mean
// and then the sum of squared deviations are block-wide reductions; each
// thread then normalises the elements it read, so the output may be the
// input.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void layer_norm_kernel(float *output, const float *input, const float *weight, const float *bias,
                                  float eps, int32_t m, int32_t n) {
    __shared__ float partials[32];
    const float count = static_cast<float>(n);
    for (int64_t r = blockIdx.x; r < m; r += gridDim.x) {
        const float *x = input + r * n;
        float *y = output + r * n;
        float sum = 0.0f;
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) sum += x[j];
        const float mean = kr_block_sum(sum, partials) / count;
        float squares = 0.0f;
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) {
            const float deviation = x[j] - mean;
            squares += deviation * deviation;
        }
        const float variance = kr_block_sum(squares, partials) / count + eps;
        const float inv = 1.0f / sqrtf(variance);
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) {
            y[j] = ((x[j] - mean) * inv) * weight[j] + bias[j];
        }
    }
}
