// The cache- and register-blocked dense product of op 20 for k a multiple
// of 32, written once over a vector policy so that the AVX2 and AVX-512F
// files run the same arithmetic (and give the same bits).
//
// Order of additions (that of the fused AVX2 element kernel before it):
// element (i, j) keeps 32 running sums, A[e] for e < 32, lane e summing the
// products x[i][t] * w[j][t] of t = e, e + 32, e + 64, ... in ascending t,
// each one fused multiply-add starting from +0. Then, with A_a = A[8a ..
// 8a + 7] as four 8-lane vectors: S = (A_2 + A_3) + (A_0 + A_1), V[l] =
// S[l + 4] + S[l] for l < 4, and the element is (V0 + V1) + (V2 + V3).
//
// A policy V supplies: vec, lanes (8 or 16; 32 / lanes vectors hold the 32
// sums), zero(), load(p) / store(p, v) (unaligned), fma(a, b, c) = a * b + c
// fused, and rows / cols: the register tile (rows of x by rows of w) whose
// rows * cols * 32 / lanes sums, cols * 32 / lanes w vectors and one x row
// fit the register file.
//
// Blocking: an item owns a block of MATMUL_BLOCK_ROWS rows of x by
// MATMUL_BLOCK_COLUMNS rows of w, with the 32 sums of each of its elements
// in its thread's slot of the scratch (MATMUL_SLOT_FLOATS floats, in the
// second-level cache). It walks k in chunks of MATMUL_CHUNK_FLOATS; in a
// chunk, each register tile of x rows stays in the first-level cache while
// it passes over all the item's w rows. Every x and w row an item reads is
// used MATMUL_BLOCK_COLUMNS or MATMUL_BLOCK_ROWS times. Items are numbered
// w block first, so consecutive items (one thread's run) share their w
// rows. Every element is computed by one item in the order above, so the
// thread count never changes a bit.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/cpu/matmul/matmul_tasks.h"


namespace {

// The element from its 32 sums, in the order described above (each line one
// float32 operation; the files are built without contraction).
inline float matmul_finish(const float *sums) {
    float s[8];
    for (int l = 0; l < 8; l++) s[l] = (sums[16 + l] + sums[24 + l]) + (sums[l] + sums[8 + l]);
    float v[4];
    for (int l = 0; l < 4; l++) v[l] = s[l + 4] + s[l];
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// R x C elements over t in [t0, t1): x rows x .. (stride k), w rows w ..
// (stride k); sums of element (r, c) at sums + (r * stride + c) * 32.
template <class V, int R, int C>
void matmul_tile(const float *x, const float *w, int64_t k, int64_t t0, int64_t t1, float *sums, int64_t stride) {
    constexpr int P = 32 / V::lanes;
    typename V::vec acc[R][C][P];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
#pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
#pragma GCC unroll 4
            for (int p = 0; p < P; p++) acc[r][c][p] = V::load(sums + (r * stride + c) * 32 + p * V::lanes);
        }
    }
    for (int64_t t = t0; t < t1; t += 32) {
        typename V::vec wv[C][P];
#pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
#pragma GCC unroll 4
            for (int p = 0; p < P; p++) wv[c][p] = V::load(w + c * k + t + p * V::lanes);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
#pragma GCC unroll 4
            for (int p = 0; p < P; p++) {
                const typename V::vec xv = V::load(x + r * k + t + p * V::lanes);
#pragma GCC unroll 8
                for (int c = 0; c < C; c++) acc[r][c][p] = V::fma(xv, wv[c][p], acc[r][c][p]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
#pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
#pragma GCC unroll 4
            for (int p = 0; p < P; p++) V::store(sums + (r * stride + c) * 32 + p * V::lanes, acc[r][c][p]);
        }
    }
}

// The tile of r <= V::rows rows by c <= V::cols columns.
template <class V, int R>
void matmul_tile_rows(int c, const float *x, const float *w, int64_t k, int64_t t0, int64_t t1, float *sums,
                      int64_t stride) {
    if constexpr (V::cols >= 2) {
        if (c == 2) return matmul_tile<V, R, 2>(x, w, k, t0, t1, sums, stride);
    }
    if constexpr (V::cols >= 3) {
        if (c == 3) return matmul_tile<V, R, 3>(x, w, k, t0, t1, sums, stride);
    }
    static_assert(V::cols <= 3, "tiles of at most three w rows");
    matmul_tile<V, R, 1>(x, w, k, t0, t1, sums, stride);
}

template <class V, int R = V::rows>
void matmul_any_tile(int r, int c, const float *x, const float *w, int64_t k, int64_t t0, int64_t t1, float *sums,
                     int64_t stride) {
    if constexpr (R > 1) {
        if (r < R) return matmul_any_tile<V, R - 1>(r, c, x, w, k, t0, t1, sums, stride);
    }
    matmul_tile_rows<V, R>(c, x, w, k, t0, t1, sums, stride);
}

// Item a: w block a / row_blocks, x block a % row_blocks, on thread
// `thread` (its slot of the scratch holds the item's sums).
template <class V>
void matmul_blocked_item(void *opaque, size_t thread, size_t a) {
    static_assert(MATMUL_BLOCK_ROWS % V::rows == 0 && MATMUL_BLOCK_COLUMNS % V::cols == 0, "whole tiles");
    const matmul_blocked_context_t *context = static_cast<const matmul_blocked_context_t *>(opaque);
    const int64_t i0 = static_cast<int64_t>(a) % context->row_blocks * MATMUL_BLOCK_ROWS;
    const int64_t j0 = static_cast<int64_t>(a) / context->row_blocks * MATMUL_BLOCK_COLUMNS;
    const int64_t rows = context->m - i0 < MATMUL_BLOCK_ROWS ? context->m - i0 : MATMUL_BLOCK_ROWS;
    const int64_t columns = context->n - j0 < MATMUL_BLOCK_COLUMNS ? context->n - j0 : MATMUL_BLOCK_COLUMNS;
    const int64_t k = context->k;
    // Element (r, c) at (r * MATMUL_BLOCK_COLUMNS + c) * 32.
    float *sums = context->scratch + static_cast<int64_t>(thread) * MATMUL_SLOT_FLOATS;
    memset(sums, 0, 4 * static_cast<size_t>(rows * MATMUL_BLOCK_COLUMNS * 32));
    for (int64_t t0 = 0; t0 < k; t0 += MATMUL_CHUNK_FLOATS) {
        const int64_t t1 = k - t0 < MATMUL_CHUNK_FLOATS ? k : t0 + MATMUL_CHUNK_FLOATS;
        for (int64_t r = 0; r < rows; r += V::rows) {
            const int tile_rows = static_cast<int>(rows - r < V::rows ? rows - r : V::rows);
            for (int64_t c = 0; c < columns; c += V::cols) {
                const int tile_columns = static_cast<int>(columns - c < V::cols ? columns - c : V::cols);
                matmul_any_tile<V>(tile_rows, tile_columns, context->x + (i0 + r) * k, context->w + (j0 + c) * k, k,
                                   t0, t1, sums + (r * MATMUL_BLOCK_COLUMNS + c) * 32, MATMUL_BLOCK_COLUMNS);
            }
        }
    }
    for (int64_t r = 0; r < rows; r++) {
        float *y = context->y + (i0 + r) * context->n + j0;
        for (int64_t c = 0; c < columns; c++) y[c] = matmul_finish(sums + (r * MATMUL_BLOCK_COLUMNS + c) * 32);
    }
}

}  // namespace
