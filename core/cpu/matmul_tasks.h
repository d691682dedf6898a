// Tasks of the CPU dense product (op 20); matmul_task_avx2 lives in its own
// file built with AVX2 and FMA.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Slice a of `slices` covers the output elements [a * N / T, (a + 1) * N / T)
// of the row-major m x n output, N = m * n; element e is y[e / n][e % n].
struct matmul_task_context_t {
    float *y;        // float[m][n]
    const float *x;  // float[m][k]
    const float *w;  // float[n][k]
    int64_t n;
    int64_t k;
    uint64_t elements;  // N
    uint64_t slices;    // T
};

// Each element as the sequential sum of the host implementation.
void matmul_task(void *context, size_t slice);
// Each element with four 8-lane fused accumulators over blocks of 32
// (k must be a multiple of 32): S = (A2 + A3) + (A0 + A1), then the upper
// and lower four lanes added, then (V0 + V1) + (V2 + V3).
void matmul_task_avx2(void *context, size_t slice);
// Op 11: all outputs of batch item a, with the sequential sums.
void batch_matmul_task(void *context, size_t a);
