// The copy and layout ops in the GPU op-check table: byte copies and fills,
// pad and strided copies (2-D copies and fills on the device), the axis
// swap, and the relative-position gather and bias. All move or add values
// exactly as the host implementation does: bit for bit.
#include <algorithm>

#include "core/device_context.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "gpu/op_check.h"

KR_OP_CHECK(copy) {
    // dims: n bytes, the output and input offsets in bytes, and 1 to copy
    // within one buffer.
    op_case_t c = op_case<unary_args_t>("copy", OP_COPY, [](op_builder_t &b, const op_shape_t &s, unary_args_t *a) {
        const int64_t n = s.dims[0], output_at = s.dims[1], input_at = s.dims[2];
        a->input = b.bytes(n + input_at + output_at);
        a->output = s.dims[3] != 0 ? a->input : b.output_bytes(n + output_at);
        a->n = static_cast<int32_t>(n);
        a->output_offset = static_cast<int32_t>(output_at);
        a->input_offset = static_cast<int32_t>(input_at);
    });
    c.shapes = {
        {"small", {5, 0, 0, 0}},
        {"odd with offsets", {1001, 3, 7, 0}},
        {"same range", {64, 8, 8, 1}},                          // nothing to move
        {"overlapping ranges", {100, 10, 0, 1}, 0, true},        // a device copy cannot overlap: the host moves it
        {"overlapping whole words", {100, 8, 0, 1}, 0, true},    // the same with every range 4-byte aligned
        {"whole words", {20004, 8, 12, 0}},                      // a copy of words: 5001, in several blocks
    };
    return c;
}

KR_OP_CHECK(zero) {
    // dims: n bytes, offset in bytes.
    op_case_t c = op_case<fill_args_t>("zero", OP_ZERO, [](op_builder_t &b, const op_shape_t &s, fill_args_t *a) {
        a->y = b.bytes(s.dims[0] + s.dims[1] + 5);
        a->n = static_cast<int32_t>(s.dims[0]);
        a->y_offset = static_cast<int32_t>(s.dims[1]);
    });
    c.shapes = {{"small", {5, 0}}, {"odd with offset", {1001, 3}}, {"whole words", {20004, 8}}};
    return c;
}

KR_OP_CHECK(pad_copy) {
    // dims: outer, output_rows, output_cols, input_rows, input_cols, inner.
    op_case_t c = op_case<pad_copy_args_t>("pad_copy", OP_PAD_COPY, [](op_builder_t &b, const op_shape_t &s,
                                                                        pad_copy_args_t *a) {
        const int64_t outer = s.dims[0], rows = s.dims[1], cols = s.dims[2];
        const int64_t input_rows = s.dims[3], input_cols = s.dims[4], inner = s.dims[5];
        a->output = b.output_floats(outer * rows * cols * inner);
        a->input = b.floats(outer * input_rows * input_cols * inner + 1);
        a->outer = static_cast<int32_t>(outer);
        a->output_rows = static_cast<int32_t>(rows);
        a->output_cols = static_cast<int32_t>(cols);
        a->input_rows = static_cast<int32_t>(input_rows);
        a->input_cols = static_cast<int32_t>(input_cols);
        a->inner = static_cast<int32_t>(inner);
    });
    c.shapes = {
        {"pad rows and columns", {2, 4, 5, 3, 2, 3}},
        {"equal extents", {2, 3, 4, 3, 4, 2}},      // the copy alone, both fills empty
        {"pad columns only", {3, 2, 6, 2, 5, 1}},
        {"no input rows", {2, 3, 3, 0, 2, 1}},      // all zeros
        {"crop rows", {2, 3, 3, 4, 2, 2}, 0, true},  // the host crops
        {"crop columns", {1, 3, 3, 2, 5, 1}, 0, true},
    };
    return c;
}

KR_OP_CHECK(strided_copy) {
    // dims: outer, output_rows, output_cols, input_rows, input_cols, inner,
    // and input rows past the last block (read when input_rows <
    // output_rows).
    op_case_t c = op_case<strided_copy_args_t>(
        "strided_copy", OP_STRIDED_COPY, [](op_builder_t &b, const op_shape_t &s, strided_copy_args_t *a) {
            const int64_t outer = s.dims[0], rows = s.dims[1], cols = s.dims[2];
            const int64_t input_rows = s.dims[3], input_cols = s.dims[4], inner = s.dims[5];
            a->output = b.output_floats(outer * rows * cols * inner);
            a->input = b.floats((outer * input_rows + s.dims[6]) * input_cols * inner);
            a->outer = static_cast<int32_t>(outer);
            a->output_rows = static_cast<int32_t>(rows);
            a->output_cols = static_cast<int32_t>(cols);
            a->input_rows = static_cast<int32_t>(input_rows);
            a->input_cols = static_cast<int32_t>(input_cols);
            a->inner = static_cast<int32_t>(inner);
        });
    c.shapes = {
        {"crop", {2, 3, 4, 5, 6, 2, 0}},
        {"same width", {3, 2, 4, 2, 4, 1, 0}},
        {"rows past the block", {2, 3, 2, 2, 3, 1, 1}},           // block 1 reads into the rows after it
        {"stride below width", {1, 2, 5, 2, 3, 1, 2}, 0, true},   // the host copies overlapping rows
    };
    return c;
}

KR_OP_CHECK(swap_axes) {
    // dims: b, m, n, k (element bytes), output and input offsets in bytes,
    // and 1 to swap within one buffer.
    op_case_t c = op_case<swap_axes_args_t>("swap_axes", OP_SWAP_AXES, [](op_builder_t &b, const op_shape_t &s,
                                                                           swap_axes_args_t *a) {
        const int64_t count = s.dims[0] * s.dims[1] * s.dims[2] * s.dims[3];
        if (s.dims[6] != 0) {
            a->input = b.bytes(count + std::max(s.dims[4], s.dims[5]));
            a->output = a->input;
        } else {
            a->output = b.output_bytes(count + s.dims[4]);
            a->input = b.bytes(count + s.dims[5]);
        }
        a->b = static_cast<int32_t>(s.dims[0]);
        a->m = static_cast<int32_t>(s.dims[1]);
        a->n = static_cast<int32_t>(s.dims[2]);
        a->k = static_cast<int32_t>(s.dims[3]);
        a->output_offset = static_cast<int32_t>(s.dims[4]);
        a->input_offset = static_cast<int32_t>(s.dims[5]);
    });
    c.shapes = {
        {"small", {2, 3, 4, 4, 0, 0, 0}},
        {"odd with offsets", {3, 5, 7, 6, 1, 3, 0}},
        {"past a block", {1, 2, 3, 300, 0, 0, 0}},     // 300-byte elements over 256 threads
        {"past the clamp", {3, 4, 5, 2, 0, 0, 0}, 2},  // every axis beyond a grid of 2
        {"past the clamp in words", {3, 4, 5, 4, 0, 0, 0}, 2},  // the same with whole 4-byte elements
        {"one buffer, apart", {2, 3, 4, 4, 96, 0, 1}},  // output right after the input
        // Overlapping ranges of one buffer: a device's threads would read
        // elements already overwritten, so the host swaps them.
        {"one buffer, overlapping", {2, 3, 4, 4, 8, 0, 1}, 0, true},
        {"one buffer, same range", {2, 3, 4, 4, 0, 0, 1}, 0, true},
    };
    return c;
}

KR_OP_CHECK(rel_pos_gather) {
    // dims: q_size, k_size, row_length, table_rows.
    op_case_t c = op_case<rel_pos_gather_args_t>(
        "rel_pos_gather", OP_REL_POS_GATHER, [](op_builder_t &b, const op_shape_t &s, rel_pos_gather_args_t *a) {
            const int64_t q = s.dims[0], k = s.dims[1], length = s.dims[2], table_rows = s.dims[3];
            a->output = b.output_floats(q * k * length);
            a->table = b.floats(table_rows * length + 1);
            a->q_size = static_cast<int32_t>(q);
            a->k_size = static_cast<int32_t>(k);
            a->row_length = static_cast<int32_t>(length);
            a->table_rows = static_cast<int32_t>(table_rows);
        });
    c.shapes = {
        {"small", {3, 3, 4, 5}},
        {"more queries", {6, 3, 5, 8}},   // c = 2
        {"more keys", {2, 5, 3, 9}},      // a = 2
        {"short table", {4, 4, 2, 3}},    // indices clamped to the last row
        {"no table rows", {2, 3, 4, 0}},  // zeros
        {"past a block", {2, 2, 300, 3}},
        {"past the clamp", {5, 4, 3, 8}, 2},
    };
    return c;
}

KR_OP_CHECK(add_rel_pos_bias) {
    // dims: rows, key_height, key_width.
    op_case_t c = op_case<rel_pos_bias_args_t>(
        "add_rel_pos_bias", OP_ADD_REL_POS_BIAS, [](op_builder_t &b, const op_shape_t &s, rel_pos_bias_args_t *a) {
            const int64_t rows = s.dims[0], height = s.dims[1], width = s.dims[2];
            a->scores = b.floats(rows * height * width);
            a->rel_h = b.floats(rows * height);
            a->rel_w = b.floats(rows * width);
            a->rows = static_cast<int32_t>(rows);
            a->key_height = static_cast<int32_t>(height);
            a->key_width = static_cast<int32_t>(width);
        });
    c.shapes = {
        {"small", {2, 3, 4}},
        {"odd", {5, 7, 9}},
        {"past a block", {2, 2, 300}},
        {"past the clamp", {5, 4, 3}, 2},
    };
    return c;
}
