// The elementwise arithmetic ops other than OP_ADD in the GPU op-check
// table. Every kernel performs the host implementation's float operations in
// the same order, one element per thread, so results are compared bit for
// bit.
#include "core/device_context.h"
#include "core/ops/elementwise.h"
#include "gpu/op_check.h"

namespace {

// dims: m, n, then the offsets of y, lhs and rhs in floats, and 1 when y is
// the lhs range (in place, as the model adds biases).
void build_rows(op_builder_t &b, const op_shape_t &s, row_broadcast_args_t *a, int64_t rhs_count, bool y_read) {
    const int64_t m = s.dims[0], n = s.dims[1];
    const int32_t y_at = static_cast<int32_t>(s.dims[2]), lhs_at = static_cast<int32_t>(s.dims[3]),
                  rhs_at = static_cast<int32_t>(s.dims[4]);
    const bool in_place = s.dims[5] != 0;
    a->y = in_place ? nullptr : y_read ? b.floats(m * n + y_at) : b.output_floats(m * n + y_at);
    a->lhs = b.floats(m * n + lhs_at);
    a->rhs = b.floats(rhs_count + rhs_at);
    a->m = static_cast<int32_t>(m);
    a->n = static_cast<int32_t>(n);
    a->y_offset = y_at * 4;
    a->lhs_offset = lhs_at * 4;
    a->rhs_offset = rhs_at * 4;
    if (in_place) {
        a->y = a->lhs;
        a->y_offset = a->lhs_offset;
    }
}

// Threads of an 8 x 8 block are (row, column); grid y covers the columns
// and is the clamped axis.
std::vector<op_shape_t> row_shapes() {
    return {
        {"small", {3, 5, 0, 0, 0, 0}},
        {"odd with offsets", {13, 37, 2, 5, 3, 0}},  // partial blocks on both axes, every offset applied
        {"past a block", {9, 9, 0, 0, 0, 0}},        // a second block on both axes
        {"past the clamp", {5, 70, 0, 1, 0, 0}, 2},  // 9 column blocks on a grid of 2
        {"empty", {0, 7, 0, 0, 0, 0}},               // nothing launched
        // A cell added twice shows only here; 40 x 70 cells take several
        // blocks along both axes.
        {"in place", {40, 70, 0, 2, 1, 1}},
    };
}

}  // namespace

KR_OP_CHECK(add_row) {
    op_case_t c = op_case<row_broadcast_args_t>(
        "add_row", OP_ADD_ROW,
        [](op_builder_t &b, const op_shape_t &s, row_broadcast_args_t *a) { build_rows(b, s, a, s.dims[1], false); });
    c.shapes = row_shapes();
    return c;
}

KR_OP_CHECK(add_row_scalar) {
    op_case_t c = op_case<row_broadcast_args_t>(
        "add_row_scalar", OP_ADD_ROW_SCALAR,
        [](op_builder_t &b, const op_shape_t &s, row_broadcast_args_t *a) { build_rows(b, s, a, s.dims[0], false); });
    c.shapes = row_shapes();
    return c;
}

KR_OP_CHECK(mul_add_row) {
    op_case_t c = op_case<row_broadcast_args_t>(
        "mul_add_row", OP_MUL_ADD_ROW,
        [](op_builder_t &b, const op_shape_t &s, row_broadcast_args_t *a) { build_rows(b, s, a, s.dims[1], true); });
    c.shapes = row_shapes();
    return c;
}

KR_OP_CHECK(add_scalar) {
    // dims: n, the offsets of output and input in floats, and 1 to run in
    // place (output = input, as model code does).
    op_case_t c = op_case<scalar_args_t>("add_scalar", OP_ADD_SCALAR, [](op_builder_t &b, const op_shape_t &s,
                                                                          scalar_args_t *a) {
        const int64_t n = s.dims[0];
        const int32_t output_at = static_cast<int32_t>(s.dims[1]), input_at = static_cast<int32_t>(s.dims[2]);
        a->input = b.floats(n + input_at);
        a->output = s.dims[3] != 0 ? a->input : b.output_floats(n + output_at);
        a->value = b.uniform(-2.0f, 2.0f);
        a->n = static_cast<int32_t>(n);
        a->output_offset = (s.dims[3] != 0 ? input_at : output_at) * 4;
        a->input_offset = input_at * 4;
    });
    c.shapes = {
        {"small", {5, 0, 0, 0}},
        {"odd with offsets", {1001, 3, 2, 0}},  // a partial last block
        {"past a block", {257, 0, 0, 0}},
        {"in place", {300, 0, 4, 1}},
    };
    return c;
}

KR_OP_CHECK(mul) {
    // dims: n, the offsets of output, lhs and rhs in floats, and 1 to run in
    // place (output = lhs).
    op_case_t c = op_case<elementwise_args_t>("mul", OP_MUL, [](op_builder_t &b, const op_shape_t &s,
                                                                 elementwise_args_t *a) {
        const int64_t n = s.dims[0];
        const int32_t output_at = static_cast<int32_t>(s.dims[1]), lhs_at = static_cast<int32_t>(s.dims[2]),
                      rhs_at = static_cast<int32_t>(s.dims[3]);
        a->lhs = b.floats(n + lhs_at);
        a->rhs = b.floats(n + rhs_at);
        a->output = s.dims[4] != 0 ? a->lhs : b.output_floats(n + output_at);
        a->n = static_cast<int32_t>(n);
        a->output_offset = (s.dims[4] != 0 ? lhs_at : output_at) * 4;
        a->lhs_offset = lhs_at * 4;
        a->rhs_offset = rhs_at * 4;
    });
    c.shapes = {
        {"small", {5, 0, 0, 0, 0}},
        {"odd with offsets", {1001, 3, 1, 7, 0}},
        {"past a block", {257, 0, 0, 0, 0}},
        {"in place", {4173, 0, 2, 1, 1}},  // several blocks: an element multiplied twice shows
    };
    return c;
}

KR_OP_CHECK(mean_rows) {
    // dims: m, n, the offsets of output and input in floats. One thread per
    // column, 64 per block.
    op_case_t c = op_case<mean_rows_args_t>("mean_rows", OP_MEAN_ROWS, [](op_builder_t &b, const op_shape_t &s,
                                                                           mean_rows_args_t *a) {
        const int64_t m = s.dims[0], n = s.dims[1];
        const int32_t output_at = static_cast<int32_t>(s.dims[2]), input_at = static_cast<int32_t>(s.dims[3]);
        a->output = b.output_floats(n + output_at);
        a->input = b.floats(m * n + input_at);
        a->m = static_cast<int32_t>(m);
        a->n = static_cast<int32_t>(n);
        a->output_offset = output_at * 4;
        a->input_offset = input_at * 4;
    });
    c.shapes = {
        {"small", {3, 5, 0, 0}},
        {"odd with offsets", {17, 129, 1, 3}},  // a partial third block
        {"past a block", {2, 65, 0, 0}},
        {"no rows", {0, 9, 0, 0}},  // 0 / 0: NaN means, as on the host
    };
    return c;
}
