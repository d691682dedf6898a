// AVX2 members of the kernel table (isa_block 1): the scheme of the SSE4.1
// level (sectioned layout, activation quantiser, group sums, drivers and
// block-column order, qmatmul/sse41/sse41_kernels.h) on 256-bit vectors,
// with fused multiply-adds in each path's final combination.
//
// Integer path (widths 1-4): all 16 rows of a block in one vector of 16-bit
// lanes, four vectors of code pairs (two columns per lane, one per byte).
// Per block and group (activation codes a_c, minimum m, scale s, exact sum S):
//   Z_r = sum_c q(r,c) * a_c by byte products of the pairs with the
//   activation codes, C_r = sum_c q(r,c) (exact 16-bit integers, <= 30600)
//   F_r = fma(float(C_r), m*B, float(Z_r) * (B*s))
//   acc_r = acc_r + (F_r + A*S)
// Float path (widths 5-8): each column as two vectors of eight floats
// (rows 0-7, 8-15). Per block and group x_0..x_7 with sum S:
//   dot_r = q(r,0)*x_0, then dot_r = fma(q(r,c), x_c, dot_r), c = 1..7
//   acc_r = acc_r + fma(dot_r, B, A*S)
// The one-row tasks decode the scale words and form the block factors
// (B*s, m*B, A*S or B, A*S) eight blocks at a time, each still one float32
// product. Blocks are read with unaligned loads. The several-row block
// kernel applies each block, its codes taken out once, to every row of a
// band straight on the band's tile.
#include <immintrin.h>
#include <math.h>

#include "qmatmul/avx/avx_group_sums.h"
#include "qmatmul/sse41/sse41_kernels.h"

namespace {

inline __m256i load256(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline __m256i field16(__m256i lanes, int shift, int mask) {
    return _mm256_and_si256(_mm256_srli_epi16(lanes, shift), _mm256_set1_epi16(static_cast<int16_t>(mask)));
}
inline __m256i field32(__m256i lanes, int shift, int mask) {
    return _mm256_and_si256(_mm256_srli_epi32(lanes, shift), _mm256_set1_epi32(mask));
}
// Rows 0-7 (lo) or 8-15 (hi) of sixteen 32-bit integers, as floats.
inline __m256 low_rows(__m256i z16) { return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(z16))); }
inline __m256 high_rows(__m256i z16) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(z16, 1)));
}

// ---- Integer path ----------------------------------------------------------------

// Columns (lo, hi) of pair p: the pair vectors hold code (r, lo) in the low
// byte and code (r, hi) in the high byte of 16-bit lane r, as the bits of
// each width's layout fall out most cheaply.
template <int B>
constexpr int avx2_pair_column(int p, int which) {
    if constexpr (B == 3) {
        constexpr int lo[4] = {0, 1, 2, 3}, hi[4] = {5, 6, 4, 7};
        return which == 0 ? lo[p] : hi[p];
    } else if constexpr (B == 4) {
        constexpr int lo[4] = {0, 1, 4, 5}, hi[4] = {2, 3, 6, 7};
        return which == 0 ? lo[p] : hi[p];
    } else {
        return which == 0 ? p : p + 4;
    }
}

// A block of width 1-4: its four pair vectors (lane r = row r) and the code
// sums C as floats.
struct avx2_int_codes_t {
    __m256i pairs[4];
    __m256 sum_low, sum_high;
};

// The four pair vectors of a block of width 1-4.
template <int B>
inline void avx2_int_pairs(const uint8_t *block, __m256i pairs[4]) {
    if constexpr (B == 1) {
        // Lane r: the row byte, and its high nibble again at bits 8-11, so
        // bit c and bit c + 8 are columns c and c + 4.
        const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)));
        const __m256i d = _mm256_or_si256(p, _mm256_slli_epi16(p, 4));
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) pairs[c] = field16(d, c, 0x0101);
    } else if constexpr (B == 2) {
        // Byte 0 of a row word holds columns 0-3, byte 1 columns 4-7.
        const __m256i w = load256(block);
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) pairs[c] = field16(w, 2 * c, 0x0303);
    } else if constexpr (B == 3) {
        // W: columns 0-4 at 3c, bit 15 = bit 2 of column 7. V: the byte
        // section with that bit moved to bit 8: columns 5, 6, 7 at 0, 3, 6.
        // Y: W's low byte beside V's, so columns 0 and 5 (and, three bits
        // up, 1 and 6) are one pair each under a single mask.
        const __m256i w = load256(block);
        const __m256i v = _mm256_or_si256(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 32))),
                                          _mm256_and_si256(_mm256_srli_epi16(w, 7), _mm256_set1_epi16(0x0100)));
        const __m256i y = _mm256_or_si256(_mm256_and_si256(w, _mm256_set1_epi16(0x00FF)), _mm256_slli_epi16(v, 8));
        pairs[0] = field16(y, 0, 0x0707);
        pairs[1] = field16(y, 3, 0x0707);
        pairs[2] = _mm256_or_si256(field16(w, 6, 7), field16(w, 4, 0x0700));
        pairs[3] = _mm256_or_si256(field16(w, 9, 7), _mm256_and_si256(_mm256_slli_epi16(v, 2), _mm256_set1_epi16(0x0700)));
    } else {
        static_assert(B == 4, "integer path: widths 1-4");
        // Row words: nibbles (c0, c1, c2, c3) and (c4, c5, c6, c7).
        __m256i low = load256(block), high = load256(block + 32);
        // Keeps each half in a register: otherwise the compiler may read it
        // twice (once into the mask), and from memory the doubled reads of
        // a 4-bit row product cost 2-4 %.
        __asm__("" : "+x"(low), "+x"(high));
        pairs[0] = field16(low, 0, 0x0F0F);
        pairs[1] = field16(low, 4, 0x0F0F);
        pairs[2] = field16(high, 0, 0x0F0F);
        pairs[3] = field16(high, 4, 0x0F0F);
    }
}

// C of every row in 16-bit lanes: the four pair vectors added bytewise (at
// most 4 * 15 per byte), then each lane's two bytes added by a byte product
// with ones.
inline __m256i avx2_int_code_sums(const __m256i pairs[4]) {
    const __m256i bytes = _mm256_add_epi8(_mm256_add_epi8(pairs[0], pairs[1]), _mm256_add_epi8(pairs[2], pairs[3]));
    return _mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1));
}

// The activation codes of one group laid out for the byte products with
// pair p: code (lo) in the low byte of every 16-bit lane, code (hi) in the high.
template <int B>
inline void avx2_int_patterns(const uint8_t *codes, __m256i pattern[4]) {
    int64_t word;
    memcpy(&word, codes, 8);
    const __m256i a = _mm256_set1_epi64x(word);
#pragma GCC unroll 4
    for (int p = 0; p < 4; p++) {
        const int16_t pair = static_cast<int16_t>(avx2_pair_column<B>(p, 0) | (avx2_pair_column<B>(p, 1) << 8));
        pattern[p] = _mm256_shuffle_epi8(a, _mm256_set1_epi16(pair));
    }
}

// Z of every row in 16-bit lanes: byte products of the activation codes
// (unsigned) and the code pairs, adjacent products added. A pair is at most
// 2 * 255 * 15 = 7650 and a row at most 30600, so nothing saturates and Z
// is exact.
inline __m256i avx2_int_products(const __m256i pattern[4], const __m256i pairs[4]) {
    const __m256i z01 = _mm256_add_epi16(_mm256_maddubs_epi16(pattern[0], pairs[0]), _mm256_maddubs_epi16(pattern[1], pairs[1]));
    const __m256i z23 = _mm256_add_epi16(_mm256_maddubs_epi16(pattern[2], pairs[2]), _mm256_maddubs_epi16(pattern[3], pairs[3]));
    return _mm256_add_epi16(z01, z23);
}

template <int B>
inline void avx2_int_codes(const uint8_t *block, avx2_int_codes_t *q) {
    avx2_int_pairs<B>(block, q->pairs);
    const __m256i sum = avx2_int_code_sums(q->pairs);
    q->sum_low = low_rows(sum);
    q->sum_high = high_rows(sum);
}

// One block and one input group into the two accumulators (rows 0-7 and
// 8-15). fz = B*s, fc = m*B and fa = A*S come broadcast.
template <int B>
inline void avx2_int_block_accumulate(const avx2_int_codes_t &q, const uint8_t *codes, __m256 fz, __m256 fc, __m256 fa,
                                      __m256 *acc_low, __m256 *acc_high) {
    __m256i pattern[4];
    avx2_int_patterns<B>(codes, pattern);
    const __m256i z = avx2_int_products(pattern, q.pairs);
    const __m256 f_low = _mm256_fmadd_ps(q.sum_low, fc, _mm256_mul_ps(low_rows(z), fz));
    const __m256 f_high = _mm256_fmadd_ps(q.sum_high, fc, _mm256_mul_ps(high_rows(z), fz));
    *acc_low = _mm256_add_ps(*acc_low, _mm256_add_ps(f_low, fa));
    *acc_high = _mm256_add_ps(*acc_high, _mm256_add_ps(f_high, fa));
}

// 2^23 + v as a float for each 16-bit v of `lanes` at even (lo) or odd (hi)
// 16-bit positions of each 128-bit half: v becomes the low mantissa bits
// under the exponent of 2^23, so one interleave both widens and converts.
// Subtracting 2^23 again gives float(v) exactly (v < 2^16).
inline __m256 biased_low(__m256i lanes, __m256i exponent) {
    return _mm256_castsi256_ps(_mm256_unpacklo_epi16(lanes, exponent));
}
inline __m256 biased_high(__m256i lanes, __m256i exponent) {
    return _mm256_castsi256_ps(_mm256_unpackhi_epi16(lanes, exponent));
}
constexpr float AVX2_BIAS = 8388608.0f;  // 2^23
constexpr int16_t AVX2_BIAS_HIGH = 0x4B00;  // high 16 bits of 2^23

// The one-row form of the same arithmetic, lane for lane, with the rows
// of a block row held as rows 0-3 and 8-11 (the "inner" accumulator) and
// rows 4-7 and 12-15 (the "outer" one): Z and C (both non-negative, below
// 2^15) widen to 32-bit lanes inside each 128-bit half, with no lane
// crossing, and become floats by the 2^23 bias (biased_low above), a
// subtraction that runs beside the multiplies rather than on their ports.
// `pattern` is the group's avx2_int_patterns, shared by every block of its
// column.
//
// Folded: Z keeps its bias and fz_bias = -2^23 * fz comes beside fz, so
// fma(2^23 + Z, fz, fz_bias) = (2^23 + Z) * fz - 2^23 * fz rounded once,
// which is float(Z) * fz rounded once, the same value, one subtraction
// fewer. Only the sign of a zero can differ (+0 where the product is -0),
// and that reaches an output only through an accumulator that is -0
// before the block; the caller takes this form only for finite fz below
// 2^100 (so -2^23 * fz is exact) and accumulators that are not -0 (a sum
// in round-to-nearest is -0 only if both terms are, so they never become
// -0).
template <int B, bool Folded>
inline void avx2_int_row_block(const uint8_t *block, const __m256i pattern[4], __m256 fz, __m256 fz_bias, __m256 fc,
                               __m256 fa, __m256 *acc_inner, __m256 *acc_outer) {
    __m256i pairs[4];
    avx2_int_pairs<B>(block, pairs);
    const __m256i z = avx2_int_products(pattern, pairs), sums = avx2_int_code_sums(pairs);
    const __m256i exponent = _mm256_set1_epi16(AVX2_BIAS_HIGH);
    const __m256 bias = _mm256_set1_ps(AVX2_BIAS);
    __m256 p_inner, p_outer;
    if constexpr (Folded) {
        p_inner = _mm256_fmadd_ps(biased_low(z, exponent), fz, fz_bias);
        p_outer = _mm256_fmadd_ps(biased_high(z, exponent), fz, fz_bias);
    } else {
        p_inner = _mm256_mul_ps(_mm256_sub_ps(biased_low(z, exponent), bias), fz);
        p_outer = _mm256_mul_ps(_mm256_sub_ps(biased_high(z, exponent), bias), fz);
    }
    const __m256 c_inner = _mm256_sub_ps(biased_low(sums, exponent), bias);
    const __m256 c_outer = _mm256_sub_ps(biased_high(sums, exponent), bias);
    const __m256 f_inner = _mm256_fmadd_ps(c_inner, fc, p_inner);
    const __m256 f_outer = _mm256_fmadd_ps(c_outer, fc, p_outer);
    *acc_inner = _mm256_add_ps(*acc_inner, _mm256_add_ps(f_inner, fa));
    *acc_outer = _mm256_add_ps(*acc_outer, _mm256_add_ps(f_outer, fa));
}

// ---- Float path ------------------------------------------------------------------

struct avx2_float_codes_t {
    __m256 low[8], high[8];  // column c of rows 0-7 and of rows 8-15
};

// Column c of rows 8h .. 8h + 7 as int32 lanes.
template <int B>
inline void avx2_float_half(const uint8_t *block, int h, __m256i q[8]) {
    const __m256i w = load256(block + 32 * h);
    if constexpr (B == 5) {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 64 + 8 * h)));
#pragma GCC unroll 8
        for (int c = 0; c < 6; c++) q[c] = field32(w, 5 * c, 31);
        q[6] = field32(v, 0, 31);
        q[7] = _mm256_or_si256(_mm256_srli_epi32(w, 30), _mm256_slli_epi32(_mm256_srli_epi32(v, 5), 2));
    } else if constexpr (B == 6) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 64 + 16 * h)));
#pragma GCC unroll 8
        for (int c = 0; c < 5; c++) q[c] = field32(w, 6 * c, 63);
        q[5] = field32(v, 0, 63);
        q[6] = field32(v, 6, 63);
        q[7] = _mm256_or_si256(_mm256_srli_epi32(w, 30), _mm256_slli_epi32(_mm256_srli_epi32(v, 12), 2));
    } else if constexpr (B == 7) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 64 + 16 * h)));
        const __m256i u = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 96 + 8 * h)));
#pragma GCC unroll 8
        for (int c = 0; c < 4; c++) q[c] = field32(w, 7 * c, 127);
        q[4] = field32(v, 0, 127);
        q[5] = field32(v, 7, 127);
        q[6] = field32(u, 0, 127);
        q[7] = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(w, 28), _mm256_slli_epi32(_mm256_srli_epi32(v, 14), 4)),
                               _mm256_slli_epi32(_mm256_srli_epi32(u, 7), 6));
    } else {
        static_assert(B == 8, "float path: widths 5-8");
        const __m256i high = load256(block + 64 + 32 * h);
#pragma GCC unroll 8
        for (int c = 0; c < 3; c++) {
            q[c] = field32(w, 8 * c, 255);
            q[c + 4] = field32(high, 8 * c, 255);
        }
        q[3] = _mm256_srli_epi32(w, 24);
        q[7] = _mm256_srli_epi32(high, 24);
    }
}

template <int B>
inline void avx2_float_codes(const uint8_t *block, avx2_float_codes_t *q) {
    __m256i low[8], high[8];
    avx2_float_half<B>(block, 0, low);
    avx2_float_half<B>(block, 1, high);
#pragma GCC unroll 8
    for (int c = 0; c < 8; c++) {
        q->low[c] = _mm256_cvtepi32_ps(low[c]);
        q->high[c] = _mm256_cvtepi32_ps(high[c]);
    }
}

inline __m256 avx2_dot(const __m256 codes[8], const __m256 inputs[8]) {
    __m256 dot = _mm256_mul_ps(codes[0], inputs[0]);
#pragma GCC unroll 7
    for (int c = 1; c < 8; c++) dot = _mm256_fmadd_ps(codes[c], inputs[c], dot);
    return dot;
}

// One block and one input group x[0..7] into the two accumulators; scale
// is B and offset A*S, broadcast.
inline void avx2_float_block_accumulate(const avx2_float_codes_t &q, const float *x, __m256 scale, __m256 offset,
                                        __m256 *acc_low, __m256 *acc_high) {
    __m256 inputs[8];
#pragma GCC unroll 8
    for (int c = 0; c < 8; c++) inputs[c] = _mm256_set1_ps(x[c]);
    *acc_low = _mm256_add_ps(*acc_low, _mm256_fmadd_ps(avx2_dot(q.low, inputs), scale, offset));
    *acc_high = _mm256_add_ps(*acc_high, _mm256_fmadd_ps(avx2_dot(q.high, inputs), scale, offset));
}

// One row: the dot products of rows 8h .. 8h + 7 with x[0..7], the half's
// codes taken out and converted beside the products so that they stay in
// registers (the same operations as avx2_dot on avx2_float_codes).
template <int B>
inline __m256 avx2_float_half_dot(const uint8_t *block, int h, const float *x) {
    __m256i q[8];
    avx2_float_half<B>(block, h, q);
    __m256 dot = _mm256_mul_ps(_mm256_cvtepi32_ps(q[0]), _mm256_broadcast_ss(x));
#pragma GCC unroll 7
    for (int c = 1; c < 8; c++) dot = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q[c]), _mm256_broadcast_ss(x + c), dot);
    return dot;
}

// ---- Tasks ------------------------------------------------------------------------

// The per-block factors of up to eight consecutive blocks of one block row:
// integer path fz = B*s, fc = m*B, fa = A*S and fz_bias = -2^23 * fz (for
// avx2_int_row_block's folded form, which `folds` allows: every fz finite
// and below 2^100 in magnitude); float path B in fz, fa = A*S.
struct avx2_block_factors_t {
    alignas(32) float fz[8];
    alignas(32) float fc[8];
    alignas(32) float fa[8];
    alignas(32) float fz_bias[8];
    bool folds;
};
constexpr float AVX2_FOLD_LIMIT = 0x1p100f;

// The two scale words of eight blocks (intercept in the low and slope in the
// high 16 bits of each 32-bit lane) decoded as scale_word_value does:
// float(m) * 2^(e - 35), exact. The power of two is built from its exponent
// field (e + 92, always normal) with the word's sign bit, so the product
// carries the sign exactly as scale_word_value's bit flip does (a zero
// mantissa gives -0 for a set sign bit in both). The slope's mantissa is
// converted where it lies, 2^16 too large, and its power of two is 2^16
// smaller to match: both products are exact.
inline void avx2_scale_values(__m256i words, __m256 *intercept, __m256 *slope) {
    const __m256i sign_and_exponent = _mm256_set1_epi32(static_cast<int32_t>(0x8F800000u));
    // Shifted right by 3 with the sign copied in, a word's sign lands on bit
    // 31 (and 28-30, cleared) and its exponent on bits 23-27.
    const __m256i intercept_power = _mm256_add_epi32(
        _mm256_and_si256(_mm256_srai_epi32(_mm256_slli_epi32(words, 16), 3), sign_and_exponent),
        _mm256_set1_epi32(92 << 23));
    const __m256i slope_power = _mm256_add_epi32(_mm256_and_si256(_mm256_srai_epi32(words, 3), sign_and_exponent),
                                                 _mm256_set1_epi32((92 - 16) << 23));
    *intercept = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(words, _mm256_set1_epi32(0x3FF))),
                               _mm256_castsi256_ps(intercept_power));
    *slope = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(words, _mm256_set1_epi32(0x3FF << 16))),
                           _mm256_castsi256_ps(slope_power));
}

// The factors of blocks (h, k) .. (h, k + count - 1), count 1 to 8, at
// metas entry `entry` and group g (one-row record). The products are the
// ones the block arithmetic names, each one float32 multiply.
template <int B>
__attribute__((always_inline)) inline void avx2_block_factors(const block_task_args_t *args, int64_t entry,
                                                              int64_t g, int64_t count, avx2_block_factors_t *f) {
    if (count == 8) {
        // Entry j: intercept word in the low half of 32-bit lane j, slope word in the high half.
        const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(args->metas + 2 * entry));
        __m256 intercept, slope;
        avx2_scale_values(words, &intercept, &slope);
        _mm256_store_ps(f->fa, _mm256_mul_ps(intercept, _mm256_loadu_ps(args->sums + g)));
        if constexpr (B <= 4) {
            const __m256 fz = _mm256_mul_ps(slope, _mm256_loadu_ps(args->scales + g));
            _mm256_store_ps(f->fz, fz);
            _mm256_store_ps(f->fc, _mm256_mul_ps(_mm256_loadu_ps(args->mins + g), slope));
            _mm256_store_ps(f->fz_bias, _mm256_mul_ps(fz, _mm256_set1_ps(-AVX2_BIAS)));
            const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), fz);
            const __m256 below = _mm256_cmp_ps(magnitude, _mm256_set1_ps(AVX2_FOLD_LIMIT), _CMP_LT_OQ);
            f->folds = _mm256_movemask_ps(below) == 0xFF;
        } else {
            _mm256_store_ps(f->fz, slope);
        }
        return;
    }
    f->folds = true;
    for (int64_t j = 0; j < count; j++) {
        const float intercept = scale_word_value(args->metas[2 * (entry + j)]);
        const float slope = scale_word_value(args->metas[2 * (entry + j) + 1]);
        f->fa[j] = intercept * args->sums[g + j];
        if constexpr (B <= 4) {
            f->fz[j] = slope * args->scales[g + j];
            f->fc[j] = args->mins[g + j] * slope;
            f->fz_bias[j] = f->fz[j] * -AVX2_BIAS;
            f->folds = f->folds && fabsf(f->fz[j]) < AVX2_FOLD_LIMIT;
        } else {
            f->fz[j] = slope;
        }
    }
}

// Block rows read side by side by the one-row task: more streams of
// blocks keep more reads in flight. Four against three: one thread,
// 4096 x 14336, 2-5 % faster at 3, 4 and 8 bits and on a mixed matrix.
// Six at 4 bits, whose blocks take the fewest instructions per byte: with
// the scale-word hints of avx2_matvec_row_group, the 155 products of a
// 1.1B model's token ran 15-20 % faster than four without them, and
// 4096 x 14336 about 8 %. Six at the other widths measured the same as
// four. Rows shorter than AVX2_SHORT_ROW_BYTES (the narrow regions of a
// mixed matrix) stay at four, where every group starts cold.
constexpr int AVX2_ROW_GROUP = 4;
constexpr int AVX2_ROW_GROUP_4BIT = 6;
constexpr int AVX2_SHORT_ROW_BYTES = 4096;
// Six rows' hints go 3 KB ahead per row rather than 4 KB, about as far
// ahead in all as four rows' (the 1.1B token's products and 4096 x 14336
// 1.5-4 % faster than at 4 KB; 2 KB gained less, 6 KB lost 2-3 %).
constexpr int64_t AVX2_ROW_GROUP_4BIT_PREFETCH_BYTES = 3072;

// Blocks [k0, k0 + count) of block rows [h, h + R) of one row, their
// blocks of one column taken in turn so that R independent chains are in
// flight. `rows[r]` is block row h + r's first block, `ahead` the prefetch
// distance, switched to plan.far at plan.switch_column. Groups of more
// than four rows leave no registers for the activation patterns (two
// accumulators per row of sixteen): each row then reads its column's
// patterns from the stack, on load ports that are otherwise idle.
template <int B, int R, bool Folded>
__attribute__((always_inline)) inline void avx2_row_chunk(const block_task_args_t *args, const uint8_t *const rows[R],
                                                          int64_t k0, int64_t count, const avx2_block_factors_t f[R],
                                                          const qmatmul_group_prefetch_t &plan, int64_t *ahead,
                                                          __m256 low[R], __m256 high[R]) {
    constexpr bool patterns_in_memory = B <= 4 && R > 4;
    alignas(32) __m256i stored[patterns_in_memory ? 8 : 1][4];
    if constexpr (patterns_in_memory) {
        for (int64_t j = 0; j < count; j++) {
            avx2_int_patterns<B>(args->codes + 8 * (k0 + j - args->first_column), stored[j]);
        }
    }
    for (int64_t j = 0; j < count; j++) {
        const int64_t k = k0 + j;
        if (k == plan.switch_column) *ahead = plan.far;
        const int64_t column_bytes = k * 16 * B;
        __m256i pattern[4];
        if constexpr (B <= 4 && !patterns_in_memory) {
            avx2_int_patterns<B>(args->codes + 8 * (k - args->first_column), pattern);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            const uint8_t *block = rows[r] + column_bytes;
            qmatmul_prefetch_at(block, B, *ahead);
            const __m256 fz = _mm256_broadcast_ss(f[r].fz + j), fa = _mm256_broadcast_ss(f[r].fa + j);
            if constexpr (B <= 4) {
                const __m256i *row_pattern = pattern;
                if constexpr (patterns_in_memory) {
                    // A fresh read for every row: the compiler would
                    // otherwise keep the four patterns across the rows.
                    row_pattern = stored[j];
                    __asm__ volatile("" : "+r"(row_pattern));
                }
                avx2_int_row_block<B, Folded>(block, row_pattern, fz, _mm256_broadcast_ss(f[r].fz_bias + j),
                                              _mm256_broadcast_ss(f[r].fc + j), fa, &low[r], &high[r]);
            } else {
                const float *x = args->x + 8 * k;
                low[r] = _mm256_add_ps(low[r], _mm256_fmadd_ps(avx2_float_half_dot<B>(block, 0, x), fz, fa));
                high[r] = _mm256_add_ps(high[r], _mm256_fmadd_ps(avx2_float_half_dot<B>(block, 1, x), fz, fa));
            }
        }
    }
}

// Whether any lane of the accumulators is -0.
template <int R>
inline bool avx2_any_negative_zero(const __m256 low[R], const __m256 high[R]) {
    const __m256i negative_zero = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
    __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        any = _mm256_or_si256(any, _mm256_cmpeq_epi32(_mm256_castps_si256(low[r]), negative_zero));
        any = _mm256_or_si256(any, _mm256_cmpeq_epi32(_mm256_castps_si256(high[r]), negative_zero));
    }
    return !_mm256_testz_si256(any, any);
}

// One row: block rows [h, h + R) (the record is the SSE4.1 driver's); the
// caller goes on with rows [h + R, h_end). The block factors are formed
// eight blocks at a time ahead of the blocks. On the integer path the
// accumulators hold a block row as avx2_int_row_block does (rows 0-3 and
// 8-11, rows 4-7 and 12-15), on the float path as rows 0-7 and 8-15; the
// integer path takes the folded form where its conditions hold.
template <int B, int R>
inline void avx2_matvec_row_group(const block_task_args_t *args, int64_t h, int64_t h_end) {
    // The older of the two plans: qmatmul_group_prefetch_ahead measured the
    // same on long rows and 3-20 % slower on rows shorter than 4 KB here.
    const qmatmul_group_prefetch_t plan = qmatmul_group_prefetch(
        args->nbc, B, R, h + 2 * R <= h_end,
        R == AVX2_ROW_GROUP_4BIT ? AVX2_ROW_GROUP_4BIT_PREFETCH_BYTES : QMATMUL_ROW_PREFETCH_BYTES);
    int64_t ahead = args->first_column >= plan.switch_column ? plan.far : plan.near;
    __m256 low[R], high[R];
    const uint8_t *rows[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        rows[r] = args->blocks + (h + r) * args->nbc * 16 * B;
        const __m256 first = _mm256_loadu_ps(args->y + 16 * (h + r)), second = _mm256_loadu_ps(args->y + 16 * (h + r) + 8);
        if constexpr (B <= 4) {
            low[r] = _mm256_permute2f128_ps(first, second, 0x20);
            high[r] = _mm256_permute2f128_ps(first, second, 0x31);
        } else {
            low[r] = first;
            high[r] = second;
        }
    }
    const bool accumulators_fold = B <= 4 && !avx2_any_negative_zero<R>(low, high);
    for (int64_t k0 = args->first_column; k0 < args->end_column; k0 += 8) {
        const int64_t count = args->end_column - k0 < 8 ? args->end_column - k0 : 8;
        const int64_t g0 = k0 - args->first_column;
        avx2_block_factors_t f[R];
        bool folds = accumulators_fold;
        // The scale words as many blocks ahead as the blocks: a block row's
        // words are a short stream (1 KB at 256 block columns) that the
        // hardware prefetchers barely learn before it ends.
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            __builtin_prefetch(args->metas + 2 * ((h + r) * args->nbc + k0 + ahead / (16 * B)), 0, 3);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            avx2_block_factors<B>(args, (h + r) * args->nbc + k0, g0, count, &f[r]);
            folds = folds && f[r].folds;
        }
        if (B <= 4 && folds) {
            avx2_row_chunk<B, R, true>(args, rows, k0, count, f, plan, &ahead, low, high);
        } else {
            avx2_row_chunk<B, R, false>(args, rows, k0, count, f, plan, &ahead, low, high);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        __m256 first = low[r], second = high[r];
        if constexpr (B <= 4) {
            first = _mm256_permute2f128_ps(low[r], high[r], 0x20);
            second = _mm256_permute2f128_ps(low[r], high[r], 0x31);
        }
        _mm256_storeu_ps(args->y + 16 * (h + r), first);
        _mm256_storeu_ps(args->y + 16 * (h + r) + 8, second);
    }
}

// One row: block rows [h_begin, h_end), R at a time, the last one to R - 1
// as one shorter group.
template <int B, int R>
void avx2_matvec_block_rows(const block_task_args_t *args, int64_t h_begin, int64_t h_end) {
    int64_t h = h_begin;
    for (; h + R <= h_end; h += R) avx2_matvec_row_group<B, R>(args, h, h_end);
    if constexpr (R > 1) {
        if (h < h_end) avx2_matvec_block_rows<B, R - 1>(args, h, h_end);
    }
}

// One row: block rows [h_begin, h_end) in groups as AVX2_ROW_GROUP says.
template <int B>
void avx2_matvec_row_kernel(const block_task_args_t *args, int64_t h_begin, int64_t h_end) {
    if constexpr (B == 4) {
        if (16 * B * static_cast<int64_t>(args->nbc) >= AVX2_SHORT_ROW_BYTES) {
            avx2_matvec_block_rows<B, AVX2_ROW_GROUP_4BIT>(args, h_begin, h_end);
            return;
        }
    }
    avx2_matvec_block_rows<B, AVX2_ROW_GROUP>(args, h_begin, h_end);
}

template <int B>
void avx2_matvec_rows(void *opaque, size_t a) {
    const block_task_args_t *args = static_cast<const block_task_args_t *>(opaque);
    int64_t h_begin, h_end;
    threadpool_slice(args->nbr, args->slices, static_cast<int64_t>(a), &h_begin, &h_end);
    avx2_matvec_row_kernel<B>(args, h_begin, h_end);
}

// Block kernel: block row h, block columns [k_begin, k_end) of one band,
// straight on the band's tile (float[rows][16]: rows 0-7 and 8-15 of an
// input row are its two halves).
template <int B>
void avx2_band(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile) {
    const int64_t rows = band->rows;
    for (int64_t k = k_begin; k < k_end; k++) {
        const int64_t entry = h * band->nbc + k;
        const float intercept = scale_word_value(band->metas[2 * entry]);
        const float slope = scale_word_value(band->metas[2 * entry + 1]);
        if constexpr (B <= 4) {
            avx2_int_codes_t q;
            avx2_int_codes<B>(band->blocks + entry * 16 * B, &q);
            for (int64_t i = 0; i < rows; i++) {
                const int64_t g = k * rows + i;
                float *out = tile + 16 * i;
                __m256 acc_low = _mm256_loadu_ps(out), acc_high = _mm256_loadu_ps(out + 8);
                avx2_int_block_accumulate<B>(q, band->codes + 8 * g, _mm256_set1_ps(slope * band->scales[g]),
                                             _mm256_set1_ps(band->mins[g] * slope),
                                             _mm256_set1_ps(intercept * band->sums[g]), &acc_low, &acc_high);
                _mm256_storeu_ps(out, acc_low);
                _mm256_storeu_ps(out + 8, acc_high);
            }
        } else {
            avx2_float_codes_t q;
            avx2_float_codes<B>(band->blocks + entry * 16 * B, &q);
            for (int64_t i = 0; i < rows; i++) {
                const int64_t g = k * rows + i;
                float *out = tile + 16 * i;
                __m256 acc_low = _mm256_loadu_ps(out), acc_high = _mm256_loadu_ps(out + 8);
                avx2_float_block_accumulate(q, band->x + 8 * g, _mm256_set1_ps(slope),
                                            _mm256_set1_ps(intercept * band->sums[g]), &acc_low, &acc_high);
                _mm256_storeu_ps(out, acc_low);
                _mm256_storeu_ps(out + 8, acc_high);
            }
        }
    }
}

// ---- Drivers ------------------------------------------------------------------------

// What the SSE4.1 one-row driver asks of a level besides its task.
struct avx2_lanes {
    static void group_sums(cpu_device_t *dev, const float *x, float *sums, int64_t count) {
        avx_group_sums(dev, x, sums, count);
    }
};

}  // namespace

#define AVX2_WIDTH(b)                                                                                          \
    static void avx2_matvec_b##b##_task(void *args, size_t a) { avx2_matvec_rows<b>(args, a); }                \
    void avx2_row_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, float *y) {                 \
        const block_task_args_t args = row_task_args(band, y);                                                 \
        avx2_matvec_row_kernel<b>(&args, h_begin, h_end);                                                      \
    }                                                                                                          \
    void avx2_band_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, int64_t k_begin,          \
                        int64_t k_end, float *tile) {                                                          \
        for (int64_t h = h_begin; h < h_end; h++)                                                              \
            avx2_band<b>(band, h, k_begin, k_end, tile + (h - h_begin) * band->rows * 16);                     \
    }                                                                                                          \
    void avx2_matvec_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,     \
                          int32_t nbc, int32_t nbr, float *y) {                                                \
        matvec_driver<b, avx2_lanes>(dev, x, metas, blocks, nbc, nbr, y, avx2_matvec_b##b##_task);             \
    }                                                                                                          \
    void avx2_matmul_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,     \
                          int32_t nbc, int32_t nbr, int32_t n, void *group_buffer, void *,                     \
                          float *tile_accumulator) {                                                           \
        qmatmul_matmul_by_band(dev, avx2_band_b##b, (b) <= QMATMUL_INTEGER_WIDTHS, x, metas, blocks, nbc, nbr, \
                               n, group_buffer, tile_accumulator);                                             \
    }
AVX2_WIDTH(1)
AVX2_WIDTH(2)
AVX2_WIDTH(3)
AVX2_WIDTH(4)
AVX2_WIDTH(5)
AVX2_WIDTH(6)
AVX2_WIDTH(7)
AVX2_WIDTH(8)
