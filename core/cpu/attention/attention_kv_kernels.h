// Score and value kernels of the CPU attention over the key-value cache, one
// member per instruction-set level and code width.
//
// Scores kernel (query, head_dimension, codes, intercepts, slopes, count,
// scale, row): for each of `count` consecutive cache rows s (codes at
// codes + s * head_dimension), row[s] += dot(dequantised row s, query), then
// row[s] *= scale. Reads exactly `count` code rows and `count` slopes and
// intercepts; writes row[0 .. count).
//
// Values kernel (codes, intercepts, slopes, count, head_dimension,
// probabilities, output): for each row s in order, output[m] +=
// ((float)code[s][m] * slope[s] + intercept[s]) * probabilities[s]. Reads
// exactly `count` code rows; writes output[0 .. head_dimension).
//
// Numerics: dequantisation is a multiply then an add (two roundings) at every
// level. The sse2 scores member sums each key's products in component order
// from 0, as the host does. The avx and avx2 scores members keep eight lane
// sums (lane = component mod 8) and add them into row[s] as
// (((a0 + row[s]) + a1) + ... + a7); avx2_kv_scores_u8 accumulates the lanes
// with fused multiply-adds. Every values member multiplies then adds, so all
// levels give equal output for equal probabilities. The avx and avx2 members
// need head_dimension % 8 == 0; the sse2 members take any head_dimension.
#pragma once

#include <stdint.h>

// Loops over register arrays with compile-time bounds must be unrolled for
// the arrays to stay in registers; -O2 alone keeps them on the stack.
#define KR_UNROLL _Pragma("GCC unroll 16")

template <typename code_t>
using kv_scores_kernel_fn = void (*)(const float *query, int32_t head_dimension, const code_t *codes,
                                     const float *intercepts, const float *slopes, int32_t count, float scale,
                                     float *row);
template <typename code_t>
using kv_values_kernel_fn = void (*)(const code_t *codes, const float *intercepts, const float *slopes, int32_t count,
                                     int32_t head_dimension, const float *probabilities, float *output);

#define KR_KV_KERNELS(level)                                                                                          \
    void level##_kv_scores_u8(const float *query, int32_t head_dimension, const uint8_t *codes,                       \
                              const float *intercepts, const float *slopes, int32_t count, float scale, float *row);  \
    void level##_kv_scores_u16(const float *query, int32_t head_dimension, const uint16_t *codes,                     \
                               const float *intercepts, const float *slopes, int32_t count, float scale, float *row); \
    void level##_kv_values_u8(const uint8_t *codes, const float *intercepts, const float *slopes, int32_t count,      \
                              int32_t head_dimension, const float *probabilities, float *output);                     \
    void level##_kv_values_u16(const uint16_t *codes, const float *intercepts, const float *slopes, int32_t count,    \
                               int32_t head_dimension, const float *probabilities, float *output);

KR_KV_KERNELS(sse2)  // baseline, attention_kv.cpp
KR_KV_KERNELS(avx)   // attention_kv_avx.cpp
KR_KV_KERNELS(avx2)  // attention_kv_avx2.cpp
#undef KR_KV_KERNELS

// The eight-lane levels also take cache rows dequantised once for all the
// query heads that share them (a key-value head serves several query heads):
// the dequantise member writes rows[s][m] = (float)code[s][m] * slope[s] +
// intercept[s] (multiply, then add), and the rows members compute what the
// scores member of that code width and the values members compute from the
// codes, bit for bit.
template <typename code_t>
using kv_dequantize_kernel_fn = void (*)(const code_t *codes, const float *intercepts, const float *slopes,
                                         int32_t count, int32_t head_dimension, float *rows);
using kv_scores_rows_kernel_fn = void (*)(const float *query, int32_t head_dimension, const float *rows, int32_t count,
                                          float scale, float *row);
using kv_values_rows_kernel_fn = void (*)(const float *rows, int32_t count, int32_t head_dimension,
                                          const float *probabilities, float *output);

#define KR_KV_ROWS_KERNELS(level)                                                                                  \
    void level##_kv_dequantize_u8(const uint8_t *codes, const float *intercepts, const float *slopes,             \
                                  int32_t count, int32_t head_dimension, float *rows);                            \
    void level##_kv_dequantize_u16(const uint16_t *codes, const float *intercepts, const float *slopes,           \
                                   int32_t count, int32_t head_dimension, float *rows);                           \
    void level##_kv_scores_rows_u8(const float *query, int32_t head_dimension, const float *rows, int32_t count,   \
                                   float scale, float *row);                                                      \
    void level##_kv_scores_rows_u16(const float *query, int32_t head_dimension, const float *rows, int32_t count,  \
                                    float scale, float *row);                                                     \
    void level##_kv_values_rows(const float *rows, int32_t count, int32_t head_dimension, const float *probabilities, \
                                float *output);

KR_KV_ROWS_KERNELS(avx)
KR_KV_ROWS_KERNELS(avx2)
KR_KV_ROWS_KERNELS(avx512f)  // attention_kv_avx512f.cpp: the AVX2 rows members' results
#undef KR_KV_ROWS_KERNELS

// The keys' rows for the AVX-512F scores rows members: the same values in a
// layout of their own (each whole block of 16 rows pairs rows k and k + 8 in
// groups of eight components, the rows after the last whole block are
// plain), so those members read what these wrote and nothing else. At the
// AVX and AVX2 levels the keys take the plain dequantise members.
void avx512f_kv_dequantize_keys_u8(const uint8_t *codes, const float *intercepts, const float *slopes, int32_t count,
                                   int32_t head_dimension, float *rows);
void avx512f_kv_dequantize_keys_u16(const uint16_t *codes, const float *intercepts, const float *slopes,
                                    int32_t count, int32_t head_dimension, float *rows);

// Softmax of one score row into `output`: maximum by "greater than" from the
// first element, expf of each difference, float sum in order, each term
// divided by the sum. `length` >= 1.
void kv_row_softmax(const float *input, int64_t length, float *output);
