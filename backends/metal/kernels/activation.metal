// Activation kernels, with the float32 operations in the order of the host
// implementation.
#include <metal_stdlib>
using namespace metal;

// The error function within about 2e-7 of erff (the Metal library has none).
static float erf_approx(float x) {
    const float a = fabs(x);
    const float t = 1.0f / (1.0f + 0.5f * a);
    const float y = t * exp(-a * a - 1.26551223f +
                            t * (1.00002368f +
                                 t * (0.37409196f +
                                      t * (0.09678418f +
                                           t * (-0.18628806f +
                                                t * (0.27886807f +
                                                     t * (-1.13520398f +
                                                          t * (1.48851587f + t * (-0.82215223f + t * 0.17087277f)))))))));
    return x >= 0.0f ? 1.0f - y : y - 1.0f;
}

kernel void gelu_tanh_kernel(constant int &n [[buffer(0)]], device float *output [[buffer(1)]],
                             device const float *input [[buffer(2)]], uint i [[thread_position_in_grid]]) {
    if ((int)i >= n) return;
    const float x = input[i];
    const float cube = (x * x) * x;
    const float t = cube * 0.044715f + x;
    const float u = t * 0.7978845608f;
    const float e = exp(u + u);
    const float tanh_u = 1.0f - (1.0f / (e + 1.0f)) * 2.0f;
    output[i] = (tanh_u + 1.0f) * (x * 0.5f);
}

kernel void gelu_erf_kernel(constant int &n [[buffer(0)]], device float *output [[buffer(1)]],
                            device const float *input [[buffer(2)]], uint i [[thread_position_in_grid]]) {
    if ((int)i >= n) return;
    const float x = input[i];
    output[i] = (x * 0.5f) * (erf_approx(x * 0.70710677f) + 1.0f);
}

// The input is bound before the output.
kernel void silu_kernel(constant int &n [[buffer(0)]], device const float *input [[buffer(1)]],
                        device float *output [[buffer(2)]], uint i [[thread_position_in_grid]]) {
    if ((int)i >= n) return;
    const float x = input[i];
    if (x >= 0.0f) {
        output[i] = x / (exp(-x) + 1.0f);
    } else {
        const float e = exp(x);
        output[i] = (e / (1.0f + e)) * x;
    }
}
