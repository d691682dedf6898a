// The CPU convolution (op 10): repacks its operands once per call, then runs
// one task per (image, output channel) over the thread pool.
#include "core/cpu/conv2d/conv2d.h"

#include <string.h>

#include "core/byte_count.h"
#include "core/cpu/cpu_device.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/cpu/threadpool.h"
#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/image.h"

void *(*conv2d_work_alloc)(int64_t size) = cpu_aligned_alloc;

namespace {

// One float sum, each product added in turn.
struct scalar_accumulator_t {
    float sum = 0.0f;
    // The running sum is kept in a local: the stores through `this` could
    // alias v and p, and would otherwise be made on every product.
    void add(const float *v, const float *p, int64_t channels) {
        float s = sum;
        for (int64_t c = 0; c < channels; c++) s = s + v[c] * p[c];
        sum = s;
    }
    float result() const { return sum; }
};

}  // namespace

void conv2d_task(void *context, size_t item) {
    conv2d_run_item<scalar_accumulator_t>(static_cast<const conv2d_task_context_t *>(context), item);
}

kr_status_t cpu_conv2d(void *backend, void *, const void *opaque_args) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const conv2d_args_t *args = static_cast<const conv2d_args_t *>(opaque_args);
    // Records the host implementation would reject are declined here without
    // a message; the host implementation then runs and reports them.
    conv2d_shape_t shape;
    const char *field = nullptr;
    if (conv2d_shape(args, &shape, &field) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    if (!cpu_range_inside(args->output, 0, shape.output_bytes) || !cpu_range_inside(args->input, 0, shape.input_bytes) ||
        !cpu_range_inside(args->weights, 0, shape.weight_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (shape.output_bytes == 0) return KR_STATUS_SUCCESS;

    const int64_t batch = args->batch, channels = args->in_channels, out_channels = args->out_channels;
    const int64_t height = args->height, width = args->width, pad = args->pad;
    const int64_t kernel_h = args->kernel_height, kernel_w = args->kernel_width;
    // The bordered copy can exceed the input by far (a wide border). Like
    // every buffer its byte count must fit 32 bits; a larger one declines
    // the call, and the host implementation, which needs no copy, runs.
    int64_t padded_bytes = 0;
    if (!op_byte_count({batch, shape.padded_height, shape.padded_width, channels, 4}, &padded_bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t padded_elements = padded_bytes / 4;
    float *padded = static_cast<float *>(conv2d_work_alloc(padded_bytes));
    float *weights = static_cast<float *>(conv2d_work_alloc(shape.weight_bytes));
    if (padded == nullptr || weights == nullptr) {
        cpu_aligned_free(weights);
        cpu_aligned_free(padded);
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }

    const float *input = reinterpret_cast<const float *>(cpu_buffer_bytes(args->input, 0));
    const float *source_weights = reinterpret_cast<const float *>(cpu_buffer_bytes(args->weights, 0));
    memset(padded, 0, static_cast<size_t>(padded_elements) * sizeof(float));
    for (int64_t b = 0; b < batch; b++) {
        for (int64_t c = 0; c < channels; c++) {
            const float *plane = input + (b * channels + c) * height * width;
            for (int64_t y = 0; y < height; y++) {
                float *row = padded + ((b * shape.padded_height + y + pad) * shape.padded_width + pad) * channels + c;
                for (int64_t x = 0; x < width; x++) row[x * channels] = plane[y * width + x];
            }
        }
    }
    for (int64_t oc = 0; oc < out_channels; oc++) {
        for (int64_t c = 0; c < channels; c++) {
            for (int64_t ky = 0; ky < kernel_h; ky++) {
                for (int64_t kx = 0; kx < kernel_w; kx++) {
                    weights[((oc * kernel_h + ky) * kernel_w + kx) * channels + c] =
                        source_weights[((oc * channels + c) * kernel_h + ky) * kernel_w + kx];
                }
            }
        }
    }

    conv2d_task_context_t task = {};
    task.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0));
    task.padded = padded;
    task.weights = weights;
    task.out_channels = out_channels;
    task.in_channels = channels;
    task.out_height = shape.out_height;
    task.out_width = shape.out_width;
    task.padded_height = shape.padded_height;
    task.padded_width = shape.padded_width;
    task.kernel_height = kernel_h;
    task.kernel_width = kernel_w;
    task.stride = args->stride;

    void (*run)(void *, size_t) = conv2d_task;
    if ((device->isa_flags & ISA_SSE4_1) != 0 && channels % 4 == 0) run = conv2d_task_sse41;
    if ((device->isa_flags & ISA_AVX2) != 0 && channels % 8 == 0) run = conv2d_task_avx2;

    const size_t items = static_cast<size_t>(batch * out_channels);
    if (threadpool_thread_count(device->threadpool) >= 2 && items >= 2) {
        pthreadpool_parallelize_1d(device->threadpool, run, &task, items, device->pool_flags);
    } else {
        for (size_t item = 0; item < items; item++) run(&task, item);
    }
    cpu_aligned_free(weights);
    cpu_aligned_free(padded);
    return KR_STATUS_SUCCESS;
}
