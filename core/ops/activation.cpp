// Host implementations of the activation ops, evaluated with the C library's
// expf and erff in a fixed order of float32 operations.
#include <math.h>

#include "core/error_stack.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/activation.h"

namespace {

// 0.5 x (1 + tanh(u)), u = sqrt(2 / pi) (x + 0.044715 x^3), written with one
// exponential: a large u gives e = infinity and y = x, a very negative u
// gives y = 0.
float gelu_tanh(float x) {
    const float cube = (x * x) * x;
    const float t = cube * 0.044715f + x;
    const float u = static_cast<float>(static_cast<double>(t) * 0.7978845608028654);
    const float e = expf(u + u);
    const float tanh_u = 1.0f - (1.0f / (e + 1.0f)) * 2.0f;
    return (tanh_u + 1.0f) * (x * 0.5f);
}

float gelu_erf(float x) { return (x * 0.5f) * (erff(x * 0.70710677f) + 1.0f); }

// Both branches keep the exponential's argument non-positive; NaN takes the
// second.
float silu(float x) {
    if (x >= 0.0f) return x / (expf(-x) + 1.0f);
    const float e = expf(x);
    return (e / (1.0f + e)) * x;
}

}  // namespace

kr_status_t generic_gelu_tanh(device_context_t *context, const void *opaque) {
    const unary_args_t *args = static_cast<const unary_args_t *>(opaque);
    return host_map_floats(context, args->output, args->input, args->n, args->output_offset, args->input_offset,
                           gelu_tanh);
}

kr_status_t generic_gelu_erf(device_context_t *context, const void *opaque) {
    const unary_args_t *args = static_cast<const unary_args_t *>(opaque);
    return host_map_floats(context, args->output, args->input, args->n, args->output_offset, args->input_offset,
                           gelu_erf);
}

kr_status_t generic_silu(device_context_t *context, const void *opaque) {
    const unary_args_t *args = static_cast<const unary_args_t *>(opaque);
    return host_map_floats(context, args->output, args->input, args->n, args->output_offset, args->input_offset,
                           silu);
}
