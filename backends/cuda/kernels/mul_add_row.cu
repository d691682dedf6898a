// y[r][j] = rhs[j] * lhs[r][j] + y[r][j] over m rows of n floats, the
// product and the sum each rounded. Threads of an 8 x 8 block take
// (row, column) = (x, y); both grid axes step by the launched extent.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void mul_add_row_kernel(float *y, const float *lhs, const float *rhs, int32_t m, int32_t n) {
    const int64_t row_step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    const int64_t column_step = static_cast<int64_t>(gridDim.y) * blockDim.y;
    for (int64_t r = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; r < m; r += row_step) {
        for (int64_t j = static_cast<int64_t>(blockIdx.y) * blockDim.y + threadIdx.y; j < n; j += column_step) {
            y[r * n + j] = rhs[j] * lhs[r * n + j] + y[r * n + j];
        }
    }
}
