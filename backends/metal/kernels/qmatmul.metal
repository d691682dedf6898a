// The quantised matrix product y = x W^T over the stored block layout (see
// qmatmul/qmatmul.h): one thread per output and input row, visiting the
// blocks of its row by width ascending and block column ascending, and
// adding each block's (slope * dot + intercept * sum) to y, which the zero
// kernel cleared first. Each width is one dispatch over its region; no
// two threads write the same output, so no atomics are needed and the
// result does not depend on scheduling.
#include <metal_stdlib>
using namespace metal;

// A scale word: sign bit 15, exponent bits 10-14, mantissa bits 0-9; value
// (-1)^s m 2^(e - 35), exactly.
static float scale_word(ushort word) {
    const float magnitude = (float)(word & 0x3FF) * as_type<float>((uint)(((word >> 10) & 31) + 92) << 23);
    return (word & 0x8000) != 0 ? -magnitude : magnitude;
}

// Code (r, c) of a block of width B: row r is a B-byte little-endian word
// with column c at bits [B c, B c + B).
template <int B>
static uint block_code(device const uchar *block, int r, int c) {
    const int bit = B * c;
    const int at = r * B + bit / 8;
    uint word = block[at];
    if (bit % 8 + B > 8) word |= (uint)block[at + 1] << 8;
    return (word >> (bit % 8)) & ((1u << B) - 1);
}

template <int B>
static void qmatmul_rows(device const float *x, device const int *indices, device const ushort *metas,
                         device const uchar *blocks, int count, int nbr, device float *y, int n, int column,
                         int k_columns, uint2 p) {
    const int j = (int)p.x, i = (int)p.y;
    if (j >= 16 * nbr || i >= n) return;
    const int h = j / 16, r = j % 16;
    device const float *row = x + (long)i * k_columns;
    float a = y[(long)i * 16 * nbr + j];
    for (int q = 0; q < count; q++) {
        const long entry = (long)h * count + q;
        device const uchar *block = blocks + entry * 16 * B;
        device const int *columns = indices + 8 * (long)(column + q);
        float dot = 0.0f;
        float sum = row[columns[0]];
        for (int c = 1; c < 8; c++) sum = sum + row[columns[c]];
        for (int c = 0; c < 8; c++) dot = dot + (float)block_code<B>(block, r, c) * row[columns[c]];
        a = (scale_word(metas[2 * entry + 1]) * dot + scale_word(metas[2 * entry]) * sum) + a;
    }
    y[(long)i * 16 * nbr + j] = a;
}

kernel void qmatmul_zero_output_kernel(device float *y [[buffer(0)]], constant int &count [[buffer(1)]],
                                       uint i [[thread_position_in_grid]]) {
    if ((int)i < count) y[i] = 0.0f;
}

// One kernel per width (the name selects the width).
kernel void qmatmul_rows_b1_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<1>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
kernel void qmatmul_rows_b2_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<2>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
kernel void qmatmul_rows_b3_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<3>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
kernel void qmatmul_rows_b4_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<4>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
kernel void qmatmul_rows_b5_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<5>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
kernel void qmatmul_rows_b6_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<6>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
kernel void qmatmul_rows_b7_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<7>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
kernel void qmatmul_rows_b8_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                   device const ushort *metas [[buffer(2)]], device const uchar *blocks [[buffer(3)]],
                                   constant int &count [[buffer(4)]], constant int &nbr [[buffer(5)]],
                                   device float *y [[buffer(6)]], constant int &n [[buffer(7)]],
                                   constant int &column [[buffer(8)]], constant int &k_columns [[buffer(9)]],
                                   uint2 p [[thread_position_in_grid]]) {
    qmatmul_rows<8>(x, indices, metas, blocks, count, nbr, y, n, column, k_columns, p);
}
