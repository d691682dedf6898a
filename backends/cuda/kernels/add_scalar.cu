// output[i] = input[i] + value, one thread per element, stepping by the
// launched grid.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void add_scalar_kernel(float *output, const float *input, float value, int32_t n) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        output[i] = input[i] + value;
    }
}
