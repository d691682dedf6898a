// Mean of m rows of n floats: one thread per column (stepping by the
// launched grid), summing the rows in order from 0 and dividing by m, as the
// host implementation does (m = 0 gives NaN).
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void mean_rows_kernel(float *output, const float *input, int32_t m, int32_t n) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    const float count = static_cast<float>(m);
    for (int64_t j = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; j < n; j += step) {
        float sum = 0.0f;
        for (int64_t r = 0; r < m; r++) sum += input[r * n + j];
        output[j] = sum / count;
    }
}
