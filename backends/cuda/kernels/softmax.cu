// Row softmax: one block per row (stepping by the launched grid), the
// block's threads taking the row's elements 512 apart. The row's fmaxf
// maximum and the sum of the exponentials are block-wide reductions; each
// exponential is written before the sum is known and scaled by the
// reciprocal of the sum afterwards. Each element is read and written by one
// thread only, so the output may be the input.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void softmax_kernel(float *output, const float *input, int32_t m, int32_t n) {
    __shared__ float partials[32];
    for (int64_t r = blockIdx.x; r < m; r += gridDim.x) {
        const float *x = input + r * n;
        float *y = output + r * n;
        float maximum = -INFINITY;
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) maximum = fmaxf(maximum, x[j]);
        maximum = kr_block_max(maximum, partials);
        float sum = 0.0f;
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) {
            const float e = expf(x[j] - maximum);
            y[j] = e;
            sum += e;
        }
        const float reciprocal = 1.0f / kr_block_sum(sum, partials);
        for (int32_t j = threadIdx.x; j < n; j += blockDim.x) y[j] = y[j] * reciprocal;
    }
}
