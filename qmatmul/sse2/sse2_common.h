// What the SSE2 kernels share: taking the 128 codes out of a block in the
// SSE2 layout, the float-path block term and the group-sum pass. Included
// only by files of this level; every helper is static so no other level's
// copy can ever be linked in its place.
//
// SSE2 layout. A block of width b is a sequence of bit planes; a plane of
// width w (1, 2, 4 or 8) takes 16 * w bytes, row r is the w-byte
// little-endian word at plane offset w * r, column c sits at its bits
// [w*c, w*c + w). Planes (offset, width, code bits):
//   1: (0, 1, 0)          2: (0, 2, 0-1)        4: (0, 4, 0-3)    8: (0, 8, 0-7)
//   3: (0, 2, 0-1) (32, 1, 2)
//   5: (0, 4, 0-3) (64, 1, 4)
//   6: (0, 4, 0-3) (64, 2, 4-5)
//   7: (0, 4, 0-3) (64, 2, 4-5) (96, 1, 6)
// Widths 1, 2, 4 and 8 are a single plane, which is the stored layout.
//
// Float-path block term, no fused multiply-add anywhere, for each row r:
//   dot = c(r,0)*x0, then dot = dot + c(r,k)*x_k for k = 1..7
//   t = (dot * slope) + (intercept * G), G = x0 + x1 + ... + x7 left to right
//   out_r = out_r + t
// The loops over the 8 columns and 4 row groups of a block are unrolled so
// that every shift count is an immediate and the codes stay in registers.
#pragma once

#include <emmintrin.h>
#include <string.h>

#include "qmatmul/qmatmul.h"

namespace {

// Rows 4q .. 4q + 3 of a plane of width W, zero-extended to 32-bit lanes.
template <int W>
inline __m128i sse2_plane_rows(const uint8_t *plane, int q) {
    if constexpr (W == 4) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + 16 * q));
    } else if constexpr (W == 2) {
        const __m128i words = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(plane + 8 * q));
        return _mm_unpacklo_epi16(words, _mm_setzero_si128());
    } else {
        static_assert(W == 1, "planes of 1, 2 or 4 bits");
        int32_t bytes;
        memcpy(&bytes, plane + 4 * q, 4);
        const __m128i zero = _mm_setzero_si128();
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
    }
}

// Field of column c (W bits at W*c) of 32-bit lanes.
template <int W>
inline __m128i sse2_field(__m128i lanes, int c) {
    return _mm_and_si128(_mm_srl_epi32(lanes, _mm_cvtsi32_si128(W * c)), _mm_set1_epi32((1 << W) - 1));
}

// The codes of rows 4q .. 4q + 3 of a block of width B as floats:
// column[c] holds column c of the four rows.
template <int B>
inline void sse2_block_rows(const uint8_t *block, int q, __m128 column[8]) {
    if constexpr (B == 8) {
        // Each row's 8 codes are one 64-bit word: its low halves give
        // columns 0-3, its high halves columns 4-7.
        const __m128 r01 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 32 * q)));
        const __m128 r23 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 32 * q + 16)));
        const __m128i low = _mm_castps_si128(_mm_shuffle_ps(r01, r23, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i high = _mm_castps_si128(_mm_shuffle_ps(r01, r23, _MM_SHUFFLE(3, 1, 3, 1)));
        #pragma GCC unroll 8
        for (int c = 0; c < 4; c++) {
            column[c] = _mm_cvtepi32_ps(sse2_field<8>(low, c));
            column[c + 4] = _mm_cvtepi32_ps(sse2_field<8>(high, c));
        }
    } else if constexpr (B == 1 || B == 2 || B == 4) {
        const __m128i rows = sse2_plane_rows<B>(block, q);
        #pragma GCC unroll 8
        for (int c = 0; c < 8; c++) column[c] = _mm_cvtepi32_ps(sse2_field<B>(rows, c));
    } else {
        // Low plane, then the planes of the high bits.
        constexpr int low_width = B == 3 ? 2 : 4;
        constexpr int low_bytes = 16 * low_width;
        const __m128i low = sse2_plane_rows<low_width>(block, q);
        __m128i mid = _mm_setzero_si128(), top = _mm_setzero_si128();
        if constexpr (B == 3 || B == 5) mid = sse2_plane_rows<1>(block + low_bytes, q);
        if constexpr (B == 6 || B == 7) mid = sse2_plane_rows<2>(block + low_bytes, q);
        if constexpr (B == 7) top = sse2_plane_rows<1>(block + 96, q);
        #pragma GCC unroll 8
        for (int c = 0; c < 8; c++) {
            __m128i code = sse2_field<low_width>(low, c);
            if constexpr (B == 3 || B == 5) {
                code = _mm_or_si128(code, _mm_slli_epi32(sse2_field<1>(mid, c), low_width));
            } else {
                code = _mm_or_si128(code, _mm_slli_epi32(sse2_field<2>(mid, c), 4));
            }
            if constexpr (B == 7) code = _mm_or_si128(code, _mm_slli_epi32(sse2_field<1>(top, c), 6));
            column[c] = _mm_cvtepi32_ps(code);
        }
    }
}

// The 128 codes of a block as floats: codes[q][c] holds column c of rows
// 4q .. 4q + 3 (taken out once when a block serves several input rows).
template <int B>
inline void sse2_block_codes(const uint8_t *block, __m128 codes[4][8]) {
    #pragma GCC unroll 8
    for (int q = 0; q < 4; q++) sse2_block_rows<B>(block, q, codes[q]);
}

// Adds one block's term to the running outputs `acc` of four rows, from
// their codes by column.
inline __m128 sse2_rows_term(const __m128 column[8], const __m128 inputs[8], __m128 scale, __m128 offset, __m128 acc) {
    __m128 dot = _mm_mul_ps(column[0], inputs[0]);
    #pragma GCC unroll 8
    for (int c = 1; c < 8; c++) dot = _mm_add_ps(dot, _mm_mul_ps(column[c], inputs[c]));
    return _mm_add_ps(acc, _mm_add_ps(_mm_mul_ps(dot, scale), offset));
}

// The broadcast inputs, slope and intercept * G of one block term.
struct sse2_term_inputs_t {
    __m128 inputs[8];
    __m128 scale;
    __m128 offset;
};
inline sse2_term_inputs_t sse2_term_inputs(const float *x, float group_sum, float intercept, float slope) {
    sse2_term_inputs_t t;
#pragma GCC unroll 8
    for (int c = 0; c < 8; c++) t.inputs[c] = _mm_set1_ps(x[c]);
    t.scale = _mm_set1_ps(slope);
    t.offset = _mm_set1_ps(intercept * group_sum);
    return t;
}

// Adds one block's term to the 16 running outputs acc[0..3] (rows
// 4q..4q+3), taking the codes out of the block four rows at a time.
template <int B>
inline void sse2_block_term(const uint8_t *block, const float *x, float group_sum, float intercept, float slope,
                            __m128 acc[4]) {
    const sse2_term_inputs_t t = sse2_term_inputs(x, group_sum, intercept, slope);
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++) {
        __m128 column[8];
        sse2_block_rows<B>(block, q, column);
        acc[q] = sse2_rows_term(column, t.inputs, t.scale, t.offset, acc[q]);
    }
}

// The same from codes already taken out (sse2_block_codes), for a block
// that serves several input rows.
inline void sse2_block_term_codes(const __m128 codes[4][8], const float *x, float group_sum, float intercept,
                                  float slope, __m128 acc[4]) {
    const sse2_term_inputs_t t = sse2_term_inputs(x, group_sum, intercept, slope);
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++) acc[q] = sse2_rows_term(codes[q], t.inputs, t.scale, t.offset, acc[q]);
}

// Item a: the groups [a * count / slices, (a + 1) * count / slices), four at
// a time by transposing a 4 x 8 tile (each lane keeps the left-to-right
// order), the last one to three one by one.
void group_sums_task(void *opaque, size_t a) {
    const group_sums_args_t *args = static_cast<const group_sums_args_t *>(opaque);
    const uint64_t count = static_cast<uint64_t>(args->count), slices = static_cast<uint64_t>(args->slices);
    const int64_t begin = static_cast<int64_t>(a * count / slices);
    const int64_t end = static_cast<int64_t>((a * count + count) / slices);
    int64_t g = begin;
    for (; g + 4 <= end; g += 4) {
        const float *x = args->x + 8 * g;
        __m128 r0 = _mm_loadu_ps(x), r1 = _mm_loadu_ps(x + 8), r2 = _mm_loadu_ps(x + 16), r3 = _mm_loadu_ps(x + 24);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        __m128 s = _mm_add_ps(_mm_add_ps(_mm_add_ps(r0, r1), r2), r3);
        r0 = _mm_loadu_ps(x + 4), r1 = _mm_loadu_ps(x + 12), r2 = _mm_loadu_ps(x + 20), r3 = _mm_loadu_ps(x + 28);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        s = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(s, r0), r1), r2), r3);
        _mm_storeu_ps(args->sums + g, s);
    }
    for (; g < end; g++) {
        const float *x = args->x + 8 * g;
        float s = x[0];
        #pragma GCC unroll 8
        for (int c = 1; c < 8; c++) s = s + x[c];
        args->sums[g] = s;
    }
}

// Runs the group sums of `count` groups of x into sums.
inline void sse2_group_sums(cpu_device_t *dev, const float *x, float *sums, int64_t count) {
    group_sums_args_t args = {x, sums, static_cast<int32_t>(count), qmatmul_cheap_slices(dev, count)};
    qmatmul_parallelize(dev, group_sums_task, &args, static_cast<size_t>(args.slices));
}

}  // namespace
