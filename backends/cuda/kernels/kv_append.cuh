// Appending n new rows per key-value head to a ring cache of quantised rows.
// Warp y of a block of 32 x 8 threads quantises one (head, new row) pair;
// the pairs are walked in a grid-stride loop over the launched grid. New row
// j of head h lands in slot (position + j) mod window_length; when n exceeds
// the window, only the last window_length new rows are written (an earlier
// row's slot is overwritten by a later one anyway), so no two warps ever
// write the same slot.
#pragma once

#include <stdint.h>

#include "backends/cuda/kernels/quantize_row.cuh"

template <typename code_t, int32_t max_code>
__device__ inline void kr_kv_append(code_t *xq, float *slope, float *intercept, const float *xf,
                                    int32_t num_kv_heads, int32_t n, int32_t head_dimension, int32_t position,
                                    int32_t window_length) {
    const int64_t first = n > window_length ? n - window_length : 0;
    const int64_t kept = n - first;
    const int64_t pairs = kept * num_kv_heads;
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.y;
    const int64_t d = head_dimension;
    for (int64_t w = static_cast<int64_t>(blockIdx.x) * blockDim.y + threadIdx.y; w < pairs; w += step) {
        const int64_t h = w / kept;
        const int64_t j = first + w % kept;
        const int64_t r = h * window_length + (position + j) % window_length;
        kr_quantize_row_warp<code_t, max_code>(xf + (j * num_kv_heads + h) * d, head_dimension, xq + r * d,
                                               &slope[r], &intercept[r]);
    }
}
