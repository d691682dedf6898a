// Relative-position gather: output row i * k_size + j is a copy of table row
// clamp(i a - j c + (k_size - 1) c, 0, table_rows - 1), a = max(1, k_size /
// q_size), c = max(1, q_size / k_size); with no table rows it is zeros.
// Block (i, j) writes one row (both axes stepping by the launched extent),
// its threads copying 4-byte words 256 apart.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void rel_pos_gather_kernel(uint32_t *output, const uint32_t *table, int32_t q_size, int32_t k_size,
                                      int32_t row_length, int32_t table_rows) {
    const int64_t a = k_size / q_size > 1 ? k_size / q_size : 1;
    const int64_t c = q_size / k_size > 1 ? q_size / k_size : 1;
    for (int64_t i = blockIdx.x; i < q_size; i += gridDim.x) {
        for (int64_t j = blockIdx.y; j < k_size; j += gridDim.y) {
            uint32_t *row = output + (i * k_size + j) * row_length;
            if (table_rows <= 0) {
                for (int64_t w = threadIdx.x; w < row_length; w += blockDim.x) row[w] = 0;
                continue;
            }
            int64_t t = i * a - j * c + (static_cast<int64_t>(k_size) - 1) * c;
            if (t < 0) t = 0;
            if (t > table_rows - 1) t = table_rows - 1;
            const uint32_t *source = table + t * row_length;
            for (int64_t w = threadIdx.x; w < row_length; w += blockDim.x) row[w] = source[w];
        }
    }
}
