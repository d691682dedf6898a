// Dense float32 matrix products whose second operand is stored row by row,
// so that every output element is the dot product of two contiguous rows.
//   op 20 (OP_MATMUL):       y = x * w^T, w stored [outputs][inputs]
//   op 11 (OP_BATCH_MATMUL): a batch of such products, the w matrix chosen
//                            per item by one of two batch indices
// Every element is summed in increasing index order from 0, each product
// rounded before it is added; the CPU's AVX2 kernel (k a multiple of 32)
// keeps four 8-lane fused accumulators instead. The output must not
// overlap x or w.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/backend.h"

struct matmul_args_t {
    buffer_t *output;       // float[m][n], row-major, at output_offset bytes
    buffer_t *x;            // float[m][k], row-major, at x_offset bytes
    buffer_t *w;            // float[n][k], row-major (one row per output column), at w_offset bytes
    int32_t m;              // rows of x and of the output
    int32_t n;              // output columns (rows of w)
    int32_t k;              // length of the dot products
    int32_t output_offset;  // byte offsets
    int32_t x_offset;
    int32_t w_offset;
};

struct batch_matmul_args_t {
    buffer_t *output;  // float[batch][d1][d2][w_rows]
    buffer_t *x;       // float[batch][d1][d2][k]
    buffer_t *w;       // float[d1 or d2][w_rows][k]
    int32_t w_per_d1;  // nonzero: w matrix chosen by the d1 index; zero: by the d2 index
    int32_t batch;
    int32_t d1;
    int32_t d2;
    int32_t w_rows;    // rows of each w matrix = output columns
    int32_t k;         // dot length
};

// The sequential dot product of the host implementation:
// 0 + a[0]*b[0] + a[1]*b[1] + ..., left to right, no fused multiply-add.
static inline float dense_dot_sequential(const float *a, const float *b, int64_t k) {
    float sum = 0.0f;
    for (int64_t t = 0; t < k; t++) sum = sum + a[t] * b[t];
    return sum;
}
