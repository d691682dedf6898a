// output[i][j][l] = input[i][l][j] for elements of k bytes: block (i, j, l)
// moves one element (every grid axis stepping by its launched extent), its
// threads copying the element's bytes 256 apart.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void swap_axes_kernel(uint8_t *output, const uint8_t *input, int32_t b, int32_t m, int32_t n,
                                 int32_t k) {
    for (int64_t i = blockIdx.x; i < b; i += gridDim.x) {
        for (int64_t j = blockIdx.y; j < m; j += gridDim.y) {
            for (int64_t l = blockIdx.z; l < n; l += gridDim.z) {
                uint8_t *out = output + ((i * m + j) * n + l) * k;
                const uint8_t *in = input + ((i * n + l) * m + j) * k;
                for (int64_t byte = threadIdx.x; byte < k; byte += blockDim.x) out[byte] = in[byte];
            }
        }
    }
}
