// Launchers of the top-k ops (12 with the softmax of the selected scores,
// 13 without): one thread per row, 256 per block. The kernels select by k
// passes over the row and take no device-heap memory, so every row is
// written. Each launcher makes the device current and declines with 3 for
// the arguments the host implementation rejects and for ranges outside their
// buffers (run_op then runs the host implementation, which reports them).
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/topk.h"

void topk_kernel(int32_t *indices, float *weights, const float *y, int32_t n, int32_t k, int32_t num_experts);
void topk_softmax_kernel(int32_t *indices, float *weights, const float *y, int32_t n, int32_t k, int32_t num_experts);

namespace {

// The most passes a row's thread makes. The routers of mixture-of-experts
// layers select a few experts; a larger k is left to the host
// implementation's sort rather than k passes of one thread over its row.
constexpr int32_t TOPK_MAX_PASSES = 64;

typedef void (*topk_kernel_fn)(int32_t *, float *, const float *, int32_t, int32_t, int32_t);

kr_status_t topk_launch(void *device, const void *opaque, topk_kernel_fn kernel, const char *name) {
    const topk_args_t *args = static_cast<const topk_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    if (args->k < 1 || args->k > args->num_experts || args->k > TOPK_MAX_PASSES) return KR_STATUS_INVALID_ARGUMENT;
    const int64_t output_bytes = op_range_bytes({args->n, args->k, 4});
    if (!cuda_range_inside(args->indices, 0, output_bytes) || !cuda_range_inside(args->weights, 0, output_bytes) ||
        !cuda_range_inside(args->y, 0, op_range_bytes({args->n, args->num_experts, 4}))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch_named(kernel, name, cuda_dim3(cuda_blocks(args->n, 256)), cuda_dim3(256), 0,
                             CUDA_DEFAULT_STREAM, reinterpret_cast<int32_t *>(cuda_address(args->indices, 0)),
                             reinterpret_cast<float *>(cuda_address(args->weights, 0)),
                             reinterpret_cast<const float *>(cuda_address(args->y, 0)), args->n, args->k,
                             args->num_experts);
}

}  // namespace

kr_status_t cuda_topk_softmax(void *device, void *, const void *args) {
    return topk_launch(device, args, topk_softmax_kernel, "topk_softmax_kernel");
}

kr_status_t cuda_topk(void *device, void *, const void *args) {
    return topk_launch(device, args, topk_kernel, "topk_kernel");
}
