// Layer norm along the middle axis of [m][n][stride]: one block per outer
// index and one thread per inner position (both stepping by the launched
// extent), each thread normalising its n values `stride` floats apart with
// sums in index order, exactly as the host implementation does. A thread
// reads all of its values before writing them, so the output may be the
// input.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

__global__ void layer_norm_strided_kernel(float *output, const float *input, const float *weight,
                                          const float *bias, float eps, int32_t m, int32_t n, int32_t stride) {
    const float count = static_cast<float>(n);
    for (int64_t o = blockIdx.x; o < m; o += gridDim.x) {
        for (int64_t s = threadIdx.x; s < stride; s += blockDim.x) {
            const int64_t start = o * n * stride + s;
            const float *x = input + start;
            float *y = output + start;
            float sum = 0.0f;
            for (int64_t l = 0; l < n; l++) sum += x[l * stride];
            const float mean = sum / count;
            float squares = 0.0f;
            for (int64_t l = 0; l < n; l++) {
                const float deviation = x[l * stride] - mean;
                squares += deviation * deviation;
            }
            const float inv = 1.0f / sqrtf(squares / count + eps);
            for (int64_t l = 0; l < n; l++) {
                y[l * stride] = ((x[l * stride] - mean) * inv) * weight[l] + bias[l];
            }
        }
    }
}
