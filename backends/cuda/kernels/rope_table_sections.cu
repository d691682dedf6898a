// Rotary table from three position streams: block s writes table row s
// (stepping by the launched grid), its threads taking the pairs 256 apart.
// Pair p reads stream 1 when p % 3 == 1 and p < section_limit_1, stream 2
// when p % 3 == 2 and p < section_limit_2, else stream 0, and holds the
// (cos, sin) of position / theta^(2p / dimension).
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__global__ void rope_table_sections_kernel(float *encoding, const int32_t *positions, int32_t section_limit_1,
                                           int32_t section_limit_2, float theta, int32_t steps, int32_t dimension) {
    const int64_t pairs = dimension / 2;
    for (int64_t s = blockIdx.x; s < steps; s += gridDim.x) {
        float *row = encoding + s * dimension;
        for (int64_t p = threadIdx.x; p < pairs; p += blockDim.x) {
            int64_t stream = 0;
            if (p % 3 == 1 && p < section_limit_1) {
                stream = 1;
            } else if (p % 3 == 2 && p < section_limit_2) {
                stream = 2;
            }
            const float frequency = powf(theta, static_cast<float>(2 * p) / static_cast<float>(dimension));
            const float angle = static_cast<float>(positions[3 * s + stream]) / frequency;
            float sine, cosine;
            sincosf(angle, &sine, &cosine);
            row[2 * p] = cosine;
            row[2 * p + 1] = sine;
        }
    }
}
