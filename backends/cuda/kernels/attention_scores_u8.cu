// As attention_scores_kernel over uint8 key codes: key position k of batch
// b is cache row b * capacity + k, element m reads code * slope + intercept
// with the row's (slope, intercept) pair.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

__global__ void attention_scores_u8_kernel(float *output, const float *query, const uint8_t *key_codes,
                                           const float *key_params, int32_t batch, int32_t n, int32_t num_keys,
                                           int32_t capacity, int32_t num_heads, int32_t group, int32_t num_kv_heads,
                                           int32_t head_dimension, float scale) {
    const int64_t D = head_dimension;
    for (int64_t b = blockIdx.x; b < batch; b += gridDim.x) {
        for (int64_t i = blockIdx.y; i < n; i += gridDim.y) {
            for (int64_t k = blockIdx.z; k < num_keys; k += gridDim.z) {
                const int64_t position = b * capacity + k;
                const float slope = key_params[2 * position];
                const float intercept = key_params[2 * position + 1];
                for (int64_t h = threadIdx.y; h < num_heads; h += blockDim.y) {
                    const float *q = query + ((b * n + i) * num_heads + h) * D;
                    const uint8_t *key = key_codes + (position * num_kv_heads + h / group) * D;
                    float sum = 0.0f;
                    for (int64_t m = threadIdx.x; m < D; m += 32) {
                        sum += (static_cast<float>(key[m]) * slope + intercept) * q[m];
                    }
                    sum = kr_warp_sum(sum);
                    if (threadIdx.x == 0) output[((b * num_heads + h) * n + i) * num_keys + k] = sum * scale;
                }
            }
        }
    }
}
