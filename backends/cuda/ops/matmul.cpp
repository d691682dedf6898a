// Launchers of the dense products: op 20 (block 32 x 8, grid m by the
// clamped column groups of 8; one warp per output) and op 11 (block 32,
// grid batch x d1 x d2 with the y and z extents clamped; one warp per left
// row). Each makes the device current, returns 0 when there is nothing to
// write, and declines with 3 when a range lies outside its buffer or an
// offset of op 20 is not a whole float (run_op then runs the host
// implementation, which reports the range or runs the op).
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/matmul.h"

void matmul_kernel(float *output, const float *x, const float *w, int32_t m, int32_t n, int32_t k);
void batch_matmul_kernel(float *output, const float *x, const float *w, int32_t w_per_d1, int32_t batch, int32_t d1,
                         int32_t d2, int32_t w_rows, int32_t k);

kr_status_t cuda_matmul(void *device, void *, const void *opaque) {
    const matmul_args_t *args = static_cast<const matmul_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    const int32_t k = args->k > 0 ? args->k : 0;
    if (!cuda_range_inside(args->output, args->output_offset, op_range_bytes({args->m, args->n, 4})) ||
        !cuda_range_inside(args->x, args->x_offset, op_range_bytes({args->m, k, 4})) ||
        !cuda_range_inside(args->w, args->w_offset, op_range_bytes({args->n, k, 4})) ||
        !cuda_offsets_aligned({args->output_offset, args->x_offset, args->w_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(matmul_kernel, cuda_dim3(static_cast<uint32_t>(args->m), cuda_clamped(cuda_blocks(args->n, 8))),
                       cuda_dim3(32, 8), 0, CUDA_DEFAULT_STREAM,
                       reinterpret_cast<float *>(cuda_address(args->output, args->output_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->x, args->x_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->w, args->w_offset)), args->m, args->n, k);
}

kr_status_t cuda_batch_matmul(void *device, void *, const void *opaque) {
    const batch_matmul_args_t *args = static_cast<const batch_matmul_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->batch <= 0 || args->d1 <= 0 || args->d2 <= 0 || args->w_rows <= 0) return KR_STATUS_SUCCESS;
    const int32_t k = args->k > 0 ? args->k : 0;
    const int32_t matrices = args->w_per_d1 != 0 ? args->d1 : args->d2;
    if (!cuda_range_inside(args->output, 0, op_range_bytes({args->batch, args->d1, args->d2, args->w_rows, 4})) ||
        !cuda_range_inside(args->x, 0, op_range_bytes({args->batch, args->d1, args->d2, k, 4})) ||
        !cuda_range_inside(args->w, 0, op_range_bytes({matrices, args->w_rows, k, 4}))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(batch_matmul_kernel,
                       cuda_dim3(static_cast<uint32_t>(args->batch), cuda_clamped(args->d1), cuda_clamped(args->d2)),
                       cuda_dim3(32), 0, CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->output, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->x, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->w, 0)), args->w_per_d1, args->batch,
                       args->d1, args->d2, args->w_rows, k);
}
