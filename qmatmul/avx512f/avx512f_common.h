// What the AVX-512F kernels share: taking the 128 codes out of a block in
// this level's layout as sixteen-lane float vectors, the block term, the
// decoding of sixteen scale words at once and the group-sum pass. Included
// only by files of this level; everything is in an anonymous namespace so
// no other level's copy of a same-named helper can ever be linked in.
// Only AVX-512F instructions (no BW, VL or DQ forms).
//
// Layout (one field per row r in each part; lane r of a vector is row r):
//   1: P 16 x u8               column k = P bits k
//   2: P 16 x u16              column k = P bits 2k..2k+1
//   3: P 16 x u16, Q 16 x u8   columns 0-4 in P bits 3k..; 5, 6 in Q bits 0-2, 3-5;
//                              column 7 = Q bits 6-7 | P bit 15 << 2
//   4: P 16 x u32              column k = P bits 4k..4k+3 (the stored layout)
//   5: P 16 x u32, Q 16 x u8   columns 0-5 in P bits 5k..; 6 in Q bits 0-4;
//                              column 7 = P bits 30-31 | Q bits 5-7 << 2
//   6: P 16 x u32, Q 16 x u16  columns 0-4 in P bits 6k..; 5, 6 in Q bits 0-5, 6-11;
//                              column 7 = P bits 30-31 | Q bits 12-15 << 2
//   7: P 16 x u32, Q 16 x u16, S 16 x u8
//                              columns 0-3 in P bits 7k..; 4, 5 in Q bits 0-6, 7-13;
//                              6 in S bits 0-6; column 7 = P bits 28-31 |
//                              Q bits 14-15 << 4 | S bit 7 << 6
//   8: P 16 x u32, Q 16 x u32  columns 0-3 = bytes of P, 4-7 = bytes of Q
//
// Block term, for each row r (explicit fused multiply-adds only):
//   dot = c(r,0) * x0;  dot = fma(c(r,k), x_k, dot) for k = 1..7
//   t   = A * S (rounded), S = the group sum x0 + ... + x7 left to right
//   acc = acc + fma(dot, B, t)
#pragma once

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (_mm512_undefined_*), which its own flow analysis reports once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>
#include <string.h>

#include "qmatmul/qmatmul.h"

namespace {

inline __m512i avx512f_bytes(const uint8_t *part) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(part)));
}
inline __m512i avx512f_words(const uint8_t *part) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(part)));
}
inline __m512i avx512f_dwords(const uint8_t *part) { return _mm512_loadu_si512(part); }

// Field of `mask` bits at bit `shift` of every lane (logical shift).
template <int SHIFT, uint32_t MASK>
inline __m512i avx512f_field(__m512i lanes) {
    return _mm512_and_epi32(_mm512_srli_epi32(lanes, SHIFT), _mm512_set1_epi32(static_cast<int>(MASK)));
}

// A field of B bits (B <= 4) at bit SHIFT of the low four bits of every
// lane as floats, by a table lookup: the permute reads bits 0-3 of each
// lane as the index, and entry i of the table is float((i >> SHIFT) &
// (2^B - 1)), so bits around the field need no mask and the value is
// exactly what a conversion of the masked field gives. With SHIFT > 0 one
// shifted copy of the codes serves every column whose field lies in its
// low four bits (two 2-bit or four 1-bit columns).
template <int B, int SHIFT>
constexpr float avx512f_field_value(int index) {
    return static_cast<float>((index >> SHIFT) & ((1 << B) - 1));
}
template <int B, int SHIFT = 0>
inline __m512 avx512f_small_codes(__m512i lanes) {
    static_assert(B + SHIFT <= 4, "the field lies in the index bits");
    constexpr auto v = avx512f_field_value<B, SHIFT>;
    const __m512 table = _mm512_set_ps(v(15), v(14), v(13), v(12), v(11), v(10), v(9), v(8), v(7), v(6), v(5), v(4),
                                       v(3), v(2), v(1), v(0));
    return _mm512_permutexvar_ps(lanes, table);
}

// Column 7 of width 3 from an index whose bits 0-1 are its bits 0-1 and
// whose bit 3 is its bit 2 (bit 2 of the index is ignored).
constexpr float avx512f_split_field_value(int index) {
    return static_cast<float>((index & 3) | ((index >> 3) & 1) << 2);
}
inline __m512 avx512f_split_codes(__m512i lanes) {
    constexpr auto v = avx512f_split_field_value;
    const __m512 table = _mm512_set_ps(v(15), v(14), v(13), v(12), v(11), v(10), v(9), v(8), v(7), v(6), v(5), v(4),
                                       v(3), v(2), v(1), v(0));
    return _mm512_permutexvar_ps(lanes, table);
}

// Widths 1 to 4: every column through the table lookup, one shift for all
// the columns that fit in the four index bits.
template <int B>
inline void avx512f_narrow_block_codes(const uint8_t *block, __m512 codes[8]) {
    if constexpr (B == 1) {
        const __m512i p = avx512f_bytes(block), p4 = _mm512_srli_epi32(p, 4);
        codes[0] = avx512f_small_codes<1, 0>(p);
        codes[1] = avx512f_small_codes<1, 1>(p);
        codes[2] = avx512f_small_codes<1, 2>(p);
        codes[3] = avx512f_small_codes<1, 3>(p);
        codes[4] = avx512f_small_codes<1, 0>(p4);
        codes[5] = avx512f_small_codes<1, 1>(p4);
        codes[6] = avx512f_small_codes<1, 2>(p4);
        codes[7] = avx512f_small_codes<1, 3>(p4);
    } else if constexpr (B == 2) {
        const __m512i p = avx512f_words(block), p4 = _mm512_srli_epi32(p, 4), p8 = _mm512_srli_epi32(p, 8),
                      p12 = _mm512_srli_epi32(p, 12);
        codes[0] = avx512f_small_codes<2, 0>(p);
        codes[1] = avx512f_small_codes<2, 2>(p);
        codes[2] = avx512f_small_codes<2, 0>(p4);
        codes[3] = avx512f_small_codes<2, 2>(p4);
        codes[4] = avx512f_small_codes<2, 0>(p8);
        codes[5] = avx512f_small_codes<2, 2>(p8);
        codes[6] = avx512f_small_codes<2, 0>(p12);
        codes[7] = avx512f_small_codes<2, 2>(p12);
    } else if constexpr (B == 3) {
        const __m512i p = avx512f_words(block), q = avx512f_bytes(block + 32);
        const __m512i p12 = _mm512_srli_epi32(p, 12);
        codes[0] = avx512f_small_codes<3>(p);
        codes[1] = avx512f_small_codes<3>(_mm512_srli_epi32(p, 3));
        codes[2] = avx512f_small_codes<3>(_mm512_srli_epi32(p, 6));
        codes[3] = avx512f_small_codes<3>(_mm512_srli_epi32(p, 9));
        codes[4] = avx512f_small_codes<3>(p12);
        codes[5] = avx512f_small_codes<3>(q);
        codes[6] = avx512f_small_codes<3>(_mm512_srli_epi32(q, 3));
        // Q bits 6-7 at bits 0-1 (Q is a byte, so nothing above them) with
        // bit 3 taken from P >> 12, which is P bit 15.
        codes[7] = avx512f_split_codes(
            _mm512_ternarylogic_epi32(_mm512_set1_epi32(8), p12, _mm512_srli_epi32(q, 6), 0xCA));
    } else {
        static_assert(B == 4, "narrow widths 1 .. 4");
        const __m512i p = avx512f_dwords(block);
        codes[0] = avx512f_small_codes<4>(p);
        codes[1] = avx512f_small_codes<4>(_mm512_srli_epi32(p, 4));
        codes[2] = avx512f_small_codes<4>(_mm512_srli_epi32(p, 8));
        codes[3] = avx512f_small_codes<4>(_mm512_srli_epi32(p, 12));
        codes[4] = avx512f_small_codes<4>(_mm512_srli_epi32(p, 16));
        codes[5] = avx512f_small_codes<4>(_mm512_srli_epi32(p, 20));
        codes[6] = avx512f_small_codes<4>(_mm512_srli_epi32(p, 24));
        codes[7] = avx512f_small_codes<4>(_mm512_srli_epi32(p, 28));
    }
}

// Width 5: every column by a lookup in a table of the 32 codes held in two
// registers, which reads bits 0-4 of each lane as the index and ignores
// the bits above, so a column needs one shift and no mask or conversion.
// Entry i is float(i): exactly the conversion of the masked field.
inline void avx512f_five_bit_codes(const uint8_t *block, __m512i p, __m512 codes[8]) {
    const __m512 low = _mm512_set_ps(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512 high = _mm512_set_ps(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16);
    const __m512i q = avx512f_bytes(block + 64);
    codes[0] = _mm512_permutex2var_ps(low, p, high);
    codes[1] = _mm512_permutex2var_ps(low, _mm512_srli_epi32(p, 5), high);
    codes[2] = _mm512_permutex2var_ps(low, _mm512_srli_epi32(p, 10), high);
    codes[3] = _mm512_permutex2var_ps(low, _mm512_srli_epi32(p, 15), high);
    codes[4] = _mm512_permutex2var_ps(low, _mm512_srli_epi32(p, 20), high);
    codes[5] = _mm512_permutex2var_ps(low, _mm512_srli_epi32(p, 25), high);
    codes[6] = _mm512_permutex2var_ps(low, q, high);
    // Column 7: P bits 30-31 at bits 0-1 beside Q bits 5-7 at bits 2-4
    // (Q >> 3; its bits 0-1 are replaced by the select).
    const __m512i seven = _mm512_ternarylogic_epi32(_mm512_set1_epi32(3), _mm512_srli_epi32(p, 30),
                                                    _mm512_srli_epi32(q, 3), 0xCA);
    codes[7] = _mm512_permutex2var_ps(low, seven, high);
}

// Widths 6 to 8: shift, mask and convert.
template <int B>
inline void avx512f_wide_block_codes(const uint8_t *block, __m512i p, __m512 codes[8]) {
    __m512i column[8];
    if constexpr (B == 6) {
        const __m512i q = avx512f_words(block + 64);
        column[0] = avx512f_field<0, 63>(p);
        column[1] = avx512f_field<6, 63>(p);
        column[2] = avx512f_field<12, 63>(p);
        column[3] = avx512f_field<18, 63>(p);
        column[4] = avx512f_field<24, 63>(p);
        column[5] = avx512f_field<0, 63>(q);
        column[6] = avx512f_field<6, 63>(q);
        column[7] = _mm512_or_epi32(_mm512_srli_epi32(p, 30), _mm512_slli_epi32(_mm512_srli_epi32(q, 12), 2));
    } else if constexpr (B == 7) {
        const __m512i q = avx512f_words(block + 64), s = avx512f_bytes(block + 96);
        column[0] = avx512f_field<0, 127>(p);
        column[1] = avx512f_field<7, 127>(p);
        column[2] = avx512f_field<14, 127>(p);
        column[3] = avx512f_field<21, 127>(p);
        column[4] = avx512f_field<0, 127>(q);
        column[5] = avx512f_field<7, 127>(q);
        column[6] = avx512f_field<0, 127>(s);
        column[7] = _mm512_or_epi32(
            _mm512_or_epi32(_mm512_srli_epi32(p, 28), _mm512_slli_epi32(_mm512_srli_epi32(q, 14), 4)),
            _mm512_slli_epi32(_mm512_srli_epi32(s, 7), 6));
    } else {
        static_assert(B == 8, "wide widths 6 .. 8");
        const __m512i q = avx512f_dwords(block + 64);
        column[0] = avx512f_field<0, 255>(p);
        column[1] = avx512f_field<8, 255>(p);
        column[2] = avx512f_field<16, 255>(p);
        column[3] = _mm512_srli_epi32(p, 24);
        column[4] = avx512f_field<0, 255>(q);
        column[5] = avx512f_field<8, 255>(q);
        column[6] = avx512f_field<16, 255>(q);
        column[7] = _mm512_srli_epi32(q, 24);
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) codes[k] = _mm512_cvtepi32_ps(column[k]);
}

// The 16 x 8 codes of one block of width B as floats: codes[k] holds
// column k of rows 0..15. Widths 5 to 8 take the block's first 64 bytes as
// `p`, however the caller loaded them.
template <int B>
inline void avx512f_block_codes_with(const uint8_t *block, __m512i p, __m512 codes[8]) {
    if constexpr (B <= 4) {
        avx512f_narrow_block_codes<B>(block, codes);
    } else if constexpr (B == 5) {
        avx512f_five_bit_codes(block, p, codes);
    } else {
        avx512f_wide_block_codes<B>(block, p, codes);
    }
}
template <int B>
inline void avx512f_block_codes(const uint8_t *block, __m512 codes[8]) {
    avx512f_block_codes_with<B>(block, B <= 4 ? _mm512_setzero_si512() : avx512f_dwords(block), codes);
}

// One block's term added to the sixteen outputs of `acc`:
// acc + fma(dot, B, t), dot starting with a plain product.
inline __m512 avx512f_block_term(const __m512 codes[8], const float *x, __m512 slope, __m512 offset, __m512 acc) {
    __m512 dot = _mm512_mul_ps(codes[0], _mm512_set1_ps(x[0]));
    dot = _mm512_fmadd_ps(codes[1], _mm512_set1_ps(x[1]), dot);
    dot = _mm512_fmadd_ps(codes[2], _mm512_set1_ps(x[2]), dot);
    dot = _mm512_fmadd_ps(codes[3], _mm512_set1_ps(x[3]), dot);
    dot = _mm512_fmadd_ps(codes[4], _mm512_set1_ps(x[4]), dot);
    dot = _mm512_fmadd_ps(codes[5], _mm512_set1_ps(x[5]), dot);
    dot = _mm512_fmadd_ps(codes[6], _mm512_set1_ps(x[6]), dot);
    dot = _mm512_fmadd_ps(codes[7], _mm512_set1_ps(x[7]), dot);
    return _mm512_add_ps(acc, _mm512_fmadd_ps(dot, slope, offset));
}

// Decodes sixteen scale words held in the high 16 bits of each lane (the
// low 16 bits are ignored): float(m) * 2^(e - 35), negated when the sign
// bit is set. The mantissa field converts in place as m * 2^16 and the
// power of two 2^(e - 51) is a normal float built from the exponent field
// (moved to bits 23-27 and rebiased) with the word's sign as its own, so
// the product is exact and equals scale_word_value bit for bit (-0
// included: a zero mantissa times a negative power).
inline __m512 avx512f_high_scale_words(__m512i words) {
    const __m512 mantissa = _mm512_cvtepi32_ps(_mm512_and_epi32(words, _mm512_set1_epi32(0x03FF0000)));
    const __m512i exponent = _mm512_and_epi32(_mm512_srli_epi32(words, 3), _mm512_set1_epi32(31 << 23));
    const __m512i power = _mm512_add_epi32(exponent, _mm512_set1_epi32((127 - 51) << 23));
    // Bit 31 from the word, every other bit from the power (whose bit 31 is 0).
    const __m512i signed_power = _mm512_ternarylogic_epi32(_mm512_set1_epi32(INT32_MIN), words, power, 0xCA);
    return _mm512_mul_ps(mantissa, _mm512_castsi512_ps(signed_power));
}

// The scale words of `count` (1 .. 16) consecutive blocks: slopes[j] = B
// and offsets[j] = A * sums[j] (rounded) of block j. Lanes past `count`
// are neither read nor meaningful.
inline void avx512f_block_scales(const uint16_t *metas, const float *sums, int count, float slopes[16],
                                 float offsets[16]) {
    const __mmask16 live = static_cast<__mmask16>((1u << count) - 1);
    const __m512i pairs = _mm512_maskz_loadu_epi32(live, metas);
    const __m512 intercepts = avx512f_high_scale_words(_mm512_slli_epi32(pairs, 16));
    const __m512 scale = avx512f_high_scale_words(pairs);
    _mm512_storeu_ps(slopes, scale);
    _mm512_storeu_ps(offsets, _mm512_mul_ps(intercepts, _mm512_maskz_loadu_ps(live, sums)));
}

// Item a: the groups [a * count / slices, (a + 1) * count / slices). Sixteen
// groups at a time: lane j of vector k gathers column k of group j, and the
// eight vectors are added in column order, so every lane keeps the
// left-to-right order; the last groups the same way under a lane mask.
void group_sums_task(void *opaque, size_t a) {
    const group_sums_args_t *args = static_cast<const group_sums_args_t *>(opaque);
    int64_t begin, end;
    threadpool_slice(args->count, args->slices, static_cast<int64_t>(a), &begin, &end);
    const __m512i offsets = _mm512_mullo_epi32(
        _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi32(8));
    for (int64_t g = begin; g < end; g += 16) {
        const float *x = args->x + 8 * g;
        const int64_t left = end - g;
        const __mmask16 live = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
        __m512 sum = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, offsets, x, 4);
#pragma GCC unroll 7
        for (int k = 1; k < 8; k++) {
            sum = _mm512_add_ps(sum, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, offsets, x + k, 4));
        }
        _mm512_mask_storeu_ps(args->sums + g, live, sum);
    }
}

// Runs the group sums of `count` groups of x into sums.
inline void avx512f_group_sums(cpu_device_t *dev, const float *x, float *sums, int64_t count) {
    group_sums_args_t args = {x, sums, static_cast<int32_t>(count), qmatmul_cheap_slices(dev, count)};
    qmatmul_parallelize(dev, group_sums_task, &args, static_cast<size_t>(args.slices));
}

}  // namespace
