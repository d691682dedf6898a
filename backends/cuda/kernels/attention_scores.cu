// scores[b][h][i][k] = (query[b][i][h] . keys[b][k][g]) * scale, g = h /
// (heads / kv_heads). One block per (batch, query, key) on grid (x, y, z),
// each axis stepping by the launched extent; warp y of the block takes the
// heads y, y + blockDim.y, ...; its lanes split the head dimension and
// combine the partial sums with shuffles.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void attention_scores_kernel(float *output, const float *query, const float *keys, int32_t batch,
                                        int32_t n, int32_t num_keys, int32_t num_heads, int32_t group,
                                        int32_t num_kv_heads, int32_t head_dimension, float scale) {
    const int64_t D = head_dimension;
    for (int64_t b = blockIdx.x; b < batch; b += gridDim.x) {
        for (int64_t i = blockIdx.y; i < n; i += gridDim.y) {
            for (int64_t k = blockIdx.z; k < num_keys; k += gridDim.z) {
                for (int64_t h = threadIdx.y; h < num_heads; h += blockDim.y) {
                    const float *q = query + ((b * n + i) * num_heads + h) * D;
                    const float *key = keys + ((b * num_keys + k) * num_kv_heads + h / group) * D;
                    float sum = 0.0f;
                    for (int64_t m = threadIdx.x; m < D; m += 32) sum += key[m] * q[m];
                    sum = kr_warp_sum(sum);
                    if (threadIdx.x == 0) output[((b * num_heads + h) * n + i) * num_keys + k] = sum * scale;
                }
            }
        }
    }
}
