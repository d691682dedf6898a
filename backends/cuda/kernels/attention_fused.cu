// Fused attention in five position parts. Every stage runs on grid (batch,
// heads, Z) with Z = 5 * groups, groups = ceil(queries / 4), and blocks of
// 32 x 4: block z serves part z / groups and query group z % groups, warp y
// the query 4 * (z % groups) + y. Part p covers the positions p * L to
// min((p + 1) * L, positions) - 1 with L = ceil(positions / 5). The z axis
// steps by the launched extent.
//
// Partial record of query row r = (batch * heads + head) * queries + query,
// part p: maxima[5r + p], sums[5r + p] and the weighted value row
// partial[(5r + p) * D ..].
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

#define ATTENTION_FUSED_PARTS 5

// The query row r of warp y in block (b, h, z), or -1 when the warp has no
// query there; *part is the block's part.
__device__ inline int64_t attention_fused_row(int64_t b, int64_t h, int64_t z, int32_t num_heads, int32_t n,
                                              int64_t groups, int64_t *part) {
    *part = z / groups;
    const int64_t query = 4 * (z % groups) + threadIdx.y;
    if (query >= n) return -1;
    return (b * num_heads + h) * n + query;
}

__global__ void attention_fused_init_kernel(float *maxima, float *sums, int32_t batch, int32_t num_heads, int32_t n,
                                            int32_t groups) {
    const int64_t parts = ATTENTION_FUSED_PARTS * static_cast<int64_t>(groups);
    for (int64_t b = blockIdx.x; b < batch; b += gridDim.x) {
        for (int64_t h = blockIdx.y; h < num_heads; h += gridDim.y) {
            for (int64_t z = blockIdx.z; z < parts; z += gridDim.z) {
                int64_t part;
                const int64_t r = attention_fused_row(b, h, z, num_heads, n, groups, &part);
                if (r < 0 || threadIdx.x != 0) continue;
                maxima[ATTENTION_FUSED_PARTS * r + part] = -INFINITY;
                sums[ATTENTION_FUSED_PARTS * r + part] = 0.0f;
            }
        }
    }
}

// Each warp walks its part's positions in order with a running maximum, sum
// and weighted value row. Dynamic shared memory: 8 * head_dimension floats,
// the value row accumulators of the 4 warps, then their query rows; lane l
// only touches elements l, l + 32, ... of its warp's rows.
__global__ void attention_fused_kernel(float *partial, float *maxima, float *sums, const float *query,
                                       const float *keys, const float *values, int32_t batch, int32_t n,
                                       int32_t num_keys, int32_t num_heads, int32_t group, int32_t num_kv_heads,
                                       int32_t head_dimension, int32_t groups, float scale) {
    KR_DYNAMIC_SHARED(float, shared);
    const int64_t D = head_dimension;
    float *accumulator = shared + threadIdx.y * D;
    float *query_row = shared + (4 + threadIdx.y) * D;
    const int lane = threadIdx.x;
    const int64_t parts = ATTENTION_FUSED_PARTS * static_cast<int64_t>(groups);
    const int64_t part_length = (static_cast<int64_t>(num_keys) + ATTENTION_FUSED_PARTS - 1) / ATTENTION_FUSED_PARTS;
    for (int64_t b = blockIdx.x; b < batch; b += gridDim.x) {
        for (int64_t h = blockIdx.y; h < num_heads; h += gridDim.y) {
            for (int64_t z = blockIdx.z; z < parts; z += gridDim.z) {
                int64_t part;
                const int64_t r = attention_fused_row(b, h, z, num_heads, n, groups, &part);
                if (r < 0) continue;  // the whole warp
                const int64_t query_index = r % n;
                const float *q = query + ((b * n + query_index) * num_heads + h) * D;
                for (int64_t m = lane; m < D; m += 32) {
                    query_row[m] = q[m];
                    accumulator[m] = 0.0f;
                }
                float running_max = maxima[ATTENTION_FUSED_PARTS * r + part];
                float running_sum = sums[ATTENTION_FUSED_PARTS * r + part];
                const int64_t begin = part * part_length;
                const int64_t end = begin + part_length < num_keys ? begin + part_length : num_keys;
                for (int64_t t = begin; t < end; t++) {
                    const int64_t row = ((b * num_keys + t) * num_kv_heads + h / group) * D;
                    const float *key = keys + row;
                    const float *value = values + row;
                    float dot = 0.0f;
                    for (int64_t m = lane; m < D; m += 32) dot += query_row[m] * key[m];
                    const float score = kr_warp_sum(dot) * scale;
                    const float new_max = fmaxf(running_max, score);
                    const float factor = expf(running_max - new_max);
                    const float p = expf(score - new_max);
                    running_sum = running_sum * factor + p;
                    for (int64_t m = lane; m < D; m += 32) accumulator[m] = accumulator[m] * factor + p * value[m];
                    running_max = new_max;
                }
                float *out = partial + (ATTENTION_FUSED_PARTS * r + part) * D;
                for (int64_t m = lane; m < D; m += 32) out[m] = accumulator[m];
                if (lane == 0) {
                    maxima[ATTENTION_FUSED_PARTS * r + part] = running_max;
                    sums[ATTENTION_FUSED_PARTS * r + part] = running_sum;
                }
            }
        }
    }
}

// Rescales the five partial rows of each query to their common maximum,
// adds them and divides by the total sum. Only the blocks of part 0 work.
// A query without positions (no keys) gets a row of zeros.
__global__ void attention_fused_finish_kernel(float *output, const float *partial, const float *maxima,
                                              const float *sums, int32_t batch, int32_t n, int32_t num_heads,
                                              int32_t head_dimension, int32_t groups) {
    const int64_t D = head_dimension;
    for (int64_t b = blockIdx.x; b < batch; b += gridDim.x) {
        for (int64_t h = blockIdx.y; h < num_heads; h += gridDim.y) {
            for (int64_t z = blockIdx.z; z < groups; z += gridDim.z) {
                int64_t part;
                const int64_t r = attention_fused_row(b, h, z, num_heads, n, groups, &part);
                if (r < 0) continue;
                const float *part_max = maxima + ATTENTION_FUSED_PARTS * r;
                const float *part_sum = sums + ATTENTION_FUSED_PARTS * r;
                float maximum = part_max[0];
                for (int p = 1; p < ATTENTION_FUSED_PARTS; p++) maximum = fmaxf(maximum, part_max[p]);
                float factor[ATTENTION_FUSED_PARTS];
                float total = 0.0f;
                for (int p = 0; p < ATTENTION_FUSED_PARTS; p++) {
                    factor[p] = maximum == -INFINITY ? 0.0f : expf(part_max[p] - maximum);
                    total = total + part_sum[p] * factor[p];
                }
                float *out = output + ((b * n + r % n) * num_heads + h) * D;
                const float *rows = partial + ATTENTION_FUSED_PARTS * r * D;
                for (int64_t m = threadIdx.x; m < D; m += 32) {
                    float sum = 0.0f;
                    for (int p = 0; p < ATTENTION_FUSED_PARTS; p++) sum = sum + rows[p * D + m] * factor[p];
                    out[m] = total > 0.0f ? sum / total : 0.0f;
                }
            }
        }
    }
}
