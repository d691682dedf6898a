// Key-value append with uint8 codes (see kv_append.cuh).
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/kv_append.cuh"

__global__ void kv_append_u8_kernel(uint8_t *xq, float *slope, float *intercept, const float *xf, int32_t num_kv_heads,
                                    int32_t n, int32_t head_dimension, int32_t position, int32_t window_length) {
    kr_kv_append<uint8_t, 255>(xq, slope, intercept, xf, num_kv_heads, n, head_dimension, position, window_length);
}
