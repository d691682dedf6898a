// Elementwise, row-broadcast and layout kernels: one thread per output element.
#include <metal_stdlib>
using namespace metal;

kernel void add_kernel(constant int &n [[buffer(0)]], device float *output [[buffer(1)]],
                       device const float *lhs [[buffer(2)]], device const float *rhs [[buffer(3)]],
                       uint i [[thread_position_in_grid]]) {
    if ((int)i < n) output[i] = lhs[i] + rhs[i];
}

kernel void mul_kernel(constant int &n [[buffer(0)]], device float *output [[buffer(1)]],
                       device const float *lhs [[buffer(2)]], device const float *rhs [[buffer(3)]],
                       uint i [[thread_position_in_grid]]) {
    if ((int)i < n) output[i] = lhs[i] * rhs[i];
}

// Grid (m, n): x is the row, y the column.
kernel void add_row_kernel(constant int &m [[buffer(0)]], constant int &n [[buffer(1)]], device float *y [[buffer(2)]],
                           device const float *lhs [[buffer(3)]], device const float *rhs [[buffer(4)]],
                           uint2 p [[thread_position_in_grid]]) {
    if ((int)p.x >= m || (int)p.y >= n) return;
    const long at = (long)p.x * n + p.y;
    y[at] = lhs[at] + rhs[p.y];
}

kernel void add_row_scalar_kernel(constant int &m [[buffer(0)]], constant int &n [[buffer(1)]],
                                  device float *y [[buffer(2)]], device const float *lhs [[buffer(3)]],
                                  device const float *rhs [[buffer(4)]], uint2 p [[thread_position_in_grid]]) {
    if ((int)p.x >= m || (int)p.y >= n) return;
    const long at = (long)p.x * n + p.y;
    y[at] = lhs[at] + rhs[p.x];
}

kernel void mul_add_row_kernel(constant int &m [[buffer(0)]], constant int &n [[buffer(1)]],
                               device float *y [[buffer(2)]], device const float *lhs [[buffer(3)]],
                               device const float *rhs [[buffer(4)]], uint2 p [[thread_position_in_grid]]) {
    if ((int)p.x >= m || (int)p.y >= n) return;
    const long at = (long)p.x * n + p.y;
    y[at] = rhs[p.y] * lhs[at] + y[at];
}

kernel void add_scalar_kernel(constant int &n [[buffer(0)]], constant float &value [[buffer(1)]],
                              device float *output [[buffer(2)]], device const float *input [[buffer(3)]],
                              uint i [[thread_position_in_grid]]) {
    if ((int)i < n) output[i] = input[i] + value;
}

// One thread per column, rows summed in order.
kernel void mean_rows_kernel(constant int &m [[buffer(0)]], constant int &n [[buffer(1)]],
                             device float *output [[buffer(2)]], device const float *input [[buffer(3)]],
                             uint j [[thread_position_in_grid]]) {
    if ((int)j >= n) return;
    float sum = 0.0f;
    for (int r = 0; r < m; r++) sum += input[(long)r * n + j];
    output[j] = sum / (float)m;
}

// output[i][j][l] = input[i][l][j], elements of k bytes; grid (b, m, n).
kernel void swap_axes_kernel(constant int &b [[buffer(0)]], constant int &m [[buffer(1)]], constant int &n [[buffer(2)]],
                             constant int &k [[buffer(3)]], device uchar *output [[buffer(4)]],
                             device const uchar *input [[buffer(5)]], uint3 p [[thread_position_in_grid]]) {
    if ((int)p.x >= b || (int)p.y >= m || (int)p.z >= n) return;
    const long to = (((long)p.x * m + p.y) * n + p.z) * k;
    const long from = (((long)p.x * n + p.z) * m + p.y) * k;
    for (int c = 0; c < k; c++) output[to + c] = input[from + c];
}
