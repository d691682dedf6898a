// Row softmax and the normalisations, reducing with SIMD-group sums.
#include <metal_stdlib>
using namespace metal;

// Grid (W, m): one SIMD group per row; may run in place.
kernel void softmax_kernel(constant int &n [[buffer(0)]], device float *output [[buffer(1)]],
                           device const float *input [[buffer(2)]], uint2 p [[thread_position_in_grid]],
                           uint lane [[thread_index_in_simdgroup]], uint width [[threads_per_simdgroup]]) {
    device const float *x = input + (long)p.y * n;
    device float *y = output + (long)p.y * n;
    float hi = -INFINITY;
    for (int j = (int)lane; j < n; j += (int)width) hi = fmax(hi, x[j]);
    hi = simd_max(hi);
    float sum = 0.0f;
    for (int j = (int)lane; j < n; j += (int)width) {
        const float e = exp(x[j] - hi);
        y[j] = e;
        sum += e;
    }
    sum = simd_sum(sum);
    const float inverse = 1.0f / sum;
    for (int j = (int)lane; j < n; j += (int)width) y[j] = y[j] * inverse;
}

// One threadgroup per row; per-SIMD-group sums meet in threadgroup memory.
kernel void rms_norm_kernel(constant int &n [[buffer(0)]], constant float &eps [[buffer(1)]],
                            device const float *weight [[buffer(2)]], constant int &m [[buffer(3)]],
                            device const float *input [[buffer(4)]], device float *output [[buffer(5)]],
                            uint row [[threadgroup_position_in_grid]], uint tid [[thread_index_in_threadgroup]],
                            uint size [[threads_per_threadgroup]], uint lane [[thread_index_in_simdgroup]],
                            uint group [[simdgroup_index_in_threadgroup]],
                            uint groups [[simdgroups_per_threadgroup]]) {
    threadgroup float partial[128];
    device const float *x = input + (long)row * n;
    device float *y = output + (long)row * n;
    float squares = 0.0f;
    for (int j = (int)tid; j < n; j += (int)size) squares += x[j] * x[j];
    squares = simd_sum(squares);
    if (lane == 0) partial[group] = squares;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float total = 0.0f;
    for (uint g = 0; g < groups; g++) total += partial[g];
    const float inverse = 1.0f / sqrt(total / (float)n + eps);
    for (int j = (int)tid; j < n; j += (int)size) y[j] = (x[j] * inverse) * weight[j];
}

// Grid (W m): one SIMD group per row.
kernel void layer_norm_kernel(constant int &m [[buffer(0)]], constant int &n [[buffer(1)]],
                              constant float &eps [[buffer(2)]], device float *output [[buffer(3)]],
                              device const float *input [[buffer(4)]], device const float *weight [[buffer(5)]],
                              device const float *bias [[buffer(6)]], uint p [[thread_position_in_grid]],
                              uint lane [[thread_index_in_simdgroup]], uint width [[threads_per_simdgroup]]) {
    const long row = p / width;
    device const float *x = input + row * n;
    device float *y = output + row * n;
    const float count = (float)n;
    float sum = 0.0f;
    for (int j = (int)lane; j < n; j += (int)width) sum += x[j];
    const float mean = simd_sum(sum) / count;
    float squares = 0.0f;
    for (int j = (int)lane; j < n; j += (int)width) {
        const float deviation = x[j] - mean;
        squares += deviation * deviation;
    }
    const float inverse = 1.0f / sqrt(simd_sum(squares) / count + eps);
    for (int j = (int)lane; j < n; j += (int)width) y[j] = ((x[j] - mean) * inverse) * weight[j] + bias[j];
}

// Grid (stride, m): one thread per line along the middle axis of
// [m][n][stride], summed in order.
kernel void layer_norm_strided_kernel(constant int &m [[buffer(0)]], constant int &n [[buffer(1)]],
                                      constant int &stride [[buffer(2)]], constant float &eps [[buffer(3)]],
                                      device float *output [[buffer(4)]], device const float *input [[buffer(5)]],
                                      device const float *weight [[buffer(6)]], device const float *bias [[buffer(7)]],
                                      uint2 p [[thread_position_in_grid]]) {
    if ((int)p.x >= stride || (int)p.y >= m) return;
    const long start = (long)p.y * n * stride + p.x;
    device const float *x = input + start;
    device float *y = output + start;
    const float count = (float)n;
    float sum = 0.0f;
    for (int l = 0; l < n; l++) sum += x[(long)l * stride];
    const float mean = sum / count;
    float squares = 0.0f;
    for (int l = 0; l < n; l++) {
        const float deviation = x[(long)l * stride] - mean;
        squares += deviation * deviation;
    }
    const float inverse = 1.0f / sqrt(squares / count + eps);
    for (int l = 0; l < n; l++) {
        const float scaled = ((x[(long)l * stride] - mean) * inverse) * weight[l];
        y[(long)l * stride] = scaled + bias[l];
    }
}
