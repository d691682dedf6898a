// SiLU, x / (1 + exp(-x)), one thread per element. Both branches keep the
// exponential's argument non-positive, so no intermediate overflows; NaN
// takes the second.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__device__ inline float silu_value(float x) {
    if (x >= 0.0f) return x / (expf(-x) + 1.0f);
    const float e = expf(x);
    return (e / (1.0f + e)) * x;
}

__global__ void silu_kernel(float *output, const float *input, int32_t n) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        output[i] = silu_value(input[i]);
    }
}
