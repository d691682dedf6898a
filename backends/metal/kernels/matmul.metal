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
