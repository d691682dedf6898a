// OP_ADD on the GPU: one thread per element, blocks of 256.
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/elementwise.h"

void add_kernel(float *output, const float *lhs, const float *rhs, int32_t n);

kr_status_t cuda_add(void *device, void *, const void *opaque) {
    const elementwise_args_t *args = static_cast<const elementwise_args_t *>(opaque);
    KR_RETURN_IF_ERROR(cuda_make_current(static_cast<cuda_device_t *>(device)), "cad0001");
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    // A range outside its buffer: the host implementation reports it; an
    // offset that is not a whole float: the host implementation runs it.
    const int64_t bytes = op_range_bytes({args->n, 4});
    if (!cuda_range_inside(args->output, args->output_offset, bytes) ||
        !cuda_range_inside(args->lhs, args->lhs_offset, bytes) || !cuda_range_inside(args->rhs, args->rhs_offset, bytes) ||
        !cuda_offsets_aligned({args->output_offset, args->lhs_offset, args->rhs_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(add_kernel, cuda_dim3(cuda_blocks(args->n, 256)), cuda_dim3(256), 0, CUDA_DEFAULT_STREAM,
                       reinterpret_cast<float *>(cuda_address(args->output, args->output_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->lhs, args->lhs_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->rhs, args->rhs_offset)), args->n);
}
