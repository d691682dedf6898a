// GELU in its error-function form, one thread per element:
// 0.5 x (1 + erf(x / sqrt(2))).
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__global__ void gelu_erf_kernel(float *output, const float *input, int32_t n) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        const float x = input[i];
        output[i] = (x * 0.5f) * (erff(x * 0.70710677f) + 1.0f);
    }
}
