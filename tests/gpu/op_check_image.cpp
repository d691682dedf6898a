// The image ops in the GPU op-check table. The resizes compute every tap
// and weight with the host implementation's operations in the same order:
// bit for bit. The convolution adds a pixel's products in a block-wide tree
// rather than in the host's order, so it agrees within the rounding of that
// sum.
#include "core/device_context.h"
#include "core/ops/image.h"
#include "gpu/op_check.h"

namespace {

// dims: output_height, output_width, input_height, input_width, channels.
void build_resize(op_builder_t &b, const op_shape_t &s, resize_args_t *a) {
    const int64_t oh = s.dims[0], ow = s.dims[1], ih = s.dims[2], iw = s.dims[3], channels = s.dims[4];
    a->output = b.output_floats(oh * ow * channels);
    a->input = b.floats(ih * iw * channels);
    a->output_height = static_cast<int32_t>(oh);
    a->output_width = static_cast<int32_t>(ow);
    a->input_height = static_cast<int32_t>(ih);
    a->input_width = static_cast<int32_t>(iw);
    a->channels = static_cast<int32_t>(channels);
}

// One block per output pixel (rows on x, columns on y, both clamped), the
// channels over 256 threads.
std::vector<op_shape_t> resize_shapes() {
    return {
        {"upscale", {7, 9, 3, 4, 3}},
        {"downscale", {3, 5, 8, 11, 2}},
        {"one output pixel", {1, 1, 5, 5, 3}},
        {"channels past a block", {2, 2, 3, 3, 300}},
        {"past the clamp", {5, 6, 4, 4, 1}, 2},
    };
}

}  // namespace

KR_OP_CHECK(resize_bicubic) {
    op_case_t c = op_case<resize_args_t>("resize_bicubic", OP_RESIZE_BICUBIC, build_resize);
    c.shapes = resize_shapes();
    return c;
}

KR_OP_CHECK(resize_bilinear) {
    op_case_t c = op_case<resize_args_t>("resize_bilinear", OP_RESIZE_BILINEAR, build_resize);
    c.shapes = resize_shapes();
    return c;
}

KR_OP_CHECK(resize_linear) {
    // dims: output_rows, input_rows, row_length.
    op_case_t c = op_case<resize_linear_args_t>(
        "resize_linear", OP_RESIZE_LINEAR, [](op_builder_t &b, const op_shape_t &s, resize_linear_args_t *a) {
            a->output = b.output_floats(s.dims[0] * s.dims[2]);
            a->input = b.floats(s.dims[1] * s.dims[2]);
            a->output_rows = static_cast<int32_t>(s.dims[0]);
            a->input_rows = static_cast<int32_t>(s.dims[1]);
            a->row_length = static_cast<int32_t>(s.dims[2]);
        });
    c.shapes = {
        {"upscale", {7, 3, 5}},
        {"downscale", {3, 8, 9}},
        {"past a block", {2, 3, 300}},
        {"past the clamp", {9, 4, 3}, 2},
    };
    return c;
}

KR_OP_CHECK(conv2d) {
    // dims: stride, pad, batch, out_channels, in_channels, height, width,
    // kernel_height, kernel_width. One block per output element, the
    // products over up to 256 threads.
    op_case_t c = op_case<conv2d_args_t>("conv2d", OP_CONV2D, [](op_builder_t &b, const op_shape_t &s,
                                                                  conv2d_args_t *a) {
        a->stride = static_cast<int32_t>(s.dims[0]);
        a->pad = static_cast<int32_t>(s.dims[1]);
        a->batch = static_cast<int32_t>(s.dims[2]);
        a->out_channels = static_cast<int32_t>(s.dims[3]);
        a->in_channels = static_cast<int32_t>(s.dims[4]);
        a->height = static_cast<int32_t>(s.dims[5]);
        a->width = static_cast<int32_t>(s.dims[6]);
        a->kernel_height = static_cast<int32_t>(s.dims[7]);
        a->kernel_width = static_cast<int32_t>(s.dims[8]);
        conv2d_shape_t shape;
        const char *field = nullptr;
        (void)conv2d_shape(a, &shape, &field);
        a->output = b.output_floats(shape.output_bytes / 4);
        a->input = b.floats(s.dims[2] * s.dims[4] * s.dims[5] * s.dims[6]);
        a->weights = b.floats(s.dims[3] * s.dims[4] * s.dims[7] * s.dims[8]);
    });
    c.shapes = {
        {"small", {1, 0, 1, 2, 1, 5, 5, 3, 3}},             // 9 products: one warp
        {"strided with border", {2, 1, 2, 3, 2, 7, 6, 3, 3}},
        {"patches", {4, 0, 1, 4, 3, 8, 8, 4, 4}},           // 48 products: two warps
        {"past a block", {1, 1, 1, 2, 20, 4, 4, 4, 4}},     // 320 products over 256 threads
        {"past the clamp", {1, 1, 2, 3, 1, 5, 5, 3, 3}, 2}, // every grid axis beyond 2
    };
    c.absolute = 1e-5f;
    c.relative = 1e-5f;
    return c;
}
