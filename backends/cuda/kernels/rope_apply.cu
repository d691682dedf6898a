// Rotary embedding applied in place to [batch][n][num_heads][head_dimension]
// rows: block (b, j, h) rotates the pairs of head h of row j of batch b with
// table row position + j, its threads taking the pairs 256 apart. Every
// grid axis steps by its launched extent. Each pair (x0, x1) with table entry
// (c, s) becomes (c x0 - s x1, x0 s + x1 c), every product and sum rounded as
// the host implementation rounds them.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__device__ inline void rope_rotate(float *first, float *second, const float *pair) {
    const float c = pair[0], s = pair[1];
    const float a = *first, b = *second;
    *first = c * a - s * b;
    *second = a * s + b * c;
}

// Pairs (2q, 2q + 1) for q < head_dimension / 2; the table row holds
// head_dimension floats.
__global__ void rope_apply_interleaved_kernel(float *x, const float *encoding, int32_t batch_size, int32_t n,
                                              int32_t num_heads, int32_t head_dimension, int32_t position) {
    const int64_t pairs = head_dimension / 2;
    const int64_t row_floats = static_cast<int64_t>(num_heads) * head_dimension;
    for (int64_t b = blockIdx.x; b < batch_size; b += gridDim.x) {
        for (int64_t j = blockIdx.y; j < n; j += gridDim.y) {
            const float *table = encoding + (position + j) * head_dimension;
            float *row = x + (b * n + j) * row_floats;
            for (int64_t h = blockIdx.z; h < num_heads; h += gridDim.z) {
                float *head = row + h * head_dimension;
                for (int64_t q = threadIdx.x; q < pairs; q += blockDim.x) {
                    rope_rotate(head + 2 * q, head + 2 * q + 1, table + 2 * q);
                }
            }
        }
    }
}

// Pairs (q, q + rope_dimension / 2) for q < rope_dimension / 2; features at
// and past rope_dimension are left as they are.
__global__ void rope_apply_halves_kernel(float *x, const float *encoding, int32_t batch_size, int32_t n,
                                         int32_t num_heads, int32_t head_dimension, int32_t rope_dimension,
                                         int32_t position) {
    const int64_t pairs = rope_dimension / 2;
    const int64_t row_floats = static_cast<int64_t>(num_heads) * head_dimension;
    for (int64_t b = blockIdx.x; b < batch_size; b += gridDim.x) {
        for (int64_t j = blockIdx.y; j < n; j += gridDim.y) {
            const float *table = encoding + (position + j) * rope_dimension;
            float *row = x + (b * n + j) * row_floats;
            for (int64_t h = blockIdx.z; h < num_heads; h += gridDim.z) {
                float *head = row + h * head_dimension;
                for (int64_t q = threadIdx.x; q < pairs; q += blockDim.x) {
                    rope_rotate(head + q, head + q + pairs, table + 2 * q);
                }
            }
        }
    }
}
