// Launchers of the row reductions: layer norm (17), strided layer norm (18),
// RMS norm (26) and softmax (45). Rows of ops 17, 26 and 45 each take one
// block of 512 threads (grid m); op 18 takes one block of 256 per outer
// index. Each launcher makes the device current, returns 0 when there is
// nothing to write, and declines with 3 when a range lies outside its buffer
// or an offset is not a whole float (run_op then runs the host
// implementation, which reports the range or runs the op).
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/norm.h"
#include "core/ops/softmax.h"

// Launched by cuda_layer_norm with one 512-thread block per row; output and input arrive already
// shifted by their byte offsets, so the kernel indexes from element 0.
void layer_norm_kernel(float *output, const float *input, const float *weight, const float *bias, float eps,
                       int32_t m, int32_t n);
void layer_norm_strided_kernel(float *output, const float *input, const float *weight, const float *bias, float eps,
                               int32_t m, int32_t n, int32_t stride);
void rms_norm_kernel(float *output, const float *input, const float *weight, float eps, int32_t m, int32_t n);
void softmax_kernel(float *output, const float *input, int32_t m, int32_t n);

namespace {

// Turns a buffer and a byte offset into a read-only float pointer. Each launcher checks the offset
// with cuda_offsets_aligned before calling this, so the cast only ever sees offsets that are whole
// floats.
const float *input_floats(buffer_t *buffer, int32_t offset) {
    return reinterpret_cast<const float *>(cuda_address(buffer, offset));
}

// Writable counterpart of input_floats, under the same rule: the offset has already passed the
// alignment check.
float *output_floats(buffer_t *buffer, int32_t offset) { return reinterpret_cast<float *>(cuda_address(buffer, offset)); }

// The ranges of a layer norm over [m][n][stride] floats (stride 1 for op 17)
// with weight and bias of n floats.
bool layer_norm_inside(buffer_t *output, buffer_t *input, buffer_t *weight, buffer_t *bias, int64_t m, int64_t n,
                       int64_t stride, int32_t output_offset, int32_t input_offset, int32_t weight_offset,
                       int32_t bias_offset) {
    // Input and output share one extent of m * n * stride floats. For example, m = 2, n = 3 and
    // stride 4 give 24 floats, 96 bytes.
    const int64_t bytes = op_range_bytes({m, n, stride, 4});
    // Weight and bias cover a single row of n floats, not scaled by stride, because one copy
    // serves every row and every stride position.
    const int64_t row_bytes = op_range_bytes({n, 4});
    // A false result from any range or from the alignment test makes the caller decline with
    // INVALID_ARGUMENT; ranges are tested before alignment.
    return cuda_range_inside(output, output_offset, bytes) && cuda_range_inside(input, input_offset, bytes) &&
           cuda_range_inside(weight, weight_offset, row_bytes) && cuda_range_inside(bias, bias_offset, row_bytes) &&
           cuda_offsets_aligned({output_offset, input_offset, weight_offset, bias_offset});
}

}  // namespace

// The second parameter is unused. The record is read through the opaque pointer.
kr_status_t cuda_layer_norm(void *device, void *, const void *opaque) {
    const layer_norm_args_t *args = static_cast<const layer_norm_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    // An empty shape succeeds before any range check, so invalid buffers pass unreported when m or
    // n is not positive.
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    // Passing a stride of 1 reduces the extent to m * n floats, one contiguous row per index of m.
    if (!layer_norm_inside(args->output, args->input, args->weight, args->bias, args->m, args->n, 1,
                           args->output_offset, args->input_offset, args->weight_offset, args->bias_offset)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Here m is known to be positive, so the cast keeps its value. Unlike op 18, the grid is not
    // clamped.
    return cuda_launch(layer_norm_kernel, cuda_dim3(static_cast<uint32_t>(args->m)), cuda_dim3(512), 0,
                       CUDA_DEFAULT_STREAM, output_floats(args->output, args->output_offset),
                       input_floats(args->input, args->input_offset), input_floats(args->weight, args->weight_offset),
                       input_floats(args->bias, args->bias_offset), args->eps, args->m, args->n);
}

kr_status_t cuda_layer_norm_strided(void *device, void *, const void *opaque) {
    const layer_norm_strided_args_t *args = static_cast<const layer_norm_strided_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    // A zero stride would leave no elements, so it also counts as nothing to write.
    if (args->m <= 0 || args->n <= 0 || args->stride <= 0) return KR_STATUS_SUCCESS;
    if (!layer_norm_inside(args->output, args->input, args->weight, args->bias, args->m, args->n, args->stride,
                           args->output_offset, args->input_offset, args->weight_offset, args->bias_offset)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Only the grid extent goes through cuda_clamped; the kernel still receives the full m, n and
    // stride.
    return cuda_launch(layer_norm_strided_kernel, cuda_dim3(cuda_clamped(args->m)), cuda_dim3(256), 0,
                       CUDA_DEFAULT_STREAM, output_floats(args->output, args->output_offset),
                       input_floats(args->input, args->input_offset), input_floats(args->weight, args->weight_offset),
                       input_floats(args->bias, args->bias_offset), args->eps, args->m, args->n, args->stride);
}

// RMS norm has a weight but no bias, so it checks three offsets rather than the four of layer
// norm.
kr_status_t cuda_rms_norm(void *device, void *, const void *opaque) {
    const rms_norm_args_t *args = static_cast<const rms_norm_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    // Output and input have the same m by n shape, so one extent serves both checks.
    const int64_t bytes = op_range_bytes({args->m, args->n, 4});
    if (!cuda_range_inside(args->output, args->output_offset, bytes) ||
        !cuda_range_inside(args->input, args->input_offset, bytes) ||
        !cuda_range_inside(args->weight, args->weight_offset, op_range_bytes({args->n, 4})) ||
        !cuda_offsets_aligned({args->output_offset, args->input_offset, args->weight_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(rms_norm_kernel, cuda_dim3(static_cast<uint32_t>(args->m)), cuda_dim3(512), 0,
                       CUDA_DEFAULT_STREAM, output_floats(args->output, args->output_offset),
                       input_floats(args->input, args->input_offset), input_floats(args->weight, args->weight_offset),
                       args->eps, args->m, args->n);
}

// Softmax has no weight or bias; only the input and output ranges and their two offsets are
// checked.
kr_status_t cuda_softmax(void *device, void *, const void *opaque) {
    const softmax_args_t *args = static_cast<const softmax_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    // For example, m = 4 rows of n = 10 floats need 160 bytes in each buffer.
    const int64_t bytes = op_range_bytes({args->m, args->n, 4});
    if (!cuda_range_inside(args->output, args->output_offset, bytes) ||
        !cuda_range_inside(args->input, args->input_offset, bytes) ||
        !cuda_offsets_aligned({args->output_offset, args->input_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(softmax_kernel, cuda_dim3(static_cast<uint32_t>(args->m)), cuda_dim3(512), 0,
                       CUDA_DEFAULT_STREAM, output_floats(args->output, args->output_offset),
                       input_floats(args->input, args->input_offset), args->m, args->n);
}
