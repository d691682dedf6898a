// As attention_values_kernel over uint8 value codes: key position k of
// batch b is cache row b * capacity + k, its element m reads
// code * slope + intercept with the row's (slope, intercept) pair. Each
// thread sums one output dimension in the host implementation's order and
// rounding.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void attention_values_u8_kernel(float *output, const float *probs, const uint8_t *value_codes,
                                           const float *value_params, int32_t batch, int32_t num_heads, int32_t n,
                                           int32_t num_keys, int32_t capacity, int32_t group, int32_t num_kv_heads,
                                           int32_t head_dimension) {
    const int64_t D = head_dimension;
    const int64_t threads = static_cast<int64_t>(blockDim.x) * blockDim.y;
    for (int64_t b = blockIdx.x; b < batch; b += gridDim.x) {
        for (int64_t h = blockIdx.y; h < num_heads; h += gridDim.y) {
            for (int64_t i = blockIdx.z; i < n; i += gridDim.z) {
                const float *p = probs + ((b * num_heads + h) * n + i) * num_keys;
                float *out = output + ((b * n + i) * num_heads + h) * D;
                for (int64_t m = static_cast<int64_t>(threadIdx.y) * blockDim.x + threadIdx.x; m < D; m += threads) {
                    float sum = 0.0f;
                    for (int64_t k = 0; k < num_keys; k++) {
                        const int64_t position = b * capacity + k;
                        const float code = static_cast<float>(value_codes[(position * num_kv_heads + h / group) * D + m]);
                        const float value = code * value_params[2 * position] + value_params[2 * position + 1];
                        sum = sum + value * p[k];
                    }
                    out[m] = sum;
                }
            }
        }
    }
}
