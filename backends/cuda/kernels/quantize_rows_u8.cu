// Row quantiser to uint8 codes: one warp per input row (i, j), the block's
// grid position (x, y) = (i, j) stepping by the launched extents. Input row
// i * inner_count + j goes to output row i * row_stride + row_start + j,
// whose codes are n bytes and whose parameters are (slope, intercept).
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/quantize_row.cuh"

__global__ void quantize_rows_u8_kernel(uint8_t *codes, float *params, const float *input, int32_t row_stride,
                                        int32_t row_start, int32_t outer_count, int32_t inner_count, int32_t n) {
    for (int64_t i = blockIdx.x; i < outer_count; i += gridDim.x) {
        for (int64_t j = blockIdx.y; j < inner_count; j += gridDim.y) {
            const int64_t r = i * row_stride + row_start + j;
            kr_quantize_row_warp<uint8_t, 255>(input + (i * inner_count + j) * n, n, codes + r * n, &params[2 * r],
                                               &params[2 * r + 1]);
        }
    }
}
