// Image resizing and the direct convolution: one thread per output element
// (per output pixel for the resizes, all channels), the host's order of
// float operations.
#include <metal_stdlib>
using namespace metal;

static long clamp_index(long index, long size) { return index < 0 ? 0 : (index >= size ? size - 1 : index); }

static float bicubic_weight(float d) {
    if (d <= 1.0f) return ((1.25f * d - 2.25f) * d) * d + 1.0f;
    if (d < 2.0f) return ((-0.75f * d + 3.75f) * d - 6.0f) * d + 3.0f;
    return 0.0f;
}

// Grid (output_width, output_height).
kernel void resize_bicubic_kernel(constant int &output_height [[buffer(0)]], constant int &output_width [[buffer(1)]],
                                  constant int &input_height [[buffer(2)]], constant int &input_width [[buffer(3)]],
                                  constant int &channels [[buffer(4)]], device float *output [[buffer(5)]],
                                  device const float *input [[buffer(6)]], uint2 p [[thread_position_in_grid]]) {
    const long j = p.x, i = p.y;
    if (j >= output_width || i >= output_height) return;
    const float scale_y = (float)input_height / (float)output_height;
    const float scale_x = (float)input_width / (float)output_width;
    const float sy = scale_y * ((float)i + 0.5f) - 0.5f, fy = floor(sy);
    const float sx = ((float)j + 0.5f) * scale_x - 0.5f, fx = floor(sx);
    float wy[4], wx[4];
    long rows[4], columns[4];
    for (int t = 0; t < 4; t++) {
        wy[t] = bicubic_weight(fabs(sy - (fy + (float)(t - 1))));
        rows[t] = clamp_index((long)fy + t - 1, input_height);
        wx[t] = bicubic_weight(fabs(sx - (fx + (float)(t - 1))));
        columns[t] = clamp_index((long)fx + t - 1, input_width);
    }
    device float *out = output + (i * output_width + j) * channels;
    for (int c = 0; c < channels; c++) {
        float sum = 0.0f;
        for (int ty = 0; ty < 4; ty++) {
            for (int tx = 0; tx < 4; tx++) {
                sum = sum + (wy[ty] * wx[tx]) * input[(rows[ty] * input_width + columns[tx]) * channels + c];
            }
        }
        out[c] = sum;
    }
}

// Grid (output_width, output_height); corners aligned.
kernel void resize_bilinear_kernel(constant int &output_height [[buffer(0)]], constant int &output_width [[buffer(1)]],
                                   constant int &input_height [[buffer(2)]], constant int &input_width [[buffer(3)]],
                                   constant int &channels [[buffer(4)]], device float *output [[buffer(5)]],
                                   device const float *input [[buffer(6)]], uint2 p [[thread_position_in_grid]]) {
    const long j = p.x, i = p.y;
    if (j >= output_width || i >= output_height) return;
    const float sy = output_height == 1 ? 0.0f : ((float)i * (float)(input_height - 1)) / (float)(output_height - 1);
    const long y0 = clamp_index((long)floor(sy), input_height);
    const long y1 = y0 + 1 < input_height ? y0 + 1 : input_height - 1;
    const float fy = sy - (float)y0;
    const float sx = output_width == 1 ? 0.0f : ((float)j * (float)(input_width - 1)) / (float)(output_width - 1);
    const long x0 = clamp_index((long)floor(sx), input_width);
    const long x1 = x0 + 1 < input_width ? x0 + 1 : input_width - 1;
    const float fx = sx - (float)x0;
    const float w00 = (1.0f - fy) * (1.0f - fx), w01 = (1.0f - fy) * fx, w10 = fy * (1.0f - fx), w11 = fy * fx;
    device float *out = output + (i * output_width + j) * channels;
    for (int c = 0; c < channels; c++) {
        out[c] = ((w00 * input[(y0 * input_width + x0) * channels + c] + w01 * input[(y0 * input_width + x1) * channels + c]) +
                  w10 * input[(y1 * input_width + x0) * channels + c]) +
                 w11 * input[(y1 * input_width + x1) * channels + c];
    }
}

// Grid (row_length, output_rows).
kernel void resize_linear_kernel(constant int &output_rows [[buffer(0)]], constant int &input_rows [[buffer(1)]],
                                 constant int &row_length [[buffer(2)]], device float *output [[buffer(3)]],
                                 device const float *input [[buffer(4)]], uint2 p [[thread_position_in_grid]]) {
    const long j = p.x, i = p.y;
    if (j >= row_length || i >= output_rows) return;
    const float scale = (float)input_rows / (float)output_rows;
    const float s = scale * ((float)i + 0.5f) - 0.5f, f = floor(s), t = s - f;
    const float a = input[clamp_index((long)f, input_rows) * row_length + j];
    const float b = input[clamp_index((long)f + 1, input_rows) * row_length + j];
    output[i * row_length + j] = b * t + a * (1.0f - t);
}

// Grid (out_width out_height, out_channels, batch): input channels, kernel
// rows and kernel columns in order, each product added to the running value.
kernel void conv2d_kernel(constant int &stride [[buffer(0)]], constant int &pad [[buffer(1)]],
                          constant int &batch [[buffer(2)]], constant int &out_channels [[buffer(3)]],
                          constant int &in_channels [[buffer(4)]], constant int &height [[buffer(5)]],
                          constant int &width [[buffer(6)]], constant int &kernel_height [[buffer(7)]],
                          constant int &kernel_width [[buffer(8)]], device float *output [[buffer(9)]],
                          device const float *input [[buffer(10)]], device const float *weights [[buffer(11)]],
                          uint3 p [[thread_position_in_grid]]) {
    const long out_h = (height + 2 * pad - kernel_height) / stride + 1;
    const long out_w = (width + 2 * pad - kernel_width) / stride + 1;
    const long pixel = p.x, oc = p.y, b = p.z;
    if (pixel >= out_h * out_w || oc >= out_channels || b >= batch) return;
    const long oy = pixel / out_w, ox = pixel % out_w;
    float value = 0.0f;
    for (int ic = 0; ic < in_channels; ic++) {
        device const float *plane = input + (b * in_channels + ic) * (long)height * width;
        for (int ky = 0; ky < kernel_height; ky++) {
            const long iy = oy * stride - pad + ky;
            if (iy < 0 || iy >= height) continue;
            for (int kx = 0; kx < kernel_width; kx++) {
                const long ix = ox * stride - pad + kx;
                if (ix < 0 || ix >= width) continue;
                const float w = weights[(((long)oc * in_channels + ic) * kernel_height + ky) * kernel_width + kx];
                value = plane[iy * width + ix] * w + value;
            }
        }
    }
    output[((b * out_channels + oc) * out_h) * out_w + pixel] = value;
}
