// Row softmax (op OP_SOFTMAX): every row of a float32 matrix becomes a
// probability distribution (maximum subtracted, exponentiated, scaled by the
// reciprocal of the sum).
#pragma once

#include <stdint.h>

#include "core/backend.h"

struct softmax_args_t {
    buffer_t *output;       // [m][n] probabilities; may be `input` (in place)
    buffer_t *input;        // [m][n] logits
    int32_t m;              // rows
    int32_t n;              // row length in floats
    int32_t output_offset;  // byte offset of row 0 in `output`
    int32_t input_offset;   // byte offset of row 0 in `input`
};

// The softmax of one row as the host implementation computes it (fmaxf
// maximum, expf, float sum in index order, multiplication by 1/sum). Rows of
// length 0 or less are left untouched. `y` may equal `x`.
void softmax_row_reference(const float *x, float *y, int32_t n);
