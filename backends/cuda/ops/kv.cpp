// Launchers of the row quantisers: the key-value appends with uint8 and
// uint16 codes (48, 49) and the general uint8 row quantiser (29). One warp
// quantises one row. Each launcher makes the device current and declines
// with 3 for the arguments the host implementation rejects, for ranges
// outside their buffers (run_op then runs the host implementation, which
// reports them) and for an input offset that is not a whole float (which it
// runs).
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/kv.h"

void kv_append_u8_kernel(uint8_t *xq, float *slope, float *intercept, const float *xf, int32_t num_kv_heads, int32_t n,
                         int32_t head_dimension, int32_t position, int32_t window_length);
void kv_append_u16_kernel(uint16_t *xq, float *slope, float *intercept, const float *xf, int32_t num_kv_heads,
                          int32_t n, int32_t head_dimension, int32_t position, int32_t window_length);
void quantize_rows_u8_kernel(uint8_t *codes, float *params, const float *input, int32_t row_stride, int32_t row_start,
                             int32_t outer_count, int32_t inner_count, int32_t n);

namespace {

// The checks of the host implementation, without messages: status 3 for a
// missing buffer, a count below its minimum or a range outside its buffer.
kr_status_t kv_append_check(const kv_append_args_t *args, int64_t code_bytes) {
    if (args->xq == nullptr || args->slope == nullptr || args->intercept == nullptr || args->xf == nullptr ||
        args->num_kv_heads < 1 || args->n < 0 || args->head_dimension < 1 || args->position < 0 ||
        args->window_length < 1) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t rows = op_range_bytes({args->num_kv_heads, args->window_length, 4});
    if (!cuda_range_inside(args->xq, 0,
                           op_range_bytes({args->num_kv_heads, args->window_length, args->head_dimension, code_bytes})) ||
        !cuda_range_inside(args->slope, 0, rows) || !cuda_range_inside(args->intercept, 0, rows) ||
        !cuda_range_inside(args->xf, 0, op_range_bytes({args->n, args->num_kv_heads, args->head_dimension, 4}))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return KR_STATUS_SUCCESS;
}

// Warps of a 32 x 8 block walk the (head, new row) pairs over one block per
// multiprocessor. The block is 32 lanes wide whatever the head dimension, so
// every warp is exactly one row (lanes past the row idle) and its shuffles
// never mix two rows.
template <typename code_t>
kr_status_t kv_append_launch(void *device, const void *opaque,
                             void (*kernel)(code_t *, float *, float *, const float *, int32_t, int32_t, int32_t,
                                            int32_t, int32_t),
                             const char *name) {
    const kv_append_args_t *args = static_cast<const kv_append_args_t *>(opaque);
    cuda_device_t *handle = static_cast<cuda_device_t *>(device);
    const kr_status_t current = cuda_make_current(handle);
    if (current != KR_STATUS_SUCCESS) return current;
    if (kv_append_check(args, sizeof(code_t)) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    if (args->n == 0) return KR_STATUS_SUCCESS;
    const int32_t multiprocessors = cuda_multiprocessor_count(handle);
    return cuda_launch_named(kernel, name, cuda_dim3(multiprocessors > 0 ? static_cast<uint32_t>(multiprocessors) : 1u),
                             cuda_dim3(32, 8), 0, CUDA_DEFAULT_STREAM,
                             reinterpret_cast<code_t *>(cuda_address(args->xq, 0)),
                             reinterpret_cast<float *>(cuda_address(args->slope, 0)),
                             reinterpret_cast<float *>(cuda_address(args->intercept, 0)),
                             reinterpret_cast<const float *>(cuda_address(args->xf, 0)), args->num_kv_heads, args->n,
                             args->head_dimension, args->position, args->window_length);
}

}  // namespace

kr_status_t cuda_kv_append_u8(void *device, void *, const void *args) {
    return kv_append_launch<uint8_t>(device, args, kv_append_u8_kernel, "kv_append_u8_kernel");
}

kr_status_t cuda_kv_append_u16(void *device, void *, const void *args) {
    return kv_append_launch<uint16_t>(device, args, kv_append_u16_kernel, "kv_append_u16_kernel");
}

// One warp per input row, grid (outer_count, inner_count), both clamped.
// When two input rows address the same output row (row_stride below
// inner_count with more than one outer index) the host implementation's
// order decides which one stays; that shape declines.
kr_status_t cuda_quantize_rows_u8(void *device, void *, const void *opaque) {
    const quantize_rows_args_t *args = static_cast<const quantize_rows_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->codes == nullptr || args->params == nullptr || args->input == nullptr || args->row_stride < 0 ||
        args->row_start < 0 || args->outer_count < 0 || args->inner_count < 0 || args->n < 1 || args->input_offset < 0) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->outer_count == 0 || args->inner_count == 0) return KR_STATUS_SUCCESS;
    if (args->outer_count > 1 && args->row_stride < args->inner_count) return KR_STATUS_INVALID_ARGUMENT;
    const int64_t rows = static_cast<int64_t>(args->outer_count - 1) * args->row_stride + args->row_start +
                         args->inner_count;
    if (!cuda_range_inside(args->codes, 0, op_range_bytes({rows, args->n})) ||
        !cuda_range_inside(args->params, 0, op_range_bytes({rows, 8})) ||
        !cuda_range_inside(args->input, args->input_offset,
                           op_range_bytes({args->outer_count, args->inner_count, args->n, 4})) ||
        !cuda_offsets_aligned({args->input_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(quantize_rows_u8_kernel,
                       cuda_dim3(cuda_clamped(args->outer_count), cuda_clamped(args->inner_count)), cuda_dim3(32), 0,
                       CUDA_DEFAULT_STREAM, reinterpret_cast<uint8_t *>(cuda_address(args->codes, 0)),
                       reinterpret_cast<float *>(cuda_address(args->params, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->input, args->input_offset)),
                       args->row_stride, args->row_start, args->outer_count, args->inner_count, args->n);
}
