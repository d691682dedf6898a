// Tasks of the CPU dense product (op 20); the AVX2 and AVX-512F ones live
// in their own files, built with those instruction sets.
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

// The blocked product (k a multiple of 32; order of additions and blocking
// in core/cpu/matmul/matmul_blocked.h). Item a of row_blocks * ceil(n /
// MATMUL_BLOCK_COLUMNS) computes one block of elements on the thread index
// it is given; the AVX2 and AVX-512F tasks give the same bits.
#define MATMUL_CHUNK_FLOATS 512
#define MATMUL_BLOCK_ROWS 48
#define MATMUL_BLOCK_COLUMNS 48
#define MATMUL_SLOT_FLOATS (MATMUL_BLOCK_ROWS * MATMUL_BLOCK_COLUMNS * 32)  // 288 KB
struct matmul_blocked_context_t {
    float *y;          // float[m][n]
    const float *x;    // float[m][k]
    const float *w;    // float[n][k]
    int64_t m, n, k;   // m, n >= 1
    int64_t row_blocks;  // ceil(m / MATMUL_BLOCK_ROWS)
    float *scratch;    // MATMUL_SLOT_FLOATS per thread of the pool, 64-byte aligned
};
void matmul_blocked_task_avx2(void *context, size_t thread, size_t a);
void matmul_blocked_task_avx512f(void *context, size_t thread, size_t a);
// Op 11: all outputs of batch item a, with the sequential sums.
void batch_matmul_task(void *context, size_t a);
