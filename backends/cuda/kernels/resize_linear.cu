// Linear resampling of matrix rows: block i computes output row i (stepping
// by the launched grid), its threads taking the row's elements 256 apart.
// The source point is scale (i + 0.5) - 0.5; its two neighbouring rows are
// clamped to the matrix and mixed as row1 t + row0 (1 - t), every product and
// sum rounded as in the host implementation.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__device__ inline int64_t linear_clamp(int64_t index, int64_t size) {
    return index < 0 ? 0 : (index >= size ? size - 1 : index);
}

__global__ void resize_linear_kernel(float *output, const float *input, int32_t output_rows, int32_t input_rows,
                                     int32_t row_length, float scale) {
    for (int64_t i = blockIdx.x; i < output_rows; i += gridDim.x) {
        const float s = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
        const float f = floorf(s);
        const float t = s - f;
        const float *row0 = input + linear_clamp(static_cast<int64_t>(f), input_rows) * row_length;
        const float *row1 = input + linear_clamp(static_cast<int64_t>(f) + 1, input_rows) * row_length;
        float *out = output + i * row_length;
        for (int64_t j = threadIdx.x; j < row_length; j += blockDim.x) {
            out[j] = row1[j] * t + row0[j] * (1.0f - t);
        }
    }
}
