// Argument records of the elementwise, copy and layout ops.
//
// Element data is float32, row-major and contiguous unless a field counts
// bytes. Offsets are byte offsets added to the buffer's base address.
#pragma once

#include <stdint.h>

#include "core/backend.h"

// OP_ADD (0), OP_MUL (24): output[i] = lhs[i] op rhs[i], i < n. The output
// may be the same range as lhs.
struct elementwise_args_t {
    buffer_t *output;  // [n]
    buffer_t *lhs;     // [n]
    buffer_t *rhs;     // [n]
    int32_t n;
    int32_t output_offset;
    int32_t lhs_offset;
    int32_t rhs_offset;
};

// OP_ADD_ROW (1): y[r][j] = lhs[r][j] + rhs[j].
// OP_ADD_ROW_SCALAR (2): y[r][j] = lhs[r][j] + rhs[r].
// OP_MUL_ADD_ROW (25): y[r][j] = (rhs[j] * lhs[r][j]) + y[r][j].
struct row_broadcast_args_t {
    buffer_t *y;    // [m][n]
    buffer_t *lhs;  // [m][n]
    buffer_t *rhs;  // [n] (ops 1, 25) or [m] (op 2)
    int32_t m;
    int32_t n;
    int32_t y_offset;
    int32_t lhs_offset;
    int32_t rhs_offset;
};

// OP_ADD_SCALAR (3): output[i] = input[i] + value.
struct scalar_args_t {
    buffer_t *output;  // [n]
    buffer_t *input;   // [n]
    float value;
    int32_t n;
    int32_t output_offset;
    int32_t input_offset;
};

// OP_MEAN_ROWS (21): output[j] = (sum over r of input[r][j]) / m.
struct mean_rows_args_t {
    buffer_t *output;  // [n]
    buffer_t *input;   // [m][n]
    int32_t m;
    int32_t n;
    int32_t output_offset;
    int32_t input_offset;
};

// OP_COPY (22, `n` in bytes) and the activation ops 14, 15, 44 (`n` in
// float32 elements).
struct unary_args_t {
    buffer_t *output;
    buffer_t *input;
    int32_t n;
    int32_t output_offset;
    int32_t input_offset;
};

// OP_ZERO (23): sets n bytes of y to 0.
struct fill_args_t {
    buffer_t *y;
    int32_t n;  // bytes
    int32_t y_offset;
};

// OP_PAD_COPY (27). A column is a vector of `inner` floats. No offsets: both
// buffers are used from their first byte.
struct pad_copy_args_t {
    buffer_t *output;  // [outer][output_rows][output_cols][inner]
    buffer_t *input;   // [outer][input_rows][input_cols][inner]
    int32_t outer;
    int32_t output_rows;
    int32_t output_cols;
    int32_t input_rows;
    int32_t input_cols;
    int32_t inner;
};

// OP_SWAP_AXES (46): output[i][j][l] = input[i][l][j], elements of k bytes.
struct swap_axes_args_t {
    buffer_t *output;  // [b][m][n]
    buffer_t *input;   // [b][n][m]
    int32_t b;
    int32_t m;
    int32_t n;
    int32_t k;  // element size in bytes
    int32_t output_offset;
    int32_t input_offset;
};

// OP_STRIDED_COPY (47): crops the input to [outer][output_rows][output_cols]
// columns of `inner` floats. No offsets.
typedef pad_copy_args_t strided_copy_args_t;
