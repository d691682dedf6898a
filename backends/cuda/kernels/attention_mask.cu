// Row o * rows + r of the scores gets -infinity at the positions outside
// the inclusive range (first, last) of pair r; the positions inside keep
// their values. One block per (outer index, row) on grid (x, y), both
// stepping by the launched extent; the threads take the row's positions
// blockDim.x apart.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__global__ void attention_mask_kernel(float *scores, const int32_t *ranges, int32_t outer_count, int32_t rows,
                                      int32_t row_length) {
    for (int64_t o = blockIdx.x; o < outer_count; o += gridDim.x) {
        for (int64_t r = blockIdx.y; r < rows; r += gridDim.y) {
            float *row = scores + (o * rows + r) * row_length;
            const int64_t first = ranges[2 * r];
            const int64_t last = ranges[2 * r + 1];
            for (int64_t k = threadIdx.x; k < row_length; k += blockDim.x) {
                if (k < first || k > last) row[k] = -INFINITY;
            }
        }
    }
}
