// Host implementations of the image ops: bicubic, bilinear and linear
// resizing and the two-dimensional convolution. They run on the calling
// thread over mapped buffers and fix the order of every float operation.
#include <math.h>
#include <string.h>

#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/image.h"

namespace {

// Pushes the argument message for `field` and returns status 3.
kr_status_t reject_argument(const char *field) {
    // The pushed message carries only the field's name; the caller decides which name to report.
    error_stack_push(&ERROR_ARGUMENT_INVALID, field);
    return KR_STATUS_INVALID_ARGUMENT;
}

// Index clamped to [0, size - 1]; callers guarantee size >= 1.
inline int64_t clamp_index(int64_t index, int64_t size) {
    return index < 0 ? 0 : (index >= size ? size - 1 : index);
}

// Checks a resize from [in_a][in_b][channels] float32 values to
// [out_a][out_b][channels] (the rows of op 19 have b = 1) and maps its
// buffers: maps[0] the output, maps[1] the input. Every byte count must fit
// a buffer, and an empty input axis cannot feed a non-empty output: its
// clamped taps would read index -1.
kr_status_t map_resize(device_context_t *context, buffer_t *output, buffer_t *input, int64_t out_a, int64_t out_b,
                       int64_t in_a, int64_t in_b, int64_t channels, host_map_t *maps) {
    // A negative channel count is rejected by name before any byte count is formed.
    if (channels < 0) return reject_argument("channels");
    int64_t output_bytes = 0;
    int64_t input_bytes = 0;
    // A count that op_byte_count cannot form is reported as "output size", and in the same way as
    // "input size" just below.
    if (!op_byte_count({out_a, out_b, channels, 4}, &output_bytes)) return reject_argument("output size");
    if (!op_byte_count({in_a, in_b, channels, 4}, &input_bytes)) return reject_argument("input size");
    // An empty output maps nothing and reads nothing, so any input extents are accepted, including
    // zero.
    if (output_bytes == 0) {
        input_bytes = 0;  // nothing is read
    } else if (in_a == 0 || in_b == 0) {
        // For example, in_a = 0 with out_a = 3: clamp_index(0, 0) would return size - 1 = -1, a
        // tap before the input's start.
        return reject_argument("input size");
    }
    maps[0] = {"output", output, 0, output_bytes, HOST_MAP_OUTPUT, nullptr};
    maps[1] = {"input", input, 0, input_bytes, HOST_MAP_INPUT, nullptr};
    return host_map_all(context, maps, 2);
}

// Keys cubic convolution kernel with a = -0.75 at distance d >= 0.
inline float bicubic_weight(float d) {
    // At d = 0 the weight is 1. At d = 1 it is 1.25 - 2.25 + 1 = 0.
    if (d <= 1.0f) return ((1.25f * d - 2.25f) * d) * d + 1.0f;
    // The weight is 0 at both ends of this range: d = 1 gives -0.75 + 3.75 - 6 + 3 = 0, and d = 2
    // gives -6 + 15 - 12 + 3 = 0.
    if (d < 2.0f) return ((-0.75f * d + 3.75f) * d - 6.0f) * d + 3.0f;
    return 0.0f;
}

}  // namespace

kr_status_t generic_resize_bicubic(device_context_t *context, const void *opaque_args) {
    const resize_args_t *args = static_cast<const resize_args_t *>(opaque_args);
    host_map_t maps[2];
    KR_RETURN_IF_ERROR(map_resize(context, args->output, args->input, args->output_height, args->output_width,
                                  args->input_height, args->input_width, args->channels, maps),
                       "3c91d0e");
    float *output = host_floats(maps[0]);
    const float *input = host_floats(maps[1]);

    const int64_t out_h = args->output_height, out_w = args->output_width;
    const int64_t in_h = args->input_height, in_w = args->input_width, channels = args->channels;
    // When an output extent is 0 these quotients are not finite, but the loop over that extent
    // then runs no iteration.
    const float scale_y = static_cast<float>(args->input_height) / static_cast<float>(args->output_height);
    const float scale_x = static_cast<float>(args->input_width) / static_cast<float>(args->output_width);
    // `channels > 0` skips the whole loop when nothing is mapped. With 0 channels, map_resize
    // accepts zero input extents, and their clamped taps would be -1.
    for (int64_t i = 0; i < out_h && channels > 0; i++) {
        // Pixel centres are aligned. For example, in_h = 4 and out_h = 8 give scale 0.5, so i = 0
        // maps to sy = -0.25 and fy = -1; the taps at rows -2..1 clamp to 0, 0, 0, 1 with
        // distances 1.75, 0.75, 0.25, 1.25.
        const float sy = scale_y * (static_cast<float>(i) + 0.5f) - 0.5f;
        const float fy = floorf(sy);
        float wy[4];
        int64_t rows[4];
        for (int t = 0; t < 4; t++) {
            // The row weights and taps are computed once per output row and reused for every
            // column and channel.
            wy[t] = bicubic_weight(fabsf(sy - (fy + static_cast<float>(t - 1))));
            rows[t] = clamp_index(static_cast<int64_t>(fy) + t - 1, in_h);
        }
        for (int64_t j = 0; j < out_w; j++) {
            const float sx = (static_cast<float>(j) + 0.5f) * scale_x - 0.5f;
            const float fx = floorf(sx);
            float wx[4];
            int64_t columns[4];
            for (int t = 0; t < 4; t++) {
                wx[t] = bicubic_weight(fabsf(sx - (fx + static_cast<float>(t - 1))));
                columns[t] = clamp_index(static_cast<int64_t>(fx) + t - 1, in_w);
            }
            // Output pixel (i, j) starts (i * out_w + j) * channels floats in, in the
            // [height][width][channels] layout.
            float *out = output + (i * out_w + j) * channels;
            for (int64_t c = 0; c < channels; c++) {
                float sum = 0.0f;
                for (int ty = 0; ty < 4; ty++) {
                    for (int tx = 0; tx < 4; tx++) {
                        const float pixel = input[(rows[ty] * in_w + columns[tx]) * channels + c];
                        // The 16 taps are summed row by row, each weight product formed before it
                        // multiplies the pixel, so the rounding order is fixed.
                        sum = sum + (wy[ty] * wx[tx]) * pixel;
                    }
                }
                out[c] = sum;
            }
        }
    }
    host_unmap_all(context, maps, 2);
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_resize_bilinear(device_context_t *context, const void *opaque_args) {
    const resize_args_t *args = static_cast<const resize_args_t *>(opaque_args);
    host_map_t maps[2];
    KR_RETURN_IF_ERROR(map_resize(context, args->output, args->input, args->output_height, args->output_width,
                                  args->input_height, args->input_width, args->channels, maps),
                       "5e07b2a");
    float *output = host_floats(maps[0]);
    const float *input = host_floats(maps[1]);

    const int64_t out_h = args->output_height, out_w = args->output_width;
    const int64_t in_h = args->input_height, in_w = args->input_width, channels = args->channels;
    for (int64_t i = 0; i < out_h && channels > 0; i++) {
        // Corners are aligned: output 0 maps to input 0 and output out_h - 1 maps to in_h - 1, and
        // a single output row uses 0. For example, in_h = 3 and out_h = 5: i = 1 gives 0.5, so y0
        // = 0, y1 = 1, fy = 0.5; i = 4 gives 2, so y0 = y1 = 2 and fy = 0.
        const float sy = out_h == 1 ? 0.0f
                                    : (static_cast<float>(i) * static_cast<float>(in_h - 1)) /
                                          static_cast<float>(out_h - 1);
        // The clamp guards against a position rounded just past the last row.
        const int64_t y0 = clamp_index(static_cast<int64_t>(floorf(sy)), in_h);
        // On the last row the second tap repeats the first; its weight is then fy, near 0.
        const int64_t y1 = y0 + 1 < in_h ? y0 + 1 : in_h - 1;
        const float fy = sy - static_cast<float>(y0);
        for (int64_t j = 0; j < out_w; j++) {
            const float sx = out_w == 1 ? 0.0f
                                        : (static_cast<float>(j) * static_cast<float>(in_w - 1)) /
                                              static_cast<float>(out_w - 1);
            const int64_t x0 = clamp_index(static_cast<int64_t>(floorf(sx)), in_w);
            const int64_t x1 = x0 + 1 < in_w ? x0 + 1 : in_w - 1;
            const float fx = sx - static_cast<float>(x0);
            // The four weights are products of the row and column fractions.
            const float w00 = (1.0f - fy) * (1.0f - fx);
            const float w01 = (1.0f - fy) * fx;
            const float w10 = fy * (1.0f - fx);
            const float w11 = fy * fx;
            const float *p00 = input + (y0 * in_w + x0) * channels;
            const float *p01 = input + (y0 * in_w + x1) * channels;
            const float *p10 = input + (y1 * in_w + x0) * channels;
            const float *p11 = input + (y1 * in_w + x1) * channels;
            float *out = output + (i * out_w + j) * channels;
            for (int64_t c = 0; c < channels; c++) {
                // The sum is taken left to right over the four taps, fixing its rounding order.
                out[c] = ((w00 * p00[c] + w01 * p01[c]) + w10 * p10[c]) + w11 * p11[c];
            }
        }
    }
    host_unmap_all(context, maps, 2);
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_resize_linear(device_context_t *context, const void *opaque_args) {
    const resize_linear_args_t *args = static_cast<const resize_linear_args_t *>(opaque_args);
    host_map_t maps[2];
    // A linear resize is mapped as a resize with width 1, with the row length taking the place of
    // the channels.
    KR_RETURN_IF_ERROR(map_resize(context, args->output, args->input, args->output_rows, 1, args->input_rows, 1,
                                  args->row_length, maps),
                       "7a4f3c1");
    float *output = host_floats(maps[0]);
    const float *input = host_floats(maps[1]);

    const int64_t out_rows = args->output_rows, in_rows = args->input_rows, length = args->row_length;
    const float scale = static_cast<float>(args->input_rows) / static_cast<float>(args->output_rows);
    for (int64_t i = 0; i < out_rows && length > 0; i++) {
        // The same half-pixel mapping as the bicubic rows. For example, 2 input rows to 4 give
        // scale 0.5; i = 0 gives s = -0.25, f = -1 and t = 0.75, and both taps clamp to row 0.
        const float s = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
        const float f = floorf(s);
        const float t = s - f;
        const float *row0 = input + clamp_index(static_cast<int64_t>(f), in_rows) * length;
        // At the far edge, i = 3 gives s = 1.25, f = 1 and t = 0.25; both taps are row 1, since
        // clamp_index(2, 2) is 1.
        const float *row1 = input + clamp_index(static_cast<int64_t>(f) + 1, in_rows) * length;
        float *out = output + i * length;
        // The second row's term is added first; this order fixes the rounding.
        for (int64_t j = 0; j < length; j++) out[j] = row1[j] * t + row0[j] * (1.0f - t);
    }
    host_unmap_all(context, maps, 2);
    return KR_STATUS_SUCCESS;
}

// Validates the sizes and derives the output extents and the three byte counts. On failure it sets
// `field` and returns the invalid-argument status without pushing an error.
kr_status_t conv2d_shape(const conv2d_args_t *args, conv2d_shape_t *shape, const char **field) {
    struct named_t {
        const char *name;
        int32_t value;
    };
    // The sizes are checked in this order, so the first negative one names the error.
    const named_t sizes[] = {{"pad", args->pad},
                             {"batch", args->batch},
                             {"out_channels", args->out_channels},
                             {"in_channels", args->in_channels},
                             {"height", args->height},
                             {"width", args->width},
                             {"kernel_height", args->kernel_height},
                             {"kernel_width", args->kernel_width}};
    for (const named_t &size : sizes) {
        if (size.value < 0) {
            *field = size.name;
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    if (args->stride < 1) {
        *field = "stride";
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // A kernel larger than the bordered input would give a negative span that
    // the integer division truncates to an output row or column of taps past
    // the input's end.
    shape->padded_height = static_cast<int64_t>(args->height) + 2 * static_cast<int64_t>(args->pad);
    // The sums are formed in 64 bits, so that height + 2 * pad cannot overflow 32 bits.
    shape->padded_width = static_cast<int64_t>(args->width) + 2 * static_cast<int64_t>(args->pad);
    if (shape->padded_height < args->kernel_height) {
        *field = "kernel_height";
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (shape->padded_width < args->kernel_width) {
        *field = "kernel_width";
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // For example, height 5, pad 1, kernel 3 and stride 2 give padded height 7 and (7 - 3) / 2 + 1
    // = 3 output rows.
    shape->out_height = (shape->padded_height - args->kernel_height) / args->stride + 1;
    shape->out_width = (shape->padded_width - args->kernel_width) / args->stride + 1;
    if (!op_byte_count({args->batch, args->out_channels, shape->out_height, shape->out_width, 4},
                       &shape->output_bytes)) {
        *field = "output";
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!op_byte_count({args->batch, args->in_channels, args->height, args->width, 4}, &shape->input_bytes)) {
        *field = "input";
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!op_byte_count({args->out_channels, args->in_channels, args->kernel_height, args->kernel_width, 4},
                       &shape->weight_bytes)) {
        *field = "weights";
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Nothing is read when there is nothing to write.
    if (shape->output_bytes == 0) {
        shape->input_bytes = 0;
        shape->weight_bytes = 0;
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_conv2d(device_context_t *context, const void *opaque_args) {
    const conv2d_args_t *args = static_cast<const conv2d_args_t *>(opaque_args);
    conv2d_shape_t shape;
    const char *field = nullptr;
    // The field chosen by conv2d_shape is pushed as the error; the returned status is the
    // invalid-argument one either way.
    if (conv2d_shape(args, &shape, &field) != KR_STATUS_SUCCESS) return reject_argument(field);
    host_map_t maps[] = {
        {"output", args->output, 0, shape.output_bytes, HOST_MAP_OUTPUT, nullptr},
        {"input", args->input, 0, shape.input_bytes, HOST_MAP_INPUT, nullptr},
        {"weights", args->weights, 0, shape.weight_bytes, HOST_MAP_INPUT, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "9d2e6b4");
    float *output = host_floats(maps[0]);
    const float *input = host_floats(maps[1]);
    const float *weights = host_floats(maps[2]);

    const int64_t out_h = shape.out_height, out_w = shape.out_width;
    const int64_t height = args->height, width = args->width;
    const int64_t in_channels = args->in_channels, out_channels = args->out_channels;
    const int64_t kernel_h = args->kernel_height, kernel_w = args->kernel_width;
    const int64_t stride = args->stride, pad = args->pad;
    // image_size is the floats of one batch's output; when it is 0 no batch is visited.
    const int64_t image_size = out_channels * out_h * out_w;
    for (int64_t b = 0; b < args->batch && image_size > 0; b++) {
        float *image = output + b * image_size;
        // The output is mapped as output only and is built by accumulation, so each batch image
        // starts at zero.
        memset(image, 0, static_cast<size_t>(image_size) * sizeof(float));
        // The loop order fixes each output element's sum: input channel first, then kernel row,
        // then kernel column.
        for (int64_t ic = 0; ic < in_channels; ic++) {
            const float *plane = input + (b * in_channels + ic) * height * width;
            for (int64_t oc = 0; oc < out_channels; oc++) {
                float *out_plane = image + oc * out_h * out_w;
                for (int64_t ky = 0; ky < kernel_h; ky++) {
                    for (int64_t kx = 0; kx < kernel_w; kx++) {
                        // Weights are laid out as
                        // [out_channels][in_channels][kernel_height][kernel_width].
                        const float w = weights[((oc * in_channels + ic) * kernel_h + ky) * kernel_w + kx];
                        for (int64_t oy = 0; oy < out_h; oy++) {
                            // The tap's row in unpadded input coordinates. Taps that fall in the
                            // border are skipped, so the border adds nothing, the same as zero
                            // padding.
                            const int64_t iy = oy * stride - pad + ky;
                            if (iy < 0 || iy >= height) continue;
                            for (int64_t ox = 0; ox < out_w; ox++) {
                                const int64_t ix = ox * stride - pad + kx;
                                if (ix < 0 || ix >= width) continue;
                                // Each step rounds the product of pixel and weight, then the sum
                                // with the value so far.
                                float *out = out_plane + oy * out_w + ox;
                                *out = plane[iy * width + ix] * w + *out;
                            }
                        }
                    }
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}
