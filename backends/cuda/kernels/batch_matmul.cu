// A batch of products y[item] = x[item] * w^T, item = (batch, d1, d2), the w
// matrix chosen by the d1 index (w_per_d1 non-zero) or the d2 index. One
// warp per left row (grid x, y, z = batch, d1, d2, each stepping by the
// launched extent); for each output column the lanes split the dot product
// and combine it with shuffles.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void batch_matmul_kernel(float *output, const float *x, const float *w, int32_t w_per_d1, int32_t batch,
                                    int32_t d1, int32_t d2, int32_t w_rows, int32_t k) {
    const int lane = threadIdx.x;
    const int64_t length = k > 0 ? k : 0;
    for (int64_t a = blockIdx.x; a < batch; a += gridDim.x) {
        for (int64_t b = blockIdx.y; b < d1; b += gridDim.y) {
            for (int64_t c = blockIdx.z; c < d2; c += gridDim.z) {
                const int64_t item = (a * d1 + b) * d2 + c;
                const float *x_row = x + item * length;
                const float *w_matrix = w + (w_per_d1 != 0 ? b : c) * w_rows * length;
                for (int64_t l = 0; l < w_rows; l++) {
                    const float *w_row = w_matrix + l * length;
                    float sum = 0.0f;
                    for (int64_t t = lane; t < length; t += 32) sum += x_row[t] * w_row[t];
                    sum = kr_warp_sum(sum);
                    if (lane == 0) output[item * w_rows + l] = sum;
                }
            }
        }
    }
}
