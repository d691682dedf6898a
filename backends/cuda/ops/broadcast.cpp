// Launchers of the elementwise arithmetic ops other than OP_ADD: the row
// broadcasts (1, 2, 25), the scalar add (3), the product (24) and the column
// means (21).
//
// Each launcher makes the device current, returns 0 at once when the op has
// no element to write, and declines with 3 (so run_op runs the host
// implementation, which reports the argument) when a range lies outside its
// buffer, or (the host implementation then runs it) when an offset is not a
// whole float. It then queues one kernel on the default stream.
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/elementwise.h"

void add_row_kernel(float *y, const float *lhs, const float *rhs, int32_t m, int32_t n);
void add_row_scalar_kernel(float *y, const float *lhs, const float *rhs, int32_t m, int32_t n);
void mul_add_row_kernel(float *y, const float *lhs, const float *rhs, int32_t m, int32_t n);
void add_scalar_kernel(float *output, const float *input, float value, int32_t n);
void mul_kernel(float *output, const float *lhs, const float *rhs, int32_t n);
void mean_rows_kernel(float *output, const float *input, int32_t m, int32_t n);

namespace {

typedef void (*row_kernel_fn)(float *, const float *, const float *, int32_t, int32_t);

// Ops over m rows of n floats with a broadcast operand of `rhs_count` floats:
// thread (x, y) of an 8 x 8 block is (row, column), grid (ceil(m / 8),
// ceil(n / 8) clamped).
kr_status_t row_launch(void *device, const row_broadcast_args_t *args, int64_t rhs_count, row_kernel_fn kernel,
                       const char *name) {
    cuda_device_t *handle = static_cast<cuda_device_t *>(device);
    const kr_status_t current = cuda_make_current(handle);
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t bytes = op_range_bytes({args->m, args->n, 4});
    if (!cuda_range_inside(args->y, args->y_offset, bytes) || !cuda_range_inside(args->lhs, args->lhs_offset, bytes) ||
        !cuda_range_inside(args->rhs, args->rhs_offset, op_range_bytes({rhs_count, 4})) ||
        !cuda_offsets_aligned({args->y_offset, args->lhs_offset, args->rhs_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch_named(kernel, name, cuda_dim3(cuda_blocks(args->m, 8), cuda_clamped(cuda_blocks(args->n, 8))),
                             cuda_dim3(8, 8), 0, CUDA_DEFAULT_STREAM,
                             reinterpret_cast<float *>(cuda_address(args->y, args->y_offset)),
                             reinterpret_cast<const float *>(cuda_address(args->lhs, args->lhs_offset)),
                             reinterpret_cast<const float *>(cuda_address(args->rhs, args->rhs_offset)), args->m,
                             args->n);
}

}  // namespace

kr_status_t cuda_add_row(void *device, void *, const void *opaque) {
    const row_broadcast_args_t *args = static_cast<const row_broadcast_args_t *>(opaque);
    return row_launch(device, args, args->n, add_row_kernel, "add_row_kernel");
}

kr_status_t cuda_add_row_scalar(void *device, void *, const void *opaque) {
    const row_broadcast_args_t *args = static_cast<const row_broadcast_args_t *>(opaque);
    return row_launch(device, args, args->m, add_row_scalar_kernel, "add_row_scalar_kernel");
}

kr_status_t cuda_mul_add_row(void *device, void *, const void *opaque) {
    const row_broadcast_args_t *args = static_cast<const row_broadcast_args_t *>(opaque);
    return row_launch(device, args, args->n, mul_add_row_kernel, "mul_add_row_kernel");
}

kr_status_t cuda_add_scalar(void *device, void *, const void *opaque) {
    const scalar_args_t *args = static_cast<const scalar_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t bytes = op_range_bytes({args->n, 4});
    if (!cuda_range_inside(args->output, args->output_offset, bytes) ||
        !cuda_range_inside(args->input, args->input_offset, bytes) ||
        !cuda_offsets_aligned({args->output_offset, args->input_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(add_scalar_kernel, cuda_dim3(cuda_blocks(args->n, 256)), cuda_dim3(256), 0, CUDA_DEFAULT_STREAM,
                       reinterpret_cast<float *>(cuda_address(args->output, args->output_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->input, args->input_offset)), args->value,
                       args->n);
}

kr_status_t cuda_mul(void *device, void *, const void *opaque) {
    const elementwise_args_t *args = static_cast<const elementwise_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t bytes = op_range_bytes({args->n, 4});
    if (!cuda_range_inside(args->output, args->output_offset, bytes) ||
        !cuda_range_inside(args->lhs, args->lhs_offset, bytes) || !cuda_range_inside(args->rhs, args->rhs_offset, bytes) ||
        !cuda_offsets_aligned({args->output_offset, args->lhs_offset, args->rhs_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(mul_kernel, cuda_dim3(cuda_blocks(args->n, 256)), cuda_dim3(256), 0, CUDA_DEFAULT_STREAM,
                       reinterpret_cast<float *>(cuda_address(args->output, args->output_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->lhs, args->lhs_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->rhs, args->rhs_offset)), args->n);
}

kr_status_t cuda_mean_rows(void *device, void *, const void *opaque) {
    const mean_rows_args_t *args = static_cast<const mean_rows_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    // m = 0 still writes n NaN means, as the host implementation does; a
    // negative m reads nothing either.
    const int64_t rows = args->m > 0 ? args->m : 0;
    if (!cuda_range_inside(args->output, args->output_offset, op_range_bytes({args->n, 4})) ||
        !cuda_range_inside(args->input, args->input_offset, op_range_bytes({rows, args->n, 4})) ||
        !cuda_offsets_aligned({args->output_offset, args->input_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(mean_rows_kernel, cuda_dim3(cuda_blocks(args->n, 64)), cuda_dim3(64), 0, CUDA_DEFAULT_STREAM,
                       reinterpret_cast<float *>(cuda_address(args->output, args->output_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->input, args->input_offset)), args->m,
                       args->n);
}
