// Launchers of the activation ops GELU (tanh and error-function forms) and
// SiLU: one thread per element, 256 per block. Each makes the device
// current, returns 0 when there is no element, and declines with 3 when a
// range lies outside its buffer or an offset is not a whole float (run_op
// then runs the host implementation, which reports the range or runs the
// op).
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/activation.h"

void gelu_tanh_kernel(float *output, const float *input, int32_t n);
void gelu_erf_kernel(float *output, const float *input, int32_t n);
void silu_kernel(float *output, const float *input, int32_t n);

namespace {

typedef void (*unary_kernel_fn)(float *, const float *, int32_t);

kr_status_t unary_launch(void *device, const void *opaque, unary_kernel_fn kernel, const char *name) {
    const unary_args_t *args = static_cast<const unary_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t bytes = op_range_bytes({args->n, 4});
    if (!cuda_range_inside(args->output, args->output_offset, bytes) ||
        !cuda_range_inside(args->input, args->input_offset, bytes) ||
        !cuda_offsets_aligned({args->output_offset, args->input_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch_named(kernel, name, cuda_dim3(cuda_blocks(args->n, 256)), cuda_dim3(256), 0,
                             CUDA_DEFAULT_STREAM, reinterpret_cast<float *>(cuda_address(args->output, args->output_offset)),
                             reinterpret_cast<const float *>(cuda_address(args->input, args->input_offset)), args->n);
}

}  // namespace

kr_status_t cuda_gelu_tanh(void *device, void *, const void *args) {
    return unary_launch(device, args, gelu_tanh_kernel, "gelu_tanh_kernel");
}

kr_status_t cuda_gelu_erf(void *device, void *, const void *args) {
    return unary_launch(device, args, gelu_erf_kernel, "gelu_erf_kernel");
}

kr_status_t cuda_silu(void *device, void *, const void *args) {
    return unary_launch(device, args, silu_kernel, "silu_kernel");
}
