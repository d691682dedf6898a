// The activation ops in the GPU op-check table. The kernels evaluate the
// host implementation's expressions in the same order (the GELU tanh
// argument's last product in double), and the CPU execution layer runs them
// on the same maths library, so results are compared bit for bit.
#include "core/device_context.h"
#include "core/ops/activation.h"
#include "gpu/op_check.h"

namespace {

// dims: n, the offsets of output and input in floats, and 1 to run in place.
// Inputs span [-10, 10]: both SiLU branches, the saturated ends of both
// GELU forms.
void build_unary(op_builder_t &b, const op_shape_t &s, unary_args_t *a) {
    const int64_t n = s.dims[0];
    const int32_t output_at = static_cast<int32_t>(s.dims[1]), input_at = static_cast<int32_t>(s.dims[2]);
    a->input = b.floats(n + input_at, -10.0f, 10.0f);
    a->output = s.dims[3] != 0 ? a->input : b.output_floats(n + output_at);
    a->n = static_cast<int32_t>(n);
    a->output_offset = (s.dims[3] != 0 ? input_at : output_at) * 4;
    a->input_offset = input_at * 4;
}

std::vector<op_shape_t> unary_shapes() {
    return {
        {"small", {5, 0, 0, 0}},
        {"odd with offsets", {1001, 3, 2, 0}},  // a partial last block
        {"past a block", {257, 0, 0, 0}},
        {"in place", {4173, 0, 1, 1}},  // several blocks: an element activated twice shows
    };
}

}  // namespace

KR_OP_CHECK(gelu_tanh) {
    op_case_t c = op_case<unary_args_t>("gelu_tanh", OP_GELU_TANH, build_unary);
    c.shapes = unary_shapes();
    return c;
}

KR_OP_CHECK(gelu_erf) {
    op_case_t c = op_case<unary_args_t>("gelu_erf", OP_GELU_ERF, build_unary);
    c.shapes = unary_shapes();
    return c;
}

KR_OP_CHECK(silu) {
    op_case_t c = op_case<unary_args_t>("silu", OP_SILU, build_unary);
    c.shapes = unary_shapes();
    return c;
}
