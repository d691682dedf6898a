// Launchers of the image ops: bicubic, bilinear and linear resizing (8, 9,
// 19) and the two-dimensional convolution (10). Each launcher makes the
// device current and declines with 3 for the arguments the host
// implementation rejects and for ranges outside their buffers (run_op then
// runs the host implementation, which reports them).
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/image.h"

void resize_bicubic_kernel(float *output, const float *input, int32_t output_height, int32_t output_width,
                           int32_t input_height, int32_t input_width, int32_t channels, float scale_y, float scale_x);
void resize_bilinear_kernel(float *output, const float *input, int32_t output_height, int32_t output_width,
                            int32_t input_height, int32_t input_width, int32_t channels);
void resize_linear_kernel(float *output, const float *input, int32_t output_rows, int32_t input_rows,
                          int32_t row_length, float scale);
void conv2d_kernel(float *output, const float *input, const float *weights, int32_t stride, int32_t pad, int32_t batch,
                   int32_t out_channels, int32_t in_channels, int32_t height, int32_t width, int32_t kernel_height,
                   int32_t kernel_width, int32_t out_height, int32_t out_width);

namespace {

// The host implementation's checks of a resize from [in_a][in_b][channels]
// to [out_a][out_b][channels], without messages. Sets *work when there is
// an output element; status 3 for a negative channel count, a byte count past
// 32 bits, an empty input axis feeding a non-empty output, or a range outside
// its buffer.
kr_status_t resize_check(buffer_t *output, buffer_t *input, int64_t out_a, int64_t out_b, int64_t in_a, int64_t in_b,
                         int64_t channels, bool *work) {
    *work = false;
    int64_t output_bytes = 0, input_bytes = 0;
    if (channels < 0 || !op_byte_count({out_a, out_b, channels, 4}, &output_bytes) ||
        !op_byte_count({in_a, in_b, channels, 4}, &input_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (output_bytes == 0) return KR_STATUS_SUCCESS;
    if (in_a == 0 || in_b == 0) return KR_STATUS_INVALID_ARGUMENT;
    if (!cuda_range_inside(output, 0, output_bytes) || !cuda_range_inside(input, 0, input_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    *work = true;
    return KR_STATUS_SUCCESS;
}

}  // namespace

// One block per output pixel (rows on grid x, columns on y, both clamped),
// its threads taking the channels.
kr_status_t cuda_resize_bicubic(void *device, void *, const void *opaque) {
    const resize_args_t *args = static_cast<const resize_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    bool work = false;
    if (resize_check(args->output, args->input, args->output_height, args->output_width, args->input_height,
                     args->input_width, args->channels, &work) != KR_STATUS_SUCCESS) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!work) return KR_STATUS_SUCCESS;
    const float scale_y = static_cast<float>(args->input_height) / static_cast<float>(args->output_height);
    const float scale_x = static_cast<float>(args->input_width) / static_cast<float>(args->output_width);
    return cuda_launch(resize_bicubic_kernel,
                       cuda_dim3(cuda_clamped(args->output_height), cuda_clamped(args->output_width)), cuda_dim3(256),
                       0, CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->output, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->input, 0)), args->output_height,
                       args->output_width, args->input_height, args->input_width, args->channels, scale_y, scale_x);
}

kr_status_t cuda_resize_bilinear(void *device, void *, const void *opaque) {
    const resize_args_t *args = static_cast<const resize_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    bool work = false;
    if (resize_check(args->output, args->input, args->output_height, args->output_width, args->input_height,
                     args->input_width, args->channels, &work) != KR_STATUS_SUCCESS) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!work) return KR_STATUS_SUCCESS;
    return cuda_launch(resize_bilinear_kernel,
                       cuda_dim3(cuda_clamped(args->output_height), cuda_clamped(args->output_width)), cuda_dim3(256),
                       0, CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->output, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->input, 0)), args->output_height,
                       args->output_width, args->input_height, args->input_width, args->channels);
}

// One block per output row (clamped), its threads taking the row's elements.
kr_status_t cuda_resize_linear(void *device, void *, const void *opaque) {
    const resize_linear_args_t *args = static_cast<const resize_linear_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    bool work = false;
    if (resize_check(args->output, args->input, args->output_rows, 1, args->input_rows, 1, args->row_length, &work) !=
        KR_STATUS_SUCCESS) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!work) return KR_STATUS_SUCCESS;
    const float scale = static_cast<float>(args->input_rows) / static_cast<float>(args->output_rows);
    return cuda_launch(resize_linear_kernel, cuda_dim3(cuda_clamped(args->output_rows)), cuda_dim3(256), 0,
                       CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->output, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->input, 0)), args->output_rows,
                       args->input_rows, args->row_length, scale);
}

// One block per output element (batch x output channel on grid x, output row
// on y, output column on z, each clamped). The block's x extent is the
// product count rounded up to whole warps, at most 256.
kr_status_t cuda_conv2d(void *device, void *, const void *opaque) {
    const conv2d_args_t *args = static_cast<const conv2d_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    conv2d_shape_t shape;
    const char *field = nullptr;
    if (conv2d_shape(args, &shape, &field) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    if (shape.output_bytes == 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->output, 0, shape.output_bytes) ||
        !cuda_range_inside(args->input, 0, shape.input_bytes) ||
        !cuda_range_inside(args->weights, 0, shape.weight_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t products = static_cast<int64_t>(args->in_channels) * args->kernel_height * args->kernel_width;
    const int64_t warps = (products + 31) / 32;
    const uint32_t threads = static_cast<uint32_t>(warps < 1 ? 32 : (warps > 8 ? 256 : warps * 32));
    const cuda_dim3_t grid = cuda_dim3(cuda_clamped(static_cast<int64_t>(args->batch) * args->out_channels),
                                       cuda_clamped(shape.out_height), cuda_clamped(shape.out_width));
    return cuda_launch(conv2d_kernel, grid, cuda_dim3(threads), 0, CUDA_DEFAULT_STREAM,
                       reinterpret_cast<float *>(cuda_address(args->output, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->input, 0)),
                       reinterpret_cast<const float *>(cuda_address(args->weights, 0)), args->stride, args->pad,
                       args->batch, args->out_channels, args->in_channels, args->height, args->width,
                       args->kernel_height, args->kernel_width, static_cast<int32_t>(shape.out_height),
                       static_cast<int32_t>(shape.out_width));
}
