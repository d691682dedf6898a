// Launchers of the copy and layout ops: byte copy (22), fill with zeros
// (23), pad copy (27), strided copy (47), axis swap (46), and the
// relative-position gather and bias (30, 32). Copies and fills are queued on
// the default stream without a kernel.
//
// Each launcher makes the device current, returns 0 when nothing is
// written, and declines with 3 when a range lies outside its buffer or the
// shape is one the copy cannot express (run_op then runs the host
// implementation, which reports a bad argument or handles the shape).
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"

void swap_axes_kernel(uint8_t *output, const uint8_t *input, int32_t b, int32_t m, int32_t n, int32_t k);
void rel_pos_gather_kernel(uint32_t *output, const uint32_t *table, int32_t q_size, int32_t k_size, int32_t row_length,
                           int32_t table_rows);
void add_rel_pos_bias_kernel(float *scores, const float *rel_h, const float *rel_w, int32_t rows, int32_t key_height,
                             int32_t key_width);

namespace {

kr_status_t copy_failed() {
    error_stack_push(&ERROR_CUDA_COPY_TO_DEVICE);
    return KR_STATUS_RUNTIME_ERROR;
}

kr_status_t fill_failed() {
    error_stack_push(&ERROR_CUDA_KERNEL);
    return KR_STATUS_RUNTIME_ERROR;
}

// Whether two byte ranges of the same buffer overlap (a device copy between
// overlapping ranges is undefined; the host implementation moves them).
bool ranges_overlap(buffer_t *a, int64_t a_offset, int64_t a_bytes, buffer_t *b, int64_t b_offset, int64_t b_bytes) {
    return a == b && a_offset < b_offset + b_bytes && b_offset < a_offset + a_bytes;
}

// Bytes a copy of `outer` blocks of `rows` x `cols` columns (of `inner`
// floats each) reads from a [outer][input_rows][input_cols][inner] array:
// from its start to the end of the last column read; -1 past 32 bits.
int64_t block_read_bytes(int64_t outer, int64_t rows, int64_t cols, int64_t input_rows, int64_t input_cols,
                         int64_t inner) {
    const int64_t last_row = (outer - 1) * input_rows + (rows - 1);
    const int64_t row_floats = op_range_bytes({last_row, input_cols});
    if (row_floats < 0 || row_floats > INT32_MAX - cols) return -1;
    return op_range_bytes({row_floats + cols, inner, 4});
}

}  // namespace

kr_status_t cuda_copy(void *device, void *, const void *opaque) {
    const unary_args_t *args = static_cast<const unary_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->output, args->output_offset, args->n) ||
        !cuda_range_inside(args->input, args->input_offset, args->n)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (ranges_overlap(args->output, args->output_offset, args->n, args->input, args->input_offset, args->n)) {
        if (args->output_offset == args->input_offset) return KR_STATUS_SUCCESS;
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (cuda_rt_memcpy_async(cuda_address(args->output, args->output_offset), cuda_address(args->input, args->input_offset),
                             static_cast<size_t>(args->n), CUDA_RT_DEVICE_TO_DEVICE,
                             CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
        return copy_failed();
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t cuda_zero(void *device, void *, const void *opaque) {
    const fill_args_t *args = static_cast<const fill_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->y, args->y_offset, args->n)) return KR_STATUS_INVALID_ARGUMENT;
    if (cuda_rt_memset_async(cuda_address(args->y, args->y_offset), 0, static_cast<size_t>(args->n),
                             CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
        return fill_failed();
    }
    return KR_STATUS_SUCCESS;
}

// Per outer block: the input rows copied into the first input_cols columns
// of the output rows, the rest of those rows zeroed, then the output rows
// past the input's zeroed. A crop (an input extent larger than the output's)
// is not a 2-D copy: it declines.
kr_status_t cuda_pad_copy(void *device, void *, const void *opaque) {
    const pad_copy_args_t *args = static_cast<const pad_copy_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->outer <= 0 || args->output_rows <= 0 || args->output_cols <= 0 || args->inner <= 0) {
        return KR_STATUS_SUCCESS;
    }
    if (args->input_rows < 0 || args->input_cols < 0 || args->input_rows > args->output_rows ||
        args->input_cols > args->output_cols) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t output_bytes = op_range_bytes({args->outer, args->output_rows, args->output_cols, args->inner, 4});
    const int64_t input_bytes = op_range_bytes({args->outer, args->input_rows, args->input_cols, args->inner, 4});
    if (!cuda_range_inside(args->output, 0, output_bytes) || !cuda_range_inside(args->input, 0, input_bytes) ||
        ranges_overlap(args->output, 0, output_bytes, args->input, 0, input_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const size_t G = static_cast<size_t>(args->inner) * args->output_cols * 4;  // bytes of an output row
    const size_t L = static_cast<size_t>(args->inner) * args->input_cols * 4;   // bytes of an input row
    const size_t input_rows = static_cast<size_t>(args->input_rows);
    const size_t output_rows = static_cast<size_t>(args->output_rows);
    char *output = cuda_address(args->output, 0);
    const char *input = cuda_address(args->input, 0);
    for (size_t i = 0; i < static_cast<size_t>(args->outer); i++) {
        char *block = output + i * output_rows * G;
        if (input_rows > 0 && L > 0 &&
            cuda_rt_memcpy_2d_async(block, G, input + i * input_rows * L, L, L, input_rows, CUDA_RT_DEVICE_TO_DEVICE,
                                    CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
            return copy_failed();
        }
        if (input_rows > 0 && G > L &&
            cuda_rt_memset_2d_async(block + L, G, 0, G - L, input_rows, CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
            return fill_failed();
        }
        if (output_rows > input_rows && cuda_rt_memset_async(block + input_rows * G, 0, (output_rows - input_rows) * G,
                                                             CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
            return fill_failed();
        }
    }
    return KR_STATUS_SUCCESS;
}

// Per outer block: output_rows rows of output_cols columns from the input
// block's rows, input_cols columns apart. Input rows shorter than the output's
// are not a 2-D copy: that shape declines.
kr_status_t cuda_strided_copy(void *device, void *, const void *opaque) {
    const strided_copy_args_t *args = static_cast<const strided_copy_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->outer <= 0 || args->output_rows <= 0 || args->output_cols <= 0 || args->inner <= 0) {
        return KR_STATUS_SUCCESS;
    }
    if (args->input_rows < 0 || args->input_cols < args->output_cols) return KR_STATUS_INVALID_ARGUMENT;
    const int64_t output_bytes = op_range_bytes({args->outer, args->output_rows, args->output_cols, args->inner, 4});
    const int64_t input_bytes = block_read_bytes(args->outer, args->output_rows, args->output_cols, args->input_rows,
                                                 args->input_cols, args->inner);
    if (!cuda_range_inside(args->output, 0, output_bytes) || !cuda_range_inside(args->input, 0, input_bytes) ||
        ranges_overlap(args->output, 0, output_bytes, args->input, 0, input_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const size_t W = static_cast<size_t>(args->output_cols) * args->inner * 4;  // bytes copied per row
    const size_t S = static_cast<size_t>(args->input_cols) * args->inner * 4;   // input row pitch
    const size_t rows = static_cast<size_t>(args->output_rows);
    char *output = cuda_address(args->output, 0);
    const char *input = cuda_address(args->input, 0);
    for (size_t i = 0; i < static_cast<size_t>(args->outer); i++) {
        if (cuda_rt_memcpy_2d_async(output + i * rows * W, W, input + i * static_cast<size_t>(args->input_rows) * S, S,
                                    W, rows, CUDA_RT_DEVICE_TO_DEVICE, CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
            return copy_failed();
        }
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t cuda_swap_axes(void *device, void *, const void *opaque) {
    const swap_axes_args_t *args = static_cast<const swap_axes_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->b <= 0 || args->m <= 0 || args->n <= 0 || args->k <= 0) return KR_STATUS_SUCCESS;
    const int64_t bytes = op_range_bytes({args->b, args->m, args->n, args->k});
    if (!cuda_range_inside(args->output, args->output_offset, bytes) ||
        !cuda_range_inside(args->input, args->input_offset, bytes) ||
        ranges_overlap(args->output, args->output_offset, bytes, args->input, args->input_offset, bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(swap_axes_kernel, cuda_dim3(cuda_clamped(args->b), cuda_clamped(args->m), cuda_clamped(args->n)),
                       cuda_dim3(256), 0, CUDA_DEFAULT_STREAM,
                       reinterpret_cast<uint8_t *>(cuda_address(args->output, args->output_offset)),
                       reinterpret_cast<const uint8_t *>(cuda_address(args->input, args->input_offset)), args->b,
                       args->m, args->n, args->k);
}

kr_status_t cuda_rel_pos_gather(void *device, void *, const void *opaque) {
    const rel_pos_gather_args_t *args = static_cast<const rel_pos_gather_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->q_size <= 0 || args->k_size <= 0 || args->row_length <= 0) return KR_STATUS_SUCCESS;
    const int64_t output_bytes = op_range_bytes({args->q_size, args->k_size, args->row_length, 4});
    const int64_t table_bytes = op_range_bytes({args->table_rows > 0 ? args->table_rows : 0, args->row_length, 4});
    if (!cuda_range_inside(args->output, 0, output_bytes) || !cuda_range_inside(args->table, 0, table_bytes) ||
        ranges_overlap(args->output, 0, output_bytes, args->table, 0, table_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(rel_pos_gather_kernel, cuda_dim3(cuda_clamped(args->q_size), cuda_clamped(args->k_size)),
                       cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, reinterpret_cast<uint32_t *>(cuda_address(args->output, 0)),
                       reinterpret_cast<const uint32_t *>(cuda_address(args->table, 0)), args->q_size, args->k_size,
                       args->row_length, args->table_rows);
}

kr_status_t cuda_add_rel_pos_bias(void *device, void *, const void *opaque) {
    const rel_pos_bias_args_t *args = static_cast<const rel_pos_bias_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->rows <= 0 || args->key_height <= 0 || args->key_width <= 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->scores, 0, op_range_bytes({args->rows, args->key_height, args->key_width, 4})) ||
        !cuda_range_inside(args->rel_h, 0, op_range_bytes({args->rows, args->key_height, 4})) ||
        !cuda_range_inside(args->rel_w, 0, op_range_bytes({args->rows, args->key_width, 4}))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(add_rel_pos_bias_kernel, cuda_dim3(cuda_clamped(args->rows), cuda_clamped(args->key_height)),
                       cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->scores, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->rel_h, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->rel_w, 0)), args->rows, args->key_height,
                       args->key_width);
}
