// output[i] = lhs[i] + rhs[i], one thread per element, stepping by the
// launched grid (the launcher's grid covers n, so the loop runs once; it
// keeps the kernel correct for any grid).
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void add_kernel(float *output, const float *lhs, const float *rhs, int32_t n) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        output[i] = lhs[i] + rhs[i];
    }
}
