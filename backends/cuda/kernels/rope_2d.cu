// Two-dimensional rotary embedding of image rows: block (r, h) rotates head
// h of row r (both axes stepping by the launched extent), its threads taking
// the pairs (q, q + head_dimension / 2) 256 apart. Rows are ordered block by
// block of merge_size x merge_size patches; the first quarter of the pairs
// turn with the patch's grid row, the second with its grid column. An odd
// head dimension leaves its last element outside every pair: it is copied.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__global__ void rope_2d_kernel(float *output, const float *input, int32_t rows, int32_t num_heads,
                               int32_t head_dimension, float theta, int32_t merge_size, int32_t merge_rows,
                               int32_t merge_cols) {
    const int64_t m = merge_size;
    const int64_t half = head_dimension / 2, quarter = head_dimension / 4;
    for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
        const int64_t cy = m * ((r / (m * m * merge_cols)) % merge_rows) + (r / m) % m;
        const int64_t cx = m * ((r / (m * m)) % merge_cols) + r % m;
        for (int64_t h = blockIdx.y; h < num_heads; h += gridDim.y) {
            const int64_t base = (r * num_heads + h) * head_dimension;
            for (int64_t q = threadIdx.x; q < half; q += blockDim.x) {
                const int64_t index = q < quarter ? q : q - quarter;
                const float inv = 1.0f / powf(theta, static_cast<float>(2 * index) / static_cast<float>(half));
                const float angle = inv * static_cast<float>(q < quarter ? cy : cx);
                float s, c;
                sincosf(angle, &s, &c);
                const float a = input[base + q];
                const float b = input[base + q + half];
                output[base + q] = c * a - s * b;
                output[base + q + half] = s * a + c * b;
            }
            if (head_dimension % 2 != 0 && threadIdx.x == 0) {
                output[base + head_dimension - 1] = input[base + head_dimension - 1];
            }
        }
    }
}
