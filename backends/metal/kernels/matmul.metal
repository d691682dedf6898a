// Dense matrix product y = x w^T: one thread per output element, the dot
// product summed in index order.
#include <metal_stdlib>
using namespace metal;

kernel void matmul_kernel(constant int &m [[buffer(0)]], constant int &n [[buffer(1)]], constant int &k [[buffer(2)]],
                          device float *output [[buffer(3)]], device const float *x [[buffer(4)]],
                          device const float *w [[buffer(5)]], uint3 p [[thread_position_in_grid]]) {
    const int row = (int)p.y, column = (int)p.z;
    if (row >= m || column >= n) return;
    device const float *a = x + (long)row * k;
    device const float *b = w + (long)column * k;
    float sum = 0.0f;
    for (int t = 0; t < k; t++) sum = sum + a[t] * b[t];
    output[(long)row * n + column] = sum;
}

// Grid (w_rows, batch d1 d2): item (a, b, c) multiplies its row of x by the
// w matrix of its d1 index (w_per_d1 set) or of its d2 index.
kernel void batch_matmul_kernel(constant int &w_per_d1 [[buffer(0)]], constant int &batch [[buffer(1)]],
                                constant int &d1 [[buffer(2)]], constant int &d2 [[buffer(3)]],
                                constant int &w_rows [[buffer(4)]], constant int &k [[buffer(5)]],
                                device float *output [[buffer(6)]], device const float *x [[buffer(7)]],
                                device const float *w [[buffer(8)]], uint2 p [[thread_position_in_grid]]) {
    const long l = p.x, item = p.y;
    if (l >= w_rows || item >= (long)batch * d1 * d2) return;
    const long b = item / d2 % d1, c = item % d2;
    device const float *row = x + item * k;
    device const float *column = w + ((w_per_d1 != 0 ? b : c) * w_rows + l) * k;
    float sum = 0.0f;
    for (int t = 0; t < k; t++) sum = sum + row[t] * column[t];
    output[item * w_rows + l] = sum;
}
