// Host implementations of the elementwise, copy and layout ops.
//
// Each maps its buffers (output first), computes with one float32 operation
// per element in the written order, and unmaps them in reverse order. The
// loops read each element before writing it, so an output may be the same
// range as an input.
#include <string.h>

#include "core/error_stack.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/elementwise.h"

namespace {

// The message takes the argument's name and its value; check_input_extents pushes it with both
// before returning the invalid-argument status.
constexpr error_descriptor_t ERROR_NEGATIVE_EXTENT = {
    ERROR_CODE_INVALID_ARGUMENT, "Argument `%s` value `%d` is less than the minimum acceptable value of `0`."};

// Shared body of the ops that combine two float vectors elementwise.
template <typename combine_t>
kr_status_t binary_op(device_context_t *context, const elementwise_args_t *args, combine_t combine) {
    // One byte count serves all three ranges, since each holds n floats.
    const int64_t bytes = host_bytes(args->n, 4);
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, bytes, HOST_MAP_OUTPUT, nullptr},
        {"lhs", args->lhs, args->lhs_offset, bytes, HOST_MAP_INPUT, nullptr},
        {"rhs", args->rhs, args->rhs_offset, bytes, HOST_MAP_INPUT, nullptr},
    };
    // A mapping failure returns its status before any element is read or written.
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "5c1e0a7");
    float *output = host_floats(maps[0]);
    const float *lhs = host_floats(maps[1]);
    const float *rhs = host_floats(maps[2]);
    // Each pass reads lhs[i] and rhs[i] before it stores output[i], so an output that is the same
    // range as lhs still sees every original lhs value.
    for (int64_t i = 0; i < args->n; i++) output[i] = combine(lhs[i], rhs[i]);
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Shared body of the ops over m rows of n floats and a broadcast operand of
// `rhs_count` floats. `y_mode` says whether y is only written or also read.
template <typename row_fn_t>
kr_status_t row_op(device_context_t *context, const row_broadcast_args_t *args, int64_t rhs_count,
                   host_map_mode_t y_mode, host_map_mode_t input_mode, row_fn_t row_fn) {
    // With n = 0 the row count is forced to 0 whatever m is. For example, m = 5 and n = 0 gives
    // bytes = 0, and so rhs_bytes = 0 as well; otherwise op 2 would still map 20 bytes of its [m]
    // operand for an op that writes nothing.
    const int64_t rows = args->n > 0 ? args->m : 0;
    // Bytes of one row of n floats, times the row count.
    const int64_t bytes = host_bytes(rows, host_bytes(args->n, 4));
    // When no row is written, the broadcast operand is given a zero-byte range, just like the
    // other two.
    const int64_t rhs_bytes = bytes > 0 ? host_bytes(rhs_count, 4) : 0;
    // `y_mode` is HOST_MAP_UPDATE for the multiply-add, which reads y, and HOST_MAP_OUTPUT for the
    // adds; `input_mode` applies to lhs and rhs alike.
    host_map_t maps[] = {
        {"y", args->y, args->y_offset, bytes, y_mode, nullptr},
        {"lhs", args->lhs, args->lhs_offset, bytes, input_mode, nullptr},
        {"rhs", args->rhs, args->rhs_offset, rhs_bytes, input_mode, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "a83f2d4");
    float *y = host_floats(maps[0]);
    const float *lhs = host_floats(maps[1]);
    const float *rhs = host_floats(maps[2]);
    const int64_t n = args->n;
    // Row r of y and lhs starts r * n floats in. The row index is passed on so that op 2 can pick
    // its per-row scalar; the other ops ignore it.
    for (int64_t r = 0; r < rows; r++) row_fn(y + r * n, lhs + r * n, rhs, r, n);
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Bytes that a crop of `outer` blocks of `rows` x `cols` columns (of
// `inner` floats) reads from a [outer][input_rows][input_cols][inner] array:
// from its start to the end of the last column read. -1 past 32 bits, as
// op_range_bytes.
int64_t crop_read_bytes(int64_t outer, int64_t rows, int64_t cols, int64_t input_rows, int64_t input_cols,
                        int64_t inner) {
    // An empty crop reads nothing, so its input range is 0 bytes whatever the input extents are.
    if (outer <= 0 || rows <= 0 || cols <= 0 || inner <= 0) return 0;
    // The last row read: below 2^62 for 32-bit extents.
    const int64_t last_row = (outer - 1) * input_rows + (rows - 1);
    // The number of columns before the last row read starts, e.g. 7 * 4 = 28 for input_cols = 4;
    // this is -1 when the product passes 32 bits.
    const int64_t row_floats = op_range_bytes({last_row, input_cols});
    // Adding cols columns must stay within INT32_MAX. The test is done before the addition so that
    // it cannot overflow.
    if (row_floats < 0 || row_floats > INT32_MAX - cols) return -1;
    // Continuing the example with cols = 3 and inner = 2: (28 + 3) * 2 * 4 = 248 bytes.
    return op_range_bytes({row_floats + cols, inner, 4});
}

// Pads and crops need non-negative input extents to address their input.
kr_status_t check_input_extents(const pad_copy_args_t *args) {
    // Each extent is checked on its own, so the error names the first negative one, rows before
    // columns.
    if (args->input_rows < 0) {
        error_stack_push(&ERROR_NEGATIVE_EXTENT, "input_rows", args->input_rows);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->input_cols < 0) {
        error_stack_push(&ERROR_NEGATIVE_EXTENT, "input_cols", args->input_cols);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return KR_STATUS_SUCCESS;
}

// Checks and maps the two buffers of a pad or crop copy that reads
// `copy_rows` x `copy_cols` columns of each input block. `work` is false when
// the op writes nothing.
kr_status_t map_layout_copy(device_context_t *context, const pad_copy_args_t *args, int64_t copy_rows,
                            int64_t copy_cols, host_map_t maps[2], bool *work) {
    // The op has work only when every output extent is positive; otherwise both ranges are mapped
    // with 0 bytes.
    const int64_t outer = args->outer, rows = args->output_rows, cols = args->output_cols, inner = args->inner;
    *work = outer > 0 && rows > 0 && cols > 0 && inner > 0;
    // The input extents are checked only when something is written, so an empty op succeeds even
    // with negative input extents.
    if (*work) KR_RETURN_IF_ERROR(check_input_extents(args), "d5e8a20");
    const int64_t output_bytes = *work ? op_range_bytes({outer, rows, cols, inner, 4}) : 0;
    const int64_t input_bytes =
        *work ? crop_read_bytes(outer, copy_rows, copy_cols, args->input_rows, args->input_cols, inner) : 0;
    // The offsets are 0 because the argument record carries none; both buffers are addressed from
    // their first byte.
    maps[0] = {"output", args->output, 0, output_bytes, HOST_MAP_OUTPUT, nullptr};
    maps[1] = {"input", args->input, 0, input_bytes, HOST_MAP_INPUT, nullptr};
    // Both buffers are mapped even when there is no work, so callers always unmap with a count of
    // 2.
    return host_map_all(context, maps, 2);
}

}  // namespace

kr_status_t generic_add(device_context_t *context, const void *args) {
    return binary_op(context, static_cast<const elementwise_args_t *>(args), [](float a, float b) { return a + b; });
}

kr_status_t generic_mul(device_context_t *context, const void *args) {
    return binary_op(context, static_cast<const elementwise_args_t *>(args), [](float a, float b) { return a * b; });
}

kr_status_t generic_add_row(device_context_t *context, const void *opaque) {
    const row_broadcast_args_t *args = static_cast<const row_broadcast_args_t *>(opaque);
    // rhs_count = n: one vector of n floats is added to every row.
    return row_op(context, args, args->n, HOST_MAP_OUTPUT, HOST_MAP_INPUT,
                  [](float *y, const float *lhs, const float *rhs, int64_t, int64_t n) {
                      for (int64_t j = 0; j < n; j++) y[j] = lhs[j] + rhs[j];
                  });
}

kr_status_t generic_add_row_scalar(device_context_t *context, const void *opaque) {
    const row_broadcast_args_t *args = static_cast<const row_broadcast_args_t *>(opaque);
    // rhs_count = m: one float per row, so row r adds rhs[r] to each of its n elements.
    return row_op(context, args, args->m, HOST_MAP_OUTPUT, HOST_MAP_INPUT,
                  [](float *y, const float *lhs, const float *rhs, int64_t r, int64_t n) {
                      const float value = rhs[r];
                      for (int64_t j = 0; j < n; j++) y[j] = lhs[j] + value;
                  });
}

kr_status_t generic_mul_add_row(device_context_t *context, const void *opaque) {
    const row_broadcast_args_t *args = static_cast<const row_broadcast_args_t *>(opaque);
    // Two roundings: the product, then the sum (the build never contracts).
    return row_op(context, args, args->n, HOST_MAP_UPDATE, HOST_MAP_UPDATE,
                  [](float *y, const float *lhs, const float *rhs, int64_t, int64_t n) {
                      for (int64_t j = 0; j < n; j++) {
                          // The product comes first, in the operand order of the header's formula,
                          // and is then added to the value already in y.
                          const float product = rhs[j] * lhs[j];
                          y[j] = product + y[j];
                      }
                  });
}

kr_status_t generic_add_scalar(device_context_t *context, const void *opaque) {
    const scalar_args_t *args = static_cast<const scalar_args_t *>(opaque);
    const float value = args->value;
    // The added value is captured by copy into the per-element function.
    return host_map_floats(context, args->output, args->input, args->n, args->output_offset, args->input_offset,
                           [value](float x) { return x + value; });
}

kr_status_t generic_mean_rows(device_context_t *context, const void *opaque) {
    const mean_rows_args_t *args = static_cast<const mean_rows_args_t *>(opaque);
    const int64_t n = args->n;
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, host_bytes(n, 4), HOST_MAP_OUTPUT, nullptr},
        {"input", args->input, args->input_offset, host_bytes(args->m, host_bytes(n, 4)), HOST_MAP_UPDATE, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "e4d1c08");
    float *output = host_floats(maps[0]);
    const float *input = host_floats(maps[1]);
    // The output is mapped as output only, so it is set to zero before the rows are summed into
    // it.
    for (int64_t j = 0; j < n; j++) output[j] = 0.0f;
    for (int64_t r = 0; r < args->m; r++) {
        // The rows are summed in order, r = 0 to m - 1, so each column's rounding sequence is
        // fixed.
        for (int64_t j = 0; j < n; j++) output[j] += input[r * n + j];
    }
    // m = 0 gives 0 / 0, a NaN per output.
    const float count = static_cast<float>(args->m);
    // The division happens once per column, after the whole sum. For example, a column holding 1,
    // 2, 3, 4 over m = 4 sums to 10 and gives 2.5.
    for (int64_t j = 0; j < n; j++) output[j] = output[j] / count;
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_copy(device_context_t *context, const void *opaque) {
    const unary_args_t *args = static_cast<const unary_args_t *>(opaque);
    // Here n counts bytes, not floats.
    const int64_t bytes = host_bytes(args->n, 1);
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, bytes, HOST_MAP_OUTPUT, nullptr},
        {"input", args->input, args->input_offset, bytes, HOST_MAP_INPUT, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "7f20b6e");
    // memmove copies correctly when the two ranges overlap. The guard skips the call when no bytes
    // are mapped.
    if (bytes > 0) memmove(maps[0].data, maps[1].data, static_cast<size_t>(bytes));
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_zero(device_context_t *context, const void *opaque) {
    const fill_args_t *args = static_cast<const fill_args_t *>(opaque);
    const int64_t bytes = host_bytes(args->n, 1);
    host_map_t maps[] = {
        {"y", args->y, args->y_offset, bytes, HOST_MAP_OUTPUT, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "3a6c9d1");
    // As in the copy, the fill is skipped when the range is empty.
    if (bytes > 0) memset(maps[0].data, 0, static_cast<size_t>(bytes));
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_pad_copy(device_context_t *context, const void *opaque) {
    const pad_copy_args_t *args = static_cast<const pad_copy_args_t *>(opaque);
    const int64_t rows = args->output_rows, cols = args->output_cols, inner = args->inner;
    // The copied block is the overlap of the two extents. For example, an output of 4 x 6 columns
    // from an input of 3 x 8 copies 3 x 6; output row 3 is zeroed and input columns 6 and 7 are
    // dropped.
    const int64_t copy_rows = rows < args->input_rows ? rows : args->input_rows;
    const int64_t copy_cols = cols < args->input_cols ? cols : args->input_cols;
    host_map_t maps[2];
    bool work = false;
    // Only the copy_rows x copy_cols overlap of each input block is counted as read.
    KR_RETURN_IF_ERROR(map_layout_copy(context, args, copy_rows, copy_cols, maps, &work), "9e03f4b");
    if (work) {
        float *output = host_floats(maps[0]);
        const float *input = host_floats(maps[1]);
        // One column is `inner` floats of 4 bytes each.
        const size_t column_bytes = static_cast<size_t>(inner) * 4;
        for (int64_t o = 0; o < args->outer; o++) {
            for (int64_t r = 0; r < rows; r++) {
                float *out_row = output + ((o * rows + r) * cols) * inner;
                for (int64_t c = 0; c < cols; c++) {
                    // Cells inside the overlap are copied from the input, which is addressed with
                    // its own row and column extents; every other cell is zeroed.
                    if (r < copy_rows && c < copy_cols) {
                        const float *in = input + ((o * args->input_rows + r) * args->input_cols + c) * inner;
                        memcpy(out_row + c * inner, in, column_bytes);
                    } else {
                        memset(out_row + c * inner, 0, column_bytes);
                    }
                }
            }
        }
    }
    host_unmap_all(context, maps, 2);
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_swap_axes(device_context_t *context, const void *opaque) {
    const swap_axes_args_t *args = static_cast<const swap_axes_args_t *>(opaque);
    const int64_t b = args->b, m = args->m, n = args->n, k = args->k;
    // Work needs all four extents positive; otherwise both buffers are mapped with 0 bytes.
    const bool work = b > 0 && m > 0 && n > 0 && k > 0;
    // b * m * n elements of k bytes each. Both layouts hold the same number of bytes.
    const int64_t bytes = work ? op_range_bytes({b, m, n, k}) : 0;
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, bytes, HOST_MAP_OUTPUT, nullptr},
        {"input", args->input, args->input_offset, bytes, HOST_MAP_INPUT, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "61b7d3c");
    if (work) {
        uint8_t *output = maps[0].data;
        const uint8_t *input = maps[1].data;
        for (int64_t i = 0; i < b; i++) {
            for (int64_t j = 0; j < m; j++) {
                for (int64_t l = 0; l < n; l++) {
                    // For example, with b = 1, m = 2, n = 3 and k = 4, output element (0, 0, 1) at
                    // byte 4 takes input element (0, 1, 0) at byte ((0 * 3 + 1) * 2 + 0) * 4 = 8.
                    memcpy(output + ((i * m + j) * n + l) * k, input + ((i * n + l) * m + j) * k,
                           static_cast<size_t>(k));
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_strided_copy(device_context_t *context, const void *opaque) {
    const strided_copy_args_t *args = static_cast<const strided_copy_args_t *>(opaque);
    const int64_t rows = args->output_rows, cols = args->output_cols, inner = args->inner;
    host_map_t maps[2];
    bool work = false;
    // The crop reads the full output_rows x output_cols of each input block, so the input extents
    // must be at least the output extents for the counted range to cover every read.
    KR_RETURN_IF_ERROR(map_layout_copy(context, args, rows, cols, maps, &work), "4d9a16e");
    if (work) {
        float *output = host_floats(maps[0]);
        const float *input = host_floats(maps[1]);
        // The columns of an output row are contiguous in both layouts, so a whole row moves in one
        // call.
        const size_t row_bytes = static_cast<size_t>(cols * inner) * 4;
        for (int64_t o = 0; o < args->outer; o++) {
            for (int64_t r = 0; r < rows; r++) {
                // Input rows advance by input_cols columns, output rows by output_cols. For
                // example, with input_cols = 5, output_cols = 3 and inner = 1, output row 1 starts
                // at float 3 and takes input floats 5 to 7.
                memmove(output + ((o * rows + r) * cols) * inner,
                        input + ((o * args->input_rows + r) * args->input_cols) * inner, row_bytes);
            }
        }
    }
    host_unmap_all(context, maps, 2);
    return KR_STATUS_SUCCESS;
}
