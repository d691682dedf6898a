// Rotary position embedding: argument records and the row rotation shared by
// the host and CPU implementations of the 2-D op.
//
// An encoding table is float32, one row per position, each row `dimension`
// floats forming dimension / 2 (cos, sin) pairs.
#pragma once

#include <stdint.h>

#include "core/backend.h"

// OP_ROPE_TABLE_SCALED (28): row s, pair p: angle = s / (theta^(2p/dimension)
// * rope_scales[p]); (rope_scale * cos, sin * rope_scale).
struct rope_table_args_t {
    buffer_t *encoding;     // [steps][dimension], written
    buffer_t *rope_scales;  // [dimension / 2] frequency divisors
    float theta;
    float rope_scale;
    int32_t steps;
    int32_t dimension;  // even
    int32_t encoding_offset;
    int32_t rope_scales_offset;
};

// OP_ROPE_TABLE_SECTIONS (16): positions given as three streams; pair p of
// step s takes stream 1 when p % 3 == 1 and p < section_limit_1, stream 2
// when p % 3 == 2 and p < section_limit_2, else stream 0.
struct rope_sections_args_t {
    buffer_t *encoding;   // [steps][dimension], written from encoding_offset
    buffer_t *positions;  // [steps][3] int32, read from its start
    int32_t section_limit_1;
    int32_t section_limit_2;
    float theta;
    int32_t steps;
    int32_t dimension;
    int32_t encoding_offset;
};

// OP_ROPE_APPLY (6): rotates rows in place; sequence index j uses table row
// position + j. No offsets.
struct rope_args_t {
    buffer_t *x;         // [batch_size][n][num_heads][head_dimension]
    buffer_t *encoding;  // [rows >= position + n][rope_dimension]
    int32_t batch_size;
    int32_t n;
    int32_t num_heads;
    int32_t head_dimension;  // even
    int32_t rope_dimension;  // <= head_dimension; equal to it when interleaved
    int32_t position;
    int32_t interleaved;  // nonzero: pairs (2q, 2q+1); zero: pairs (q, q + rope_dimension / 2)
};

// OP_ROPE_2D (50): rotates image rows by their grid coordinates, angles
// computed on the fly. Rows are ordered block by block (merge_size x
// merge_size patches), each block row-major. No offsets.
struct rope_2d_args_t {
    buffer_t *output;  // [rows][num_heads][head_dimension]; may be the input
    buffer_t *input;   // [rows][num_heads][head_dimension]
    int32_t rows;
    int32_t num_heads;
    int32_t head_dimension;
    float theta;
    int32_t merge_size;
    int32_t merge_rows;  // grid height in merge blocks
    int32_t merge_cols;  // grid width in merge blocks
};

// Checks an op 50 record: status 3 with a message when rows would be
// addressed with a merge size or grid extent below 1. Pushes nothing with
// `quiet` set.
kr_status_t rope_2d_check(const rope_2d_args_t *args, bool quiet);

// Rotates row r of op 50 from `input` to `output` (each the row's
// num_heads * head_dimension floats; they may be the same). Elements not in a
// rotated pair (an odd last one) are copied.
void rope_2d_row(const rope_2d_args_t *args, int64_t r, float *output, const float *input);
