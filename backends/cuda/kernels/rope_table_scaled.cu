// Scaled rotary table: block s writes table row s (stepping by the launched
// grid), its threads taking the pairs 256 apart. Pair p of row s has angle
// s / (theta^(2p / dimension) * rope_scales[p]) and holds
// (rope_scale cos, sin rope_scale).
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__global__ void rope_table_scaled_kernel(float *encoding, const float *rope_scales, float theta, float rope_scale,
                                         int32_t steps, int32_t dimension) {
    const int64_t pairs = dimension / 2;
    for (int64_t s = blockIdx.x; s < steps; s += gridDim.x) {
        float *row = encoding + s * dimension;
        for (int64_t p = threadIdx.x; p < pairs; p += blockDim.x) {
            const float f = powf(theta, static_cast<float>(2 * p) / static_cast<float>(dimension)) * rope_scales[p];
            const float angle = static_cast<float>(s) / f;
            float sine, cosine;
            sincosf(angle, &sine, &cosine);
            row[2 * p] = rope_scale * cosine;
            row[2 * p + 1] = sine * rope_scale;
        }
    }
}
