// Row softmax members of the CPU backend, one per instruction-set level.
// Each turns rows [0, rows) of `n` floats from x into y (rows contiguous;
// y may equal x); rows of length 0 or less are left untouched.
#pragma once

#include <stdint.h>

// Exactly the host implementation (libm expf).
void softmax_rows_scalar(const float *x, float *y, int64_t rows, int32_t n);
// n a multiple of 4: four-lane maximum and sum, polynomial exponential
// without fused multiply-add. Unaligned rows are fine.
void softmax_rows_sse41(const float *x, float *y, int64_t rows, int32_t n);
// n a multiple of 8: eight lanes, fast_exp8. Unaligned rows are fine.
void softmax_rows_avx2(const float *x, float *y, int64_t rows, int32_t n);

// e^x per lane for 8 floats (AVX2 with FMA only; pointers need no
// alignment): at most a few ulp from expf over the normal range, subnormal
// results down to about -103, exactly 0 below about -133.4, +infinity above
// about 88.7, NaN for NaN.
void fast_exp8(const float *input, float *output);
// The four-lane twin used by the SSE4.1 member (SSE4.1 only).
void fast_exp4_sse41(const float *input, float *output);
