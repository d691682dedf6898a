// Attention of new queries over the quantised key-value ring cache, in
// chunks of queries (the launcher's loop), in three stages over a scratch
// of chunk x heads x P floats (P the longest row of any query, row
// (i * heads + h) * P for the chunk's query i and head h):
//   scores  - the dot products of each query with its visible dequantised
//             keys (query j = chunk_start + i sees the absolute positions
//             max(0, position + j + 1 - window) .. position + j, position t
//             in ring slot t mod window);
//   softmax - each row times 1/sqrt(head_dimension), replaced by its
//             softmax; every query uses its own row length;
//   values  - the probability-weighted sums of the dequantised values.
// Included by the two modules of the 8-bit and 16-bit caches; each defines
// its own kernels around these helpers.
#pragma once

#include <math.h>
#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

// The visible positions of new query j: first and count.
__device__ inline void attention_kv_visible(int64_t j, int32_t position, int32_t window, int64_t *first,
                                            int64_t *count) {
    const int64_t p = position + j;
    *first = p + 1 - window > 0 ? p + 1 - window : 0;
    *count = p + 1 - *first;
}

// Grid (x, chunk queries), blocks of 32 x W: warp items (head, position) of
// the block's query, stepping by the launched grid.
template <typename code_t>
__device__ void attention_kv_scores(float *scratch, const float *query, const code_t *keys,
                                    const float *key_intercepts, const float *key_slopes, int32_t n,
                                    int32_t chunk_start, int32_t chunk_queries, int32_t window, int32_t position,
                                    int32_t num_heads, int32_t group, int32_t head_dimension, int64_t row_length) {
    const int64_t D = head_dimension;
    for (int64_t i = blockIdx.y; i < chunk_queries; i += gridDim.y) {
        const int64_t j = chunk_start + i;
        int64_t first, count;
        attention_kv_visible(j, position, window, &first, &count);
        const int64_t items = num_heads * count;
        for (int64_t item = static_cast<int64_t>(blockIdx.x) * blockDim.y + threadIdx.y; item < items;
             item += static_cast<int64_t>(gridDim.x) * blockDim.y) {
            const int64_t head = item / count;
            const int64_t t = first + item % count;
            const int64_t r = (head / group) * window + t % window;
            const code_t *key = keys + r * D;
            const float slope = key_slopes[r];
            const float intercept = key_intercepts[r];
            const float *q = query + (head * n + j) * D;
            float sum = 0.0f;
            for (int64_t m = threadIdx.x; m < D; m += 32) sum += (static_cast<float>(key[m]) * slope + intercept) * q[m];
            sum = kr_warp_sum(sum);
            if (threadIdx.x == 0) scratch[(i * num_heads + head) * row_length + (t - first)] = sum;
        }
    }
}

// Grid (heads, chunk queries), one block per row (blockDim.x a multiple of
// 32, blockDim.y 1): the row's fmaxf maximum and the sum of the
// exponentials are block-wide reductions, as in the row softmax. Each query
// uses its own row length.
__device__ inline void attention_kv_softmax(float *scratch, int32_t chunk_start, int32_t chunk_queries,
                                            int32_t window, int32_t position, int32_t num_heads,
                                            int64_t row_length, float scale) {
    __shared__ float partials[32];
    for (int64_t i = blockIdx.y; i < chunk_queries; i += gridDim.y) {
        int64_t first, count;
        attention_kv_visible(chunk_start + i, position, window, &first, &count);
        for (int64_t head = blockIdx.x; head < num_heads; head += gridDim.x) {
            float *row = scratch + (i * num_heads + head) * row_length;
            float maximum = -INFINITY;
            for (int64_t t = threadIdx.x; t < count; t += blockDim.x) {
                row[t] = scale * row[t];
                maximum = fmaxf(maximum, row[t]);
            }
            maximum = kr_block_max(maximum, partials);
            float sum = 0.0f;
            for (int64_t t = threadIdx.x; t < count; t += blockDim.x) {
                const float e = expf(row[t] - maximum);
                row[t] = e;
                sum += e;
            }
            const float reciprocal = 1.0f / kr_block_sum(sum, partials);
            for (int64_t t = threadIdx.x; t < count; t += blockDim.x) row[t] = row[t] * reciprocal;
        }
    }
}

// Grid (x, chunk queries), blocks of 32 x W: one thread per output element
// (head, dimension) of the block's query, stepping by the launched grid;
// each sums its positions in increasing order like the host implementation.
template <typename code_t>
__device__ void attention_kv_values(float *output, const float *scratch, const code_t *values,
                                    const float *value_intercepts, const float *value_slopes, int32_t chunk_start,
                                    int32_t chunk_queries, int32_t window, int32_t position, int32_t num_heads,
                                    int32_t group, int32_t head_dimension, int64_t row_length) {
    const int64_t D = head_dimension;
    const int64_t threads = static_cast<int64_t>(blockDim.x) * blockDim.y;
    for (int64_t i = blockIdx.y; i < chunk_queries; i += gridDim.y) {
        const int64_t j = chunk_start + i;
        int64_t first, count;
        attention_kv_visible(j, position, window, &first, &count);
        const int64_t items = num_heads * D;
        for (int64_t item = static_cast<int64_t>(blockIdx.x) * threads + threadIdx.y * blockDim.x + threadIdx.x;
             item < items; item += static_cast<int64_t>(gridDim.x) * threads) {
            const int64_t head = item / D;
            const int64_t m = item % D;
            const float *probabilities = scratch + (i * num_heads + head) * row_length;
            float sum = 0.0f;
            for (int64_t t = first; t < first + count; t++) {
                const int64_t r = (head / group) * window + t % window;
                sum = sum + (static_cast<float>(values[r * D + m]) * value_slopes[r] + value_intercepts[r]) *
                                probabilities[t - first];
            }
            output[(j * num_heads + head) * D + m] = sum;
        }
    }
}

#define KR_ATTENTION_KV_KERNELS(NAME, code_t)                                                                      \
    __global__ void attention_kv_##NAME##_scores_kernel(                                                          \
        float *scratch, const float *query, const code_t *keys, const float *key_intercepts,                      \
        const float *key_slopes, int32_t n, int32_t chunk_start, int32_t chunk_queries, int32_t window,           \
        int32_t position, int32_t num_heads, int32_t group, int32_t head_dimension, int64_t row_length) {         \
        attention_kv_scores<code_t>(scratch, query, keys, key_intercepts, key_slopes, n, chunk_start,             \
                                    chunk_queries, window, position, num_heads, group, head_dimension,            \
                                    row_length);                                                                  \
    }                                                                                                             \
    __global__ void attention_kv_##NAME##_softmax_kernel(float *scratch, int32_t chunk_start,                     \
                                                         int32_t chunk_queries, int32_t window, int32_t position, \
                                                         int32_t num_heads, int64_t row_length, float scale) {    \
        attention_kv_softmax(scratch, chunk_start, chunk_queries, window, position, num_heads, row_length,        \
                             scale);                                                                              \
    }                                                                                                             \
    __global__ void attention_kv_##NAME##_values_kernel(                                                          \
        float *output, const float *scratch, const code_t *values, const float *value_intercepts,                 \
        const float *value_slopes, int32_t chunk_start, int32_t chunk_queries, int32_t window, int32_t position,  \
        int32_t num_heads, int32_t group, int32_t head_dimension, int64_t row_length) {                           \
        attention_kv_values<code_t>(output, scratch, values, value_intercepts, value_slopes, chunk_start,         \
                                    chunk_queries, window, position, num_heads, group, head_dimension,            \
                                    row_length);                                                                  \
    }
