// Table-driven activation functions of the CPU backend.
//
// A table holds f(lo + i * (hi - lo) / 4095) for i = 0 .. 4095; values in
// (lo, hi) are interpolated linearly between neighbouring entries, values at
// or below lo give 0 and values at or above hi give x. A NaN input is looked
// up as 0. The interpolation index is clamped to the table, and the table
// carries a 4097th entry equal to entry 4095 so that an input whose position
// rounds up to 4095 reads a valid pair and gives entry 4095 exactly.
#pragma once

#include <stdint.h>

#define ACTIVATION_TABLE_SIZE 4096

struct activation_table_t {
    float lo;     // lower bound of the range
    float hi;     // upper bound of the range
    float shift;  // -lo: the position is (x + shift) * scale
    float scale;  // 4095 / (hi - lo)
    float entries[ACTIVATION_TABLE_SIZE + 1];
};

// The tables, built on first use (thread-safe) and read-only afterwards.
const activation_table_t *gelu_tanh_table(void);  // [-4, 4]
const activation_table_t *gelu_erf_table(void);   // [-4, 4]
const activation_table_t *silu_table(void);       // [-12, 12]

// y[i] = table interpolation of x[i], multiply then add (two roundings).
// y may equal x.
void activation_scalar_kernel(const activation_table_t *table, float *y, const float *x, int64_t n);
void gelu_tanh_scalar_kernel(float *y, const float *x, int64_t n);

// GELU (tanh form) over the leading multiple of 16 elements with 8-lane
// gathers and one fused multiply-add per element; returns how many elements
// it wrote (n rounded down to 16). The rest is the scalar kernel's.
int64_t gelu_tanh_avx2_kernel(float *y, const float *x, int64_t n, const activation_table_t *table);

// Any table over the leading multiple of 16 elements with 8-lane gathers,
// a multiply then an add per element: the scalar kernel's values bit for
// bit. Returns how many elements it wrote (n rounded down to 16).
int64_t activation_avx2_kernel(float *y, const float *x, int64_t n, const activation_table_t *table);
