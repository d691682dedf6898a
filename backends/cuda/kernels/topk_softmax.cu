// Top-k of every row followed by the softmax of the k selected scores: one
// thread per row (stepping by the launched grid). The softmax takes the fmaxf
// maximum, the exponentials and their sum in selection order, and divides
// each by the sum, as the host implementation does.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <math.h>
#include <stdint.h>

#include "backends/cuda/kernels/topk_select.cuh"

__global__ void topk_softmax_kernel(int32_t *indices, float *weights, const float *y, int32_t n, int32_t k,
                                    int32_t num_experts) {
    const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += step) {
        float *w = weights + i * k;
        kr_topk_row(y + i * num_experts, num_experts, k, indices + i * k, w);
        float maximum = w[0];
        for (int32_t j = 1; j < k; j++) maximum = fmaxf(maximum, w[j]);
        float sum = 0.0f;
        for (int32_t j = 0; j < k; j++) {
            w[j] = expf(w[j] - maximum);
            sum = sum + w[j];
        }
        for (int32_t j = 0; j < k; j++) w[j] = w[j] / sum;
    }
}
