// Kernels of the CPU elementwise addition, one per instruction-set level.
// Each writes output[i] = lhs[i] + rhs[i] for i < n with unaligned loads and
// stores; n must be a multiple of the kernel's width. The output may equal
// an input.
#pragma once

#include <stdint.h>

void add_sse41_kernel(float *output, const float *lhs, const float *rhs, int64_t n);  // n % 4 == 0
void add_avx2_kernel(float *output, const float *lhs, const float *rhs, int64_t n);   // n % 8 == 0
