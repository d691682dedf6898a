// The rotary-embedding ops in the GPU op-check table. The kernels rotate
// with the host implementation's products and sums, and build the tables
// with the same powf and sincosf calls (the host's on the CPU execution
// layer), so results are compared bit for bit.
#include "core/device_context.h"
#include "core/ops/rope.h"
#include "gpu/op_check.h"

KR_OP_CHECK(rope_apply) {
    // dims: batch_size, n, num_heads, head_dimension, rope_dimension,
    // position, interleaved. Block (batch, row, head) with the pairs over 256
    // threads; every grid axis is clamped.
    op_case_t c = op_case<rope_args_t>("rope_apply", OP_ROPE_APPLY, [](op_builder_t &b, const op_shape_t &s,
                                                                        rope_args_t *a) {
        const int64_t batch = s.dims[0], n = s.dims[1], heads = s.dims[2], head_dimension = s.dims[3];
        const int64_t rope_dimension = s.dims[4], position = s.dims[5];
        a->x = b.floats(batch * n * heads * head_dimension);
        a->encoding = b.floats((position + n) * rope_dimension);
        a->batch_size = static_cast<int32_t>(batch);
        a->n = static_cast<int32_t>(n);
        a->num_heads = static_cast<int32_t>(heads);
        a->head_dimension = static_cast<int32_t>(head_dimension);
        a->rope_dimension = static_cast<int32_t>(rope_dimension);
        a->position = static_cast<int32_t>(position);
        a->interleaved = static_cast<int32_t>(s.dims[6]);
    });
    c.shapes = {
        {"small interleaved", {1, 3, 2, 8, 8, 0, 1}},
        {"odd halves", {2, 5, 3, 10, 6, 4, 0}},            // a partial rotary part, later features untouched
        {"past a block", {1, 2, 1, 600, 600, 1, 1}},       // 300 pairs per head
        {"past the clamp", {3, 5, 4, 8, 4, 2, 0}, 2},      // every axis beyond a grid of 2
        {"no pairs", {1, 2, 1, 8, 1, 0, 0}},               // rope_dimension 1: nothing rotates
    };
    return c;
}

KR_OP_CHECK(rope_table_scaled) {
    // dims: steps, dimension, offset of the table in floats. Block per step
    // (clamped), pairs over 256 threads.
    op_case_t c = op_case<rope_table_args_t>(
        "rope_table_scaled", OP_ROPE_TABLE_SCALED, [](op_builder_t &b, const op_shape_t &s, rope_table_args_t *a) {
            const int64_t steps = s.dims[0], dimension = s.dims[1], at = s.dims[2];
            a->encoding = b.output_floats(steps * dimension + at);
            a->rope_scales = b.floats(dimension / 2 + 1, 0.5f, 2.0f);
            a->theta = 10000.0f;
            a->rope_scale = 1.25f;
            a->steps = static_cast<int32_t>(steps);
            a->dimension = static_cast<int32_t>(dimension);
            a->encoding_offset = static_cast<int32_t>(at * 4);
            a->rope_scales_offset = 4;
        });
    c.shapes = {
        {"small", {3, 8, 0}},
        {"odd with offsets", {7, 34, 2}},
        {"past a block", {2, 600, 0}},       // 300 pairs per row
        {"past the clamp", {9, 6, 1}, 2},    // 9 steps on a grid of 2
    };
    return c;
}

KR_OP_CHECK(rope_table_sections) {
    // dims: steps, dimension, section_limit_1, section_limit_2, offset of the
    // table in floats. Positions up to 5000 in each of the three streams.
    op_case_t c = op_case<rope_sections_args_t>(
        "rope_table_sections", OP_ROPE_TABLE_SECTIONS,
        [](op_builder_t &b, const op_shape_t &s, rope_sections_args_t *a) {
            const int64_t steps = s.dims[0], dimension = s.dims[1], at = s.dims[4];
            a->encoding = b.output_floats(steps * dimension + at);
            a->positions = b.int32s(steps * 3, 0, 5000);
            a->section_limit_1 = static_cast<int32_t>(s.dims[2]);
            a->section_limit_2 = static_cast<int32_t>(s.dims[3]);
            a->theta = 1000000.0f;
            a->steps = static_cast<int32_t>(steps);
            a->dimension = static_cast<int32_t>(dimension);
            a->encoding_offset = static_cast<int32_t>(at * 4);
        });
    c.shapes = {
        {"small", {3, 12, 4, 5, 0}},
        {"odd dimension", {5, 23, 7, 9, 1}},  // the last float of each row is left alone
        {"past a block", {2, 600, 100, 200, 0}},
        {"past the clamp", {9, 10, 3, 4, 0}, 2},
    };
    return c;
}

KR_OP_CHECK(rope_2d) {
    // dims: rows, num_heads, head_dimension, merge_size, merge_rows,
    // merge_cols, and 1 to run in place. Block (row, head), both clamped.
    op_case_t c = op_case<rope_2d_args_t>("rope_2d", OP_ROPE_2D, [](op_builder_t &b, const op_shape_t &s,
                                                                     rope_2d_args_t *a) {
        const int64_t rows = s.dims[0], heads = s.dims[1], head_dimension = s.dims[2];
        a->input = b.floats(rows * heads * head_dimension);
        a->output = s.dims[6] != 0 ? a->input : b.output_floats(rows * heads * head_dimension);
        a->rows = static_cast<int32_t>(rows);
        a->num_heads = static_cast<int32_t>(heads);
        a->head_dimension = static_cast<int32_t>(head_dimension);
        a->theta = 10000.0f;
        a->merge_size = static_cast<int32_t>(s.dims[3]);
        a->merge_rows = static_cast<int32_t>(s.dims[4]);
        a->merge_cols = static_cast<int32_t>(s.dims[5]);
    });
    c.shapes = {
        {"small", {8, 2, 8, 2, 1, 2, 0}},
        {"odd head dimension", {18, 3, 9, 1, 3, 6, 0}},  // the last element of each head is copied
        {"past a block", {4, 1, 600, 2, 1, 1, 0}},      // 300 pairs per head
        {"past the clamp", {12, 5, 8, 2, 1, 3, 0}, 2},
        {"in place", {8, 2, 12, 2, 2, 1, 1}},
    };
    return c;
}
