// The row reductions in the GPU op-check table: softmax, RMS norm and layer
// norm sum a row in a block-wide tree (warp shuffles, then the warps'
// partials), not in index order as the host does, so they agree within the
// rounding of a float sum of the row (relative 2e-5 on values of order 1).
// The strided layer norm sums each line in index order in one thread: bit
// for bit.
#include "core/device_context.h"
#include "core/ops/norm.h"
#include "core/ops/softmax.h"
#include "gpu/op_check.h"

namespace {

// One block of 512 threads per row; "past a block" rows are longer than the
// block, so threads take several elements.
std::vector<op_shape_t> row_shapes() {
    return {
        {"small", {3, 5, 0, 0}},
        {"odd with offsets", {7, 333, 2, 5}},  // a partial last warp, offsets applied
        {"past a block", {2, 1500, 0, 0}},     // three elements per thread
        {"one value", {4, 1, 0, 0}},
        {"in place", {5, 100, 3, 3}},  // equal non-zero offsets: the output is the input range
    };
}

}  // namespace

KR_OP_CHECK(softmax) {
    // dims: m, n, the offsets of output and input in floats; the output is the
    // input buffer when both offsets are equal and non-zero.
    op_case_t c = op_case<softmax_args_t>("softmax", OP_SOFTMAX, [](op_builder_t &b, const op_shape_t &s,
                                                                     softmax_args_t *a) {
        const int64_t m = s.dims[0], n = s.dims[1];
        const int32_t output_at = static_cast<int32_t>(s.dims[2]), input_at = static_cast<int32_t>(s.dims[3]);
        a->input = b.floats(m * n + input_at, -8.0f, 8.0f);
        a->output = output_at == input_at && input_at != 0 ? a->input : b.output_floats(m * n + output_at);
        a->m = static_cast<int32_t>(m);
        a->n = static_cast<int32_t>(n);
        a->output_offset = output_at * 4;
        a->input_offset = input_at * 4;
    });
    c.shapes = row_shapes();
    c.absolute = 1e-7f;
    c.relative = 2e-5f;
    return c;
}

KR_OP_CHECK(rms_norm) {
    op_case_t c = op_case<rms_norm_args_t>("rms_norm", OP_RMS_NORM, [](op_builder_t &b, const op_shape_t &s,
                                                                        rms_norm_args_t *a) {
        const int64_t m = s.dims[0], n = s.dims[1];
        const int32_t output_at = static_cast<int32_t>(s.dims[2]), input_at = static_cast<int32_t>(s.dims[3]);
        a->input = b.floats(m * n + input_at, -3.0f, 3.0f);
        a->output = output_at == input_at && input_at != 0 ? a->input : b.output_floats(m * n + output_at);
        a->weight = b.floats(n + 1, 0.5f, 1.5f);
        a->eps = 1e-5f;
        a->m = static_cast<int32_t>(m);
        a->n = static_cast<int32_t>(n);
        a->output_offset = output_at * 4;
        a->input_offset = input_at * 4;
        a->weight_offset = 4;
    });
    c.shapes = row_shapes();
    c.absolute = 1e-6f;
    c.relative = 2e-5f;
    return c;
}

KR_OP_CHECK(layer_norm) {
    op_case_t c = op_case<layer_norm_args_t>("layer_norm", OP_LAYER_NORM, [](op_builder_t &b, const op_shape_t &s,
                                                                              layer_norm_args_t *a) {
        const int64_t m = s.dims[0], n = s.dims[1];
        const int32_t output_at = static_cast<int32_t>(s.dims[2]), input_at = static_cast<int32_t>(s.dims[3]);
        a->input = b.floats(m * n + input_at, -3.0f, 5.0f);
        a->output = output_at == input_at && input_at != 0 ? a->input : b.output_floats(m * n + output_at);
        a->weight = b.floats(n + 2, 0.5f, 1.5f);
        a->bias = b.floats(n + 1);
        a->eps = 1e-5f;
        a->m = static_cast<int32_t>(m);
        a->n = static_cast<int32_t>(n);
        a->output_offset = output_at * 4;
        a->input_offset = input_at * 4;
        a->weight_offset = 8;
        a->bias_offset = 4;
    });
    c.shapes = row_shapes();
    // The mean's rounding moves every deviation; normalised values are of
    // order 1, so an absolute bound carries the small ones.
    c.absolute = 2e-5f;
    c.relative = 2e-5f;
    return c;
}

KR_OP_CHECK(layer_norm_strided) {
    // dims: m (outer), n (normalised axis), stride (inner), and the offset of
    // every buffer in floats (all four applied). One block of 256 threads per
    // outer index, one thread per inner position.
    op_case_t c = op_case<layer_norm_strided_args_t>(
        "layer_norm_strided", OP_LAYER_NORM_STRIDED,
        [](op_builder_t &b, const op_shape_t &s, layer_norm_strided_args_t *a) {
            const int64_t m = s.dims[0], n = s.dims[1], stride = s.dims[2], at = s.dims[3];
            a->output = b.output_floats(m * n * stride + at);
            a->input = b.floats(m * n * stride + 2 * at, -3.0f, 5.0f);
            a->weight = b.floats(n + 3 * at, 0.5f, 1.5f);
            a->bias = b.floats(n + 4 * at);
            a->eps = 1e-6f;
            a->m = static_cast<int32_t>(m);
            a->n = static_cast<int32_t>(n);
            a->stride = static_cast<int32_t>(stride);
            a->output_offset = static_cast<int32_t>(at * 4);
            a->input_offset = static_cast<int32_t>(2 * at * 4);
            a->weight_offset = static_cast<int32_t>(3 * at * 4);
            a->bias_offset = static_cast<int32_t>(4 * at * 4);
        });
    c.shapes = {
        {"small", {2, 3, 5, 0}},
        {"odd with offsets", {3, 7, 33, 1}},
        {"past a block", {2, 4, 300, 0}},        // two inner positions per thread
        {"past the clamp", {7, 3, 9, 2}, 3},     // 7 outer indices on a grid of 3
    };
    return c;
}
