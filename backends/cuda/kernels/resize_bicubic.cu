// Bicubic resize of [height][width][channels] float images: block (i, j)
// computes output pixel (i, j) (both axes stepping by the launched extent),
// its threads taking the channels 256 apart. The source point is
// scale (index + 0.5) - 0.5 on each axis with the float ratios the launcher
// passes; taps at floor - 1 .. floor + 2, clamped to the image, weigh by the
// cubic convolution kernel with a = -0.75, not renormalised. Every product
// and sum is rounded as in the host implementation.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__device__ inline float bicubic_weight(float d) {
    if (d <= 1.0f) return ((1.25f * d - 2.25f) * d) * d + 1.0f;
    if (d < 2.0f) return ((-0.75f * d + 3.75f) * d - 6.0f) * d + 3.0f;
    return 0.0f;
}

__device__ inline int64_t bicubic_clamp(int64_t index, int64_t size) {
    return index < 0 ? 0 : (index >= size ? size - 1 : index);
}

__global__ void resize_bicubic_kernel(float *output, const float *input, int32_t output_height,
                                      int32_t output_width, int32_t input_height, int32_t input_width,
                                      int32_t channels, float scale_y, float scale_x) {
    for (int64_t i = blockIdx.x; i < output_height; i += gridDim.x) {
        const float sy = scale_y * (static_cast<float>(i) + 0.5f) - 0.5f;
        const float fy = floorf(sy);
        float wy[4];
        int64_t rows[4];
        for (int t = 0; t < 4; t++) {
            wy[t] = bicubic_weight(fabsf(sy - (fy + static_cast<float>(t - 1))));
            rows[t] = bicubic_clamp(static_cast<int64_t>(fy) + t - 1, input_height);
        }
        for (int64_t j = blockIdx.y; j < output_width; j += gridDim.y) {
            const float sx = (static_cast<float>(j) + 0.5f) * scale_x - 0.5f;
            const float fx = floorf(sx);
            float wx[4];
            int64_t columns[4];
            for (int t = 0; t < 4; t++) {
                wx[t] = bicubic_weight(fabsf(sx - (fx + static_cast<float>(t - 1))));
                columns[t] = bicubic_clamp(static_cast<int64_t>(fx) + t - 1, input_width);
            }
            float *out = output + (i * output_width + j) * channels;
            for (int64_t c = threadIdx.x; c < channels; c += blockDim.x) {
                float sum = 0.0f;
                for (int ty = 0; ty < 4; ty++) {
                    for (int tx = 0; tx < 4; tx++) {
                        const float pixel = input[(rows[ty] * input_width + columns[tx]) * channels + c];
                        sum = sum + (wy[ty] * wx[tx]) * pixel;
                    }
                }
                out[c] = sum;
            }
        }
    }
}
