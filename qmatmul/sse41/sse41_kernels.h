// The kernels of the SSE4.1 level, written once over the width of the float
// vectors so that the AVX level runs the very same arithmetic on 8-lane
// vectors (and therefore gives the same bits). Integer work (taking codes
// out of blocks, the products of the integer path) always runs on 128-bit
// vectors; a float policy L turns four rows of 32-bit integers into float
// vectors and supplies the float operations:
//   L::vec, L::lanes (rows per float vector), L::vectors (16 / lanes)
//   L::load / L::store (unaligned), L::set1, L::add, L::mul
//   L::rows_to_float(z, v): float vector v of the rows held in z[4]
//     (z[q] = rows 4q .. 4q + 3 as int32)
//   L::group_sums(dev, x, sums, count): the level's group-sum pass
// Include only from files built with SSE4.1 or above; everything here has
// internal linkage, one copy per level.
//
// Integer path (widths 1-4). Per block and input group with activation
// codes a0..a7, minimum m, scale s and exact sum S:
//   Z_r = sum_c code(r,c) * a_c and C_r = sum_c code(r,c), exact integers
//   acc_r = acc_r + (((float(Z_r) * (B*s)) + (float(C_r) * (m*B))) + A*S)
// Z and C are formed with pmaddubsw (unsigned activation byte times code
// byte, adjacent pairs added; a pair is at most 2 * 255 * 15 = 7650, a row
// at most 30600, so nothing saturates). A block's codes are laid out once
// per block in bytes:
//   pair form (widths 1-3): for each half of 8 rows and each of four column
//     pairs (lo, hi), a vector of 16-bit lanes [code(r,lo), code(r,hi)];
//   quad form (width 4): for each 4 rows, two vectors of 4 bytes per row,
//     columns (0,4,2,6) and (1,5,3,7).
// The activation codes are shuffled into the same column order per group.
//
// Float path (widths 5-8), per block and group x0..x7 with sum S:
//   dot_r = ((code(r,0)*x0 + code(r,1)*x1) + ...) + code(r,7)*x7
//   acc_r = acc_r + ((dot_r * B) + A*S)
// every step a separate float32 operation, as at the SSE2 level.
//
// Work split: one-row members cut block rows into at most thread_count
// slices; the several-row block kernel adds each block to all rows of a
// band straight on the band's tile; the shared driver splits the work.
#pragma once

#ifndef __SSE4_1__
#error "qmatmul/sse41/sse41_kernels.h needs a file built with SSE4.1"
#endif

#include <smmintrin.h>
#include <string.h>

#include "qmatmul/kernels.h"
#include "qmatmul/sections.h"

namespace {

// Record of the one-row tasks of the level: y, slices and the chunk of
// block columns [first_column, end_column). Integer path: codes, mins,
// scales, sums; float path: x and sums.
struct block_task_args_t {
    const float *x;          // float path: the row's permuted inputs [8 * nbc]
    const uint8_t *codes;    // integer path: 8 activation codes per group
    const float *sums;       // exact group sums (indexed from first_column on one row)
    const float *mins;       // integer path: group minimums
    const float *scales;     // integer path: group scales
    const uint16_t *metas;   // block (h, k) at 2 * (h * nbc + k): intercept, slope
    const uint8_t *blocks;   // the region's blocks, 16 * b bytes each
    int32_t nbc;
    int32_t nbr;
    float *y;                // the output row, 16 * nbr floats
    int32_t slices;          // block-row slices
    int32_t first_column;    // the chunk of block columns
    int32_t end_column;
};

inline __m128i load128(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline __m128i load64(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
inline __m128i load32(const uint8_t *p) {
    int32_t word;
    memcpy(&word, p, 4);
    return _mm_cvtsi32_si128(word);
}
inline __m128i and16(__m128i v, int mask) { return _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(mask))); }
inline __m128i and32(__m128i v, int mask) { return _mm_and_si128(v, _mm_set1_epi32(mask)); }

// ---- Integer path: codes -----------------------------------------------------

// Column pairs (lo, hi) of the pair form per width; the quad form uses the
// column orders (0, 4, 2, 6) and (1, 5, 3, 7).
template <int B>
constexpr int pair_column(int p, int which) {
    if constexpr (B == 3) {
        constexpr int lo[4] = {0, 1, 2, 3}, hi[4] = {5, 6, 7, 4};
        return which == 0 ? lo[p] : hi[p];
    } else {
        return which == 0 ? p : p + 4;
    }
}

// The block's codes in byte form: pair form v[4h + p] (rows 8h .. 8h + 7,
// pair p), quad form v[2q] and v[2q + 1] (rows 4q .. 4q + 3).
template <int B>
inline void int_block_codes(const uint8_t *block, __m128i v[8]) {
    if constexpr (B == 1) {
        // Byte r is row r, bit c column c. Lane r of D holds the row byte
        // and its high nibble, so bit p of each byte is (r, p) and (r, p + 4).
        const __m128i bytes = load128(block);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
        const __m128i d[2] = {_mm_unpacklo_epi8(bytes, high), _mm_unpackhi_epi8(bytes, high)};
        #pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            v[4 * h] = and16(d[h], 0x0101);
            v[4 * h + 1] = and16(_mm_srli_epi16(d[h], 1), 0x0101);
            v[4 * h + 2] = and16(_mm_srli_epi16(d[h], 2), 0x0101);
            v[4 * h + 3] = and16(_mm_srli_epi16(d[h], 3), 0x0101);
        }
    } else if constexpr (B == 2) {
        // Row words: byte 0 holds columns 0-3, byte 1 columns 4-7.
        #pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            const __m128i w = load128(block + 16 * h);
            v[4 * h] = and16(w, 0x0303);
            v[4 * h + 1] = and16(_mm_srli_epi16(w, 2), 0x0303);
            v[4 * h + 2] = and16(_mm_srli_epi16(w, 4), 0x0303);
            v[4 * h + 3] = and16(_mm_srli_epi16(w, 6), 0x0303);
        }
    } else if constexpr (B == 3) {
        // W: columns 0-4 at 3c, bit 15 = bit 2 of column 7. V: the byte
        // section with that bit moved to bit 8: columns 5, 6, 7 at 0, 3, 6.
        #pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            const __m128i w = load128(block + 16 * h);
            const __m128i v16 = _mm_or_si128(_mm_cvtepu8_epi16(load64(block + 32 + 8 * h)),
                                             and16(_mm_srli_epi16(w, 7), 0x0100));
            v[4 * h] = _mm_or_si128(and16(w, 0x0007), and16(_mm_slli_epi16(v16, 8), 0x0700));
            v[4 * h + 1] = _mm_or_si128(and16(_mm_srli_epi16(w, 3), 0x0007), and16(_mm_slli_epi16(v16, 5), 0x0700));
            v[4 * h + 2] = _mm_or_si128(and16(_mm_srli_epi16(w, 6), 0x0007), and16(_mm_slli_epi16(v16, 2), 0x0700));
            v[4 * h + 3] = _mm_or_si128(and16(_mm_srli_epi16(w, 9), 0x0007), and16(_mm_srli_epi16(w, 4), 0x0700));
        }
    } else {
        static_assert(B == 4, "integer path: widths 1-4");
        // Interleaving the bytes of the two sections gives each row the
        // bytes (c0|c1<<4, c4|c5<<4, c2|c3<<4, c6|c7<<4).
        const __m128i mask = _mm_set1_epi8(0x0F);
        #pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            const __m128i low = load128(block + 16 * h), high = load128(block + 32 + 16 * h);
            const __m128i quads[2] = {_mm_unpacklo_epi8(low, high), _mm_unpackhi_epi8(low, high)};
            #pragma GCC unroll 8
            for (int j = 0; j < 2; j++) {
                v[2 * (2 * h + j)] = _mm_and_si128(quads[j], mask);
                v[2 * (2 * h + j) + 1] = _mm_and_si128(_mm_srli_epi16(quads[j], 4), mask);
            }
        }
    }
}

// The activation codes of one group (8 bytes) in the column order of the
// byte form: pair form pat[p] = (a_lo, a_hi) in every 16-bit lane; quad
// form pat[0] = (a0, a4, a2, a6), pat[1] = (a1, a5, a3, a7) in every 32-bit lane.
template <int B>
inline void int_activation_patterns(const uint8_t *codes, __m128i pat[4]) {
    const __m128i a = load64(codes);
    if constexpr (B == 4) {
        pat[0] = _mm_shuffle_epi8(a, _mm_setr_epi8(0, 4, 2, 6, 0, 4, 2, 6, 0, 4, 2, 6, 0, 4, 2, 6));
        pat[1] = _mm_shuffle_epi8(a, _mm_setr_epi8(1, 5, 3, 7, 1, 5, 3, 7, 1, 5, 3, 7, 1, 5, 3, 7));
    } else {
        #pragma GCC unroll 8
        for (int p = 0; p < 4; p++) {
            const int16_t pair = static_cast<int16_t>(pair_column<B>(p, 0) | (pair_column<B>(p, 1) << 8));
            pat[p] = _mm_shuffle_epi8(a, _mm_set1_epi16(pair));
        }
    }
}

// Z_r = sum_c code(r,c) * a_c for the 16 rows: z[q] = rows 4q .. 4q + 3.
template <int B>
inline void int_products(const __m128i v[8], const __m128i pat[4], __m128i z[4]) {
    if constexpr (B == 4) {
        const __m128i ones = _mm_set1_epi16(1);
        #pragma GCC unroll 8
        for (int q = 0; q < 4; q++) {
            const __m128i pairs = _mm_add_epi16(_mm_maddubs_epi16(pat[0], v[2 * q]), _mm_maddubs_epi16(pat[1], v[2 * q + 1]));
            z[q] = _mm_madd_epi16(pairs, ones);
        }
    } else {
        #pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            __m128i sum = _mm_maddubs_epi16(pat[0], v[4 * h]);
            #pragma GCC unroll 8
            for (int p = 1; p < 4; p++) sum = _mm_add_epi16(sum, _mm_maddubs_epi16(pat[p], v[4 * h + p]));
            z[2 * h] = _mm_cvtepi16_epi32(sum);
            z[2 * h + 1] = _mm_cvtepi16_epi32(_mm_srli_si128(sum, 8));
        }
    }
}

// A block of the integer path ready for its groups: the byte form and the
// code sums C as floats.
template <int B, class L>
struct int_block_t {
    __m128i v[8];
    typename L::vec code_sums[L::vectors];

    void load(const uint8_t *block) {
        int_block_codes<B>(block, v);
        // C: the code bytes of a row's lanes added bytewise (at most 4 * 7
        // or 2 * 15 per byte), then their pairs with pmaddubsw by ones.
        const __m128i ones8 = _mm_set1_epi8(1);
        __m128i c[4];
        if constexpr (B == 4) {
            #pragma GCC unroll 8
            for (int q = 0; q < 4; q++) {
                const __m128i pairs = _mm_maddubs_epi16(ones8, _mm_add_epi8(v[2 * q], v[2 * q + 1]));
                c[q] = _mm_madd_epi16(pairs, _mm_set1_epi16(1));
            }
        } else {
            #pragma GCC unroll 8
            for (int h = 0; h < 2; h++) {
                const __m128i bytes = _mm_add_epi8(_mm_add_epi8(v[4 * h], v[4 * h + 1]), _mm_add_epi8(v[4 * h + 2], v[4 * h + 3]));
                const __m128i sums = _mm_maddubs_epi16(ones8, bytes);
                c[2 * h] = _mm_cvtepi16_epi32(sums);
                c[2 * h + 1] = _mm_cvtepi16_epi32(_mm_srli_si128(sums, 8));
            }
        }
        #pragma GCC unroll 8
        for (int j = 0; j < L::vectors; j++) code_sums[j] = L::rows_to_float(c, j);
    }

    // acc += (((Z * (B*s)) + (C * (m*B))) + A*S) for one group.
    void apply(const uint8_t *group_codes, float min, float scale, float sum, float intercept, float slope,
               typename L::vec acc[L::vectors]) const {
        __m128i pat[4], z[4];
        int_activation_patterns<B>(group_codes, pat);
        int_products<B>(v, pat, z);
        const typename L::vec fz = L::set1(slope * scale), fc = L::set1(min * slope), fa = L::set1(intercept * sum);
        #pragma GCC unroll 8
        for (int j = 0; j < L::vectors; j++) {
            const typename L::vec t = L::add(L::add(L::mul(L::rows_to_float(z, j), fz), L::mul(code_sums[j], fc)), fa);
            acc[j] = L::add(acc[j], t);
        }
    }
};

// ---- Float path: codes -------------------------------------------------------

// The codes of rows 4j .. 4j + 3 as int32: q[c] = column c.
template <int B>
inline void float_rows_codes(const uint8_t *block, int j, __m128i q[8]) {
    const __m128i w = load128(block + 16 * j);
    if constexpr (B == 5) {
        const __m128i v = _mm_cvtepu8_epi32(load32(block + 64 + 4 * j));
        #pragma GCC unroll 8
        for (int c = 0; c < 6; c++) q[c] = and32(_mm_srli_epi32(w, 5 * c), 31);
        q[6] = and32(v, 31);
        q[7] = _mm_or_si128(_mm_srli_epi32(w, 30), _mm_slli_epi32(_mm_srli_epi32(v, 5), 2));
    } else if constexpr (B == 6) {
        const __m128i v = _mm_cvtepu16_epi32(load64(block + 64 + 8 * j));
        #pragma GCC unroll 8
        for (int c = 0; c < 5; c++) q[c] = and32(_mm_srli_epi32(w, 6 * c), 63);
        q[5] = and32(v, 63);
        q[6] = and32(_mm_srli_epi32(v, 6), 63);
        q[7] = _mm_or_si128(_mm_srli_epi32(w, 30), _mm_slli_epi32(_mm_srli_epi32(v, 12), 2));
    } else if constexpr (B == 7) {
        const __m128i v = _mm_cvtepu16_epi32(load64(block + 64 + 8 * j));
        const __m128i u = _mm_cvtepu8_epi32(load32(block + 96 + 4 * j));
        #pragma GCC unroll 8
        for (int c = 0; c < 4; c++) q[c] = and32(_mm_srli_epi32(w, 7 * c), 127);
        q[4] = and32(v, 127);
        q[5] = and32(_mm_srli_epi32(v, 7), 127);
        q[6] = and32(u, 127);
        q[7] = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(w, 28), _mm_slli_epi32(_mm_srli_epi32(v, 14), 4)),
                            _mm_slli_epi32(_mm_srli_epi32(u, 7), 6));
    } else {
        static_assert(B == 8, "float path: widths 5-8");
        const __m128i high = load128(block + 64 + 16 * j);
        #pragma GCC unroll 8
        for (int c = 0; c < 3; c++) {
            q[c] = and32(_mm_srli_epi32(w, 8 * c), 255);
            q[c + 4] = and32(_mm_srli_epi32(high, 8 * c), 255);
        }
        q[3] = _mm_srli_epi32(w, 24);
        q[7] = _mm_srli_epi32(high, 24);
    }
}

// The codes of float vector v (rows v * L::lanes ..) as floats, by column.
template <int B, class L>
inline void float_vector_codes(const uint8_t *block, int v, typename L::vec codes[8]) {
    constexpr int parts = L::lanes / 4;
    __m128i q[parts][8];
    #pragma GCC unroll 8
    for (int part = 0; part < parts; part++) float_rows_codes<B>(block, v * parts + part, q[part]);
    #pragma GCC unroll 8
    for (int c = 0; c < 8; c++) {
        __m128i rows[4] = {q[0][c], q[parts - 1][c], q[0][c], q[0][c]};
        codes[c] = L::rows_to_float(rows, 0);
    }
}

// The broadcast inputs, slope and A*S of one group.
template <class L>
struct float_group_t {
    typename L::vec inputs[8];
    typename L::vec scale;
    typename L::vec offset;
    float_group_t(const float *x, float sum, float intercept, float slope) {
        #pragma GCC unroll 8
        for (int c = 0; c < 8; c++) inputs[c] = L::set1(x[c]);
        scale = L::set1(slope);
        offset = L::set1(intercept * sum);
    }
    // acc + ((dot * B) + A*S) for the rows of one float vector.
    typename L::vec term(const typename L::vec codes[8], typename L::vec acc) const {
        typename L::vec dot = L::mul(codes[0], inputs[0]);
        #pragma GCC unroll 8
        for (int c = 1; c < 8; c++) dot = L::add(dot, L::mul(codes[c], inputs[c]));
        return L::add(acc, L::add(L::mul(dot, scale), offset));
    }
};

// A block of the float path with its codes as floats, converted once for
// all input rows.
template <int B, class L>
struct float_block_t {
    typename L::vec codes[L::vectors][8];

    void load(const uint8_t *block) {
        #pragma GCC unroll 8
        for (int v = 0; v < L::vectors; v++) float_vector_codes<B, L>(block, v, codes[v]);
    }
    void apply(const float *x, float sum, float intercept, float slope, typename L::vec acc[L::vectors]) const {
        const float_group_t<L> group(x, sum, intercept, slope);
        #pragma GCC unroll 8
        for (int v = 0; v < L::vectors; v++) acc[v] = group.term(codes[v], acc[v]);
    }
};

// One row: a block's codes are taken out one float vector at a time beside
// the term, so they stay in registers.
template <int B, class L>
inline void float_block_term(const uint8_t *block, const float *x, float sum, float intercept, float slope,
                             typename L::vec acc[L::vectors]) {
    const float_group_t<L> group(x, sum, intercept, slope);
    #pragma GCC unroll 8
    for (int v = 0; v < L::vectors; v++) {
        typename L::vec codes[8];
        float_vector_codes<B, L>(block, v, codes);
        acc[v] = group.term(codes, acc[v]);
    }
}

// ---- Block tasks ---------------------------------------------------------------

template <class L>
inline void load_rows(const float *p, typename L::vec acc[L::vectors]) {
    #pragma GCC unroll 8
    for (int j = 0; j < L::vectors; j++) acc[j] = L::load(p + L::lanes * j);
}
template <class L>
inline void store_rows(float *p, const typename L::vec acc[L::vectors]) {
    #pragma GCC unroll 8
    for (int j = 0; j < L::vectors; j++) L::store(p + L::lanes * j, acc[j]);
}

// One row: block rows [h_begin, h_end), block columns [first_column,
// end_column) in ascending order (the group data indexed from first_column),
// the weights prefetched ahead.
template <int B, class L>
void matvec_block_rows(const block_task_args_t *args, int64_t h_begin, int64_t h_end) {
    for (int64_t h = h_begin; h < h_end; h++) {
        float *y = args->y + 16 * h;
        typename L::vec acc[L::vectors];
        load_rows<L>(y, acc);
        for (int64_t k = args->first_column; k < args->end_column; k++) {
            const int64_t entry = h * args->nbc + k, g = k - args->first_column;
            const float intercept = scale_word_value(args->metas[2 * entry]);
            const float slope = scale_word_value(args->metas[2 * entry + 1]);
            qmatmul_prefetch_ahead(args->blocks + entry * 16 * B, B);
            if constexpr (B <= 4) {
                int_block_t<B, L> block;
                block.load(args->blocks + entry * 16 * B);
                block.apply(args->codes + 8 * g, args->mins[g], args->scales[g], args->sums[g], intercept, slope, acc);
            } else {
                float_block_term<B, L>(args->blocks + entry * 16 * B, args->x + 8 * k, args->sums[g], intercept, slope,
                                       acc);
            }
        }
        store_rows<L>(y, acc);
    }
}

// One-row task, slice a: block rows [a * nbr / slices, (a + 1) * nbr / slices).
template <int B, class L>
void matvec_rows(void *opaque, size_t a) {
    const block_task_args_t *args = static_cast<const block_task_args_t *>(opaque);
    const uint64_t nbr = static_cast<uint64_t>(args->nbr), slices = static_cast<uint64_t>(args->slices);
    matvec_block_rows<B, L>(args, static_cast<int64_t>(a * nbr / slices), static_cast<int64_t>((a * nbr + nbr) / slices));
}

// The one-row task record of a one-row band (all its block columns), for
// the block kernels of path 0.
inline block_task_args_t row_task_args(const qmatmul_band_t *band, float *y) {
    block_task_args_t args = {};
    args.x = band->x;
    args.codes = band->codes;
    args.sums = band->sums;
    args.mins = band->mins;
    args.scales = band->scales;
    args.metas = band->metas;
    args.blocks = band->blocks;
    args.nbc = static_cast<int32_t>(band->nbc);
    args.y = y;
    args.first_column = 0;
    args.end_column = static_cast<int32_t>(band->nbc);
    return args;
}

// Block kernel: block row h, block columns [k_begin, k_end) of one band.
// Each block's codes are laid out once and applied to every row of the
// band in ascending order, straight on the band's tile (float[rows][16]).
template <int B, class L>
void band_block_row(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile) {
    const int64_t rows = band->rows;
    for (int64_t k = k_begin; k < k_end; k++) {
        const int64_t entry = h * band->nbc + k;
        const float intercept = scale_word_value(band->metas[2 * entry]);
        const float slope = scale_word_value(band->metas[2 * entry + 1]);
        if constexpr (B <= 4) {
            int_block_t<B, L> block;
            block.load(band->blocks + entry * 16 * B);
            for (int64_t i = 0; i < rows; i++) {
                const int64_t g = k * rows + i;
                typename L::vec acc[L::vectors];
                load_rows<L>(tile + 16 * i, acc);
                block.apply(band->codes + 8 * g, band->mins[g], band->scales[g], band->sums[g], intercept, slope, acc);
                store_rows<L>(tile + 16 * i, acc);
            }
        } else {
            float_block_t<B, L> block;
            block.load(band->blocks + entry * 16 * B);
            for (int64_t i = 0; i < rows; i++) {
                const int64_t g = k * rows + i;
                typename L::vec acc[L::vectors];
                load_rows<L>(tile + 16 * i, acc);
                block.apply(band->x + 8 * g, band->sums[g], intercept, slope, acc);
                store_rows<L>(tile + 16 * i, acc);
            }
        }
    }
}

// ---- Drivers -------------------------------------------------------------------

inline void quantize_groups(cpu_device_t *dev, const float *x, const quantized_groups_t &groups, int64_t count) {
    quantize_activations_args_t args = {x, groups.codes, groups.mins, groups.scales, groups.sums,
                                        static_cast<int32_t>(count), quantize_activations_slices(dev, count)};
    qmatmul_parallelize(dev, quantize_activations_task, &args, static_cast<size_t>(args.slices));
}

// The fields every task record of a region shares.
inline block_task_args_t region_task_args(const float *x, const uint16_t *metas, const uint8_t *blocks, int32_t nbc,
                                          int32_t nbr) {
    block_task_args_t args = {};
    args.x = x;
    args.metas = metas;
    args.blocks = blocks;
    args.nbc = nbc;
    args.nbr = nbr;
    return args;
}

// One row: the group data live on this stack, a bounded chunk of block
// columns at a time (each output still gets its terms in ascending block
// column); block rows are cut into at most thread_count slices.
template <int B, class L>
void matvec_driver(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, int32_t nbc,
                   int32_t nbr, float *y, pthreadpool_task_1d_t task) {
    const int64_t threads = dev->threadpool != nullptr ? dev->thread_count : 1;
    block_task_args_t args = region_task_args(x, metas, blocks, nbc, nbr);
    args.y = y;
    args.slices = static_cast<int32_t>(nbr < threads ? nbr : threads);
    if (args.slices < 1) return;
    // Integer path: codes, minimums, scales and sums; float path: sums.
    constexpr bool integer_path = B <= 4;
    constexpr int32_t chunk = integer_path ? QUANTIZED_GROUPS_CHUNK : QMATMUL_MATVEC_SUMS_CHUNK;
    alignas(16) uint8_t codes[integer_path ? 8 * chunk : 16];
    float mins[integer_path ? chunk : 1], scales[integer_path ? chunk : 1], sums[chunk];
    args.codes = codes;
    args.mins = mins;
    args.scales = scales;
    args.sums = sums;
    for (int32_t first = 0; first < nbc; first += chunk) {
        const int32_t columns = nbc - first < chunk ? nbc - first : chunk;
        const float *chunk_x = x + 8 * static_cast<int64_t>(first);
        if constexpr (integer_path) {
            quantize_groups(dev, chunk_x, {codes, mins, scales, sums}, columns);
        } else {
            L::group_sums(dev, chunk_x, sums, columns);
        }
        args.first_column = first;
        args.end_column = first + columns;
        qmatmul_parallelize(dev, task, &args, static_cast<size_t>(args.slices));
    }
}

}  // namespace

// Defines the level's sixteen members and their tasks from the templates
// above, with the float policy `lanes`.
#define SECTION_LEVEL_WIDTH(prefix, lanes, b)                                                                 \
    static void prefix##_matvec_b##b##_task(void *args, size_t a) { matvec_rows<b, lanes>(args, a); }         \
    void prefix##_row_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, float *y) {             \
        const block_task_args_t args = row_task_args(band, y);                                                 \
        matvec_block_rows<b, lanes>(&args, h_begin, h_end);                                                    \
    }                                                                                                          \
    void prefix##_band_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, int64_t k_begin,      \
                            int64_t k_end, float *tile) {                                                      \
        for (int64_t h = h_begin; h < h_end; h++)                                                              \
            band_block_row<b, lanes>(band, h, k_begin, k_end, tile + (h - h_begin) * band->rows * 16);         \
    }                                                                                                          \
    void prefix##_matvec_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, \
                              int32_t nbc, int32_t nbr, float *y) {                                            \
        matvec_driver<b, lanes>(dev, x, metas, blocks, nbc, nbr, y, prefix##_matvec_b##b##_task);              \
    }                                                                                                          \
    void prefix##_matmul_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, \
                              int32_t nbc, int32_t nbr, int32_t n, void *group_buffer, void *,                 \
                              float *tile_accumulator) {                                                       \
        qmatmul_matmul_by_band(dev, prefix##_band_b##b, (b) <= QMATMUL_INTEGER_WIDTHS, x, metas, blocks, nbc,  \
                               nbr, n, group_buffer, tile_accumulator);                                        \
    }
#define SECTION_LEVEL_MEMBERS(prefix, lanes) \
    SECTION_LEVEL_WIDTH(prefix, lanes, 1)    \
    SECTION_LEVEL_WIDTH(prefix, lanes, 2)    \
    SECTION_LEVEL_WIDTH(prefix, lanes, 3)    \
    SECTION_LEVEL_WIDTH(prefix, lanes, 4)    \
    SECTION_LEVEL_WIDTH(prefix, lanes, 5)    \
    SECTION_LEVEL_WIDTH(prefix, lanes, 6)    \
    SECTION_LEVEL_WIDTH(prefix, lanes, 7)    \
    SECTION_LEVEL_WIDTH(prefix, lanes, 8)
