// output[b][i][h][m] = sum over keys k of probs[b][h][i][k] * values[b][k][g][m].
// One block per (batch, head, query) on grid (x, y, z), each axis stepping
// by the launched extent; each thread sums one output dimension over the
// keys in increasing order, every product and sum rounded on its own, so
// the result is the host implementation's bit for bit.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void attention_values_kernel(float *output, const float *probs, const float *values, int32_t batch,
                                        int32_t num_heads, int32_t n, int32_t num_keys, int32_t group,
                                        int32_t num_kv_heads, int32_t head_dimension) {
    const int64_t D = head_dimension;
    const int64_t threads = static_cast<int64_t>(blockDim.x) * blockDim.y;
    for (int64_t b = blockIdx.x; b < batch; b += gridDim.x) {
        for (int64_t h = blockIdx.y; h < num_heads; h += gridDim.y) {
            for (int64_t i = blockIdx.z; i < n; i += gridDim.z) {
                const float *p = probs + ((b * num_heads + h) * n + i) * num_keys;
                float *out = output + ((b * n + i) * num_heads + h) * D;
                const float *column = values + (b * num_keys * num_kv_heads + h / group) * D;
                const int64_t key_stride = static_cast<int64_t>(num_kv_heads) * D;
                for (int64_t m = static_cast<int64_t>(threadIdx.y) * blockDim.x + threadIdx.x; m < D; m += threads) {
                    float sum = 0.0f;
                    for (int64_t k = 0; k < num_keys; k++) sum = sum + p[k] * column[k * key_stride + m];
                    out[m] = sum;
                }
            }
        }
    }
}
