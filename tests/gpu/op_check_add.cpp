// OP_ADD in the GPU op-check table; the kernel's order of operations is the
// host implementation's, so the results are compared bit for bit.
#include "core/device_context.h"
#include "core/ops/elementwise.h"
#include "gpu/op_check.h"

KR_OP_CHECK(add) {
    // dims: n, then the offsets of output, lhs and rhs in floats, and where
    // the output is: 0 its own buffer, 1 the lhs range, 2 the rhs range (the
    // model adds residuals in place both ways).
    op_case_t c = op_case<elementwise_args_t>(
        "add", OP_ADD, [](op_builder_t &b, const op_shape_t &s, elementwise_args_t *a) {
            const int64_t n = s.dims[0];
            const int32_t output_at = static_cast<int32_t>(s.dims[1]), lhs_at = static_cast<int32_t>(s.dims[2]),
                          rhs_at = static_cast<int32_t>(s.dims[3]);
            a->lhs = b.floats(n + lhs_at);
            a->rhs = b.floats(n + rhs_at);
            a->n = static_cast<int32_t>(n);
            a->lhs_offset = lhs_at * 4;
            a->rhs_offset = rhs_at * 4;
            switch (s.dims[4]) {
                case 1:
                    a->output = a->lhs;
                    a->output_offset = a->lhs_offset;
                    break;
                case 2:
                    a->output = a->rhs;
                    a->output_offset = a->rhs_offset;
                    break;
                default:
                    a->output = b.output_floats(n + output_at);
                    a->output_offset = output_at * 4;
            }
        });
    c.shapes = {
        {"small", {5, 0, 0, 0, 0}},
        {"odd with offsets", {1001, 3, 1, 7, 0}},  // a partial last block, every offset applied
        {"past a block", {257, 0, 0, 0, 0}},       // one thread of the second block
        {"many blocks", {70000, 0, 0, 0, 0}},      // 274 blocks
        // An element added twice (two threads, or two rounds of a grid-stride
        // loop, on one index) shows only here.
        {"in place on lhs", {4173, 0, 2, 1, 1}},
        {"in place on rhs", {4173, 0, 0, 3, 2}},
    };
    return c;
}
