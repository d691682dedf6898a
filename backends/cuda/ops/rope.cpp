// Launchers of the rotary-embedding ops: applying a table (6), the scaled
// and sectioned tables (28, 16) and the two-dimensional rotation of image
// rows (50). Threads of a 256-thread block take the pairs of one row; every
// grid axis is clamped and the kernels step by the launched extents. Each
// launcher makes the device current, declines with 3 for the arguments the
// host implementation rejects and for ranges outside their buffers (run_op
// then runs the host implementation, which reports them) or table offsets
// that are not whole floats (which it runs), and returns 0 when nothing is
// written.
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/rope.h"

// Takes no rope_dimension, because cuda_rope_apply selects this kernel only when rope_dimension
// equals head_dimension.
void rope_apply_interleaved_kernel(float *x, const float *encoding, int32_t batch_size, int32_t n, int32_t num_heads,
                                   int32_t head_dimension, int32_t position);
// Receives both dimensions, because here rope_dimension may be smaller than head_dimension.
void rope_apply_halves_kernel(float *x, const float *encoding, int32_t batch_size, int32_t n, int32_t num_heads,
                              int32_t head_dimension, int32_t rope_dimension, int32_t position);
void rope_table_scaled_kernel(float *encoding, const float *rope_scales, float theta, float rope_scale, int32_t steps,
                              int32_t dimension);
void rope_table_sections_kernel(float *encoding, const int32_t *positions, int32_t section_limit_1,
                                int32_t section_limit_2, float theta, int32_t steps, int32_t dimension);
void rope_2d_kernel(float *output, const float *input, int32_t rows, int32_t num_heads, int32_t head_dimension,
                    float theta, int32_t merge_size, int32_t merge_rows, int32_t merge_cols);

// Rotates x in place: the same buffer is both read and written. The shape checks come before the
// emptiness check, so an odd head_dimension is declined even when there is nothing to write.
kr_status_t cuda_rope_apply(void *device, void *, const void *opaque) {
    const rope_args_t *args = static_cast<const rope_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    // Widened to 64 bits so the pair count and the byte extents below are computed without 32-bit
    // arithmetic.
    const int64_t head_dimension = args->head_dimension, rope_dimension = args->rope_dimension;
    // Pairs must lie inside each head and inside each table row.
    if (head_dimension % 2 != 0 || rope_dimension > head_dimension ||
        (args->interleaved != 0 && rope_dimension != head_dimension)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // For the halves layout, head_dimension 128 with rope_dimension 64 gives 32 pairs. A
    // rope_dimension of 0 or 1, or a negative one, gives no pairs and so counts as nothing to
    // write.
    const int64_t pairs = args->interleaved != 0 ? head_dimension / 2 : rope_dimension / 2;
    if (args->n <= 0 || args->batch_size <= 0 || args->num_heads <= 0 || pairs <= 0) return KR_STATUS_SUCCESS;
    // The position is tested only after the emptiness check, so a negative position with an empty
    // shape still returns success.
    if (args->position < 0) return KR_STATUS_INVALID_ARGUMENT;
    const int64_t x_bytes = op_range_bytes({args->batch_size, args->n, args->num_heads, head_dimension, 4});
    // The table needs rows 0 through position + n - 1. For example, position 10, n 4 and
    // rope_dimension 64 give 14 rows of 64 floats, 3584 bytes. The sum is formed in 64 bits.
    const int64_t table_bytes = op_range_bytes({static_cast<int64_t>(args->position) + args->n, rope_dimension, 4});
    // Both buffers are addressed from offset 0, so no alignment test is needed.
    if (!cuda_range_inside(args->x, 0, x_bytes) || !cuda_range_inside(args->encoding, 0, table_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The three grid axes are batch, sequence and head, each clamped. The 256 threads of a block
    // share the pairs of one head row.
    const cuda_dim3_t grid =
        cuda_dim3(cuda_clamped(args->batch_size), cuda_clamped(args->n), cuda_clamped(args->num_heads));
    float *x = reinterpret_cast<float *>(cuda_address(args->x, 0));
    const float *encoding = reinterpret_cast<const float *>(cuda_address(args->encoding, 0));
    if (args->interleaved != 0) {
        return cuda_launch(rope_apply_interleaved_kernel, grid, cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, x, encoding,
                           args->batch_size, args->n, args->num_heads, args->head_dimension, args->position);
    }
    return cuda_launch(rope_apply_halves_kernel, grid, cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, x, encoding,
                       args->batch_size, args->n, args->num_heads, args->head_dimension, args->rope_dimension,
                       args->position);
}

kr_status_t cuda_rope_table_scaled(void *device, void *, const void *opaque) {
    const rope_table_args_t *args = static_cast<const rope_table_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    // Because emptiness is tested first, an odd dimension with zero steps succeeds instead of
    // being declined.
    if (args->steps <= 0 || args->dimension <= 0) return KR_STATUS_SUCCESS;
    // An odd row length would put the last pair's sine into the next row.
    if (args->dimension % 2 != 0) return KR_STATUS_INVALID_ARGUMENT;
    // The table has steps rows of dimension floats; rope_scales holds one float per pair. For
    // example, dimension 64 needs 32 floats, 128 bytes.
    if (!cuda_range_inside(args->encoding, args->encoding_offset, op_range_bytes({args->steps, args->dimension, 4})) ||
        !cuda_range_inside(args->rope_scales, args->rope_scales_offset, op_range_bytes({args->dimension / 2, 4})) ||
        !cuda_offsets_aligned({args->encoding_offset, args->rope_scales_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(rope_table_scaled_kernel, cuda_dim3(cuda_clamped(args->steps)), cuda_dim3(256), 0,
                       CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->encoding, args->encoding_offset)),
                       reinterpret_cast<const float *>(cuda_address(args->rope_scales, args->rope_scales_offset)),
                       args->theta, args->rope_scale, args->steps, args->dimension);
}

kr_status_t cuda_rope_table_sections(void *device, void *, const void *opaque) {
    const rope_sections_args_t *args = static_cast<const rope_sections_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    // A row of at most one float holds no pair, so it is treated as nothing to write.
    if (args->steps <= 0 || args->dimension <= 1) return KR_STATUS_SUCCESS;
    // Positions are read from offset 0 as steps triples of int32. Since only the encoding has an
    // offset, only that offset is tested for alignment.
    if (!cuda_range_inside(args->encoding, args->encoding_offset, op_range_bytes({args->steps, args->dimension, 4})) ||
        !cuda_range_inside(args->positions, 0, op_range_bytes({args->steps, 3, 4})) ||
        !cuda_offsets_aligned({args->encoding_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(rope_table_sections_kernel, cuda_dim3(cuda_clamped(args->steps)), cuda_dim3(256), 0,
                       CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->encoding, args->encoding_offset)),
                       reinterpret_cast<const int32_t *>(cuda_address(args->positions, 0)), args->section_limit_1,
                       args->section_limit_2, args->theta, args->steps, args->dimension);
}

// The second parameter is unused. Output and input are separate buffers, both addressed from
// offset 0.
kr_status_t cuda_rope_2d(void *device, void *, const void *opaque) {
    const rope_2d_args_t *args = static_cast<const rope_2d_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    // rope_2d_check runs before the emptiness test, and any status it returns is reported as
    // INVALID_ARGUMENT, so run_op hands the record to the host implementation.
    if (rope_2d_check(args, true) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    if (args->rows <= 0 || args->num_heads <= 0 || args->head_dimension <= 0) return KR_STATUS_SUCCESS;
    // Output and input both hold rows * num_heads * head_dimension floats, so one extent covers
    // both checks.
    const int64_t bytes = op_range_bytes({args->rows, args->num_heads, args->head_dimension, 4});
    if (!cuda_range_inside(args->output, 0, bytes) || !cuda_range_inside(args->input, 0, bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The grid spans rows by heads, both clamped. The merge sizes are passed through to the kernel
    // unchanged.
    return cuda_launch(rope_2d_kernel, cuda_dim3(cuda_clamped(args->rows), cuda_clamped(args->num_heads)),
                       cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->output, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->input, 0)), args->rows, args->num_heads,
                       args->head_dimension, args->theta, args->merge_size, args->merge_rows, args->merge_cols);
}
