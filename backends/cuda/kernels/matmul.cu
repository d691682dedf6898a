// y = x * w^T with w stored one row per output column. Block 32 x 8: warp y
// of a block computes output (row blockIdx.x, column 8 * Y + y) for the grid
// rows Y it walks; its lanes split the dot product and combine the partial
// sums with shuffles. Rows and columns step by the launched extents.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void matmul_kernel(float *output, const float *x, const float *w, int32_t m, int32_t n, int32_t k) {
    const int lane = threadIdx.x;
    for (int64_t row = blockIdx.x; row < m; row += gridDim.x) {
        const float *x_row = x + row * k;
        for (int64_t column = static_cast<int64_t>(blockIdx.y) * blockDim.y + threadIdx.y; column < n;
             column += static_cast<int64_t>(gridDim.y) * blockDim.y) {
            const float *w_row = w + column * k;
            float sum = 0.0f;
            for (int64_t t = lane; t < k; t += 32) sum += x_row[t] * w_row[t];
            sum = kr_warp_sum(sum);
            if (lane == 0) output[row * n + column] = sum;
        }
    }
}
