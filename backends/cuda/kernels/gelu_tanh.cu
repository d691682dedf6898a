// GELU in its tanh form, one thread per element: u = sqrt(2 / pi) (x +
// 0.044715 x^3) with the last product in double, then 0.5 x (1 + tanh(u))
// with tanh written through one exponential (a large u gives y = x, a very
// negative one y = 0), in the host implementation's order of operations.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__device__ inline float gelu_tanh_value(float x) {
    const float cube = (x * x) * x;
    const float t = cube * 0.044715f + x;
    const float u = static_cast<float>(static_cast<double>(t) * 0.7978845608028654);
    const float e = expf(u + u);
    const float tanh_u = 1.0f - (1.0f / (e + 1.0f)) * 2.0f;
    return (tanh_u + 1.0f) * (x * 0.5f);
}

__global__ void gelu_tanh_kernel(float *output, const float *input, int32_t n) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        output[i] = gelu_tanh_value(input[i]);
    }
}
