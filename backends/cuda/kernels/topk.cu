// Top-k of every row: one thread per row (stepping by the launched grid)
// writes the row's k largest scores and their indices, best first.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/topk_select.cuh"

__global__ void topk_kernel(int32_t *indices, float *weights, const float *y, int32_t n, int32_t k,
                            int32_t num_experts) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        kr_topk_row(y + i * num_experts, num_experts, k, indices + i * k, weights + i * k);
    }
}
