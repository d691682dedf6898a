// scores[r][kh][kw] += rel_h[r][kh] + rel_w[r][kw]: block (r, kh) updates one
// line of key_width scores (both axes stepping by the launched extent), its
// threads taking the columns 256 apart.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

__global__ void add_rel_pos_bias_kernel(float *scores, const float *rel_h, const float *rel_w, int32_t rows,
                                        int32_t key_height, int32_t key_width) {
    for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
        for (int64_t kh = blockIdx.y; kh < key_height; kh += gridDim.y) {
            float *line = scores + (r * key_height + kh) * key_width;
            const float bias_h = rel_h[r * key_height + kh];
            for (int64_t kw = threadIdx.x; kw < key_width; kw += blockDim.x) {
                line[kw] = (bias_h + rel_w[r * key_width + kw]) + line[kw];
            }
        }
    }
}
