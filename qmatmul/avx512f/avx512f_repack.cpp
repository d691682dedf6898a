// AVX-512F repack entries. Widths 3, 5, 6, 7 and 8 use the sectioned layout
// of qmatmul/sections.h, which is exactly the part layout the AVX-512F
// kernels read (avx512f_common.h); widths 1, 2 and 4 keep the stored layout,
// so this level has no 4-bit entry.
//
// Each entry brings row r of the stored block (8B bits from bit 8B * r) into
// lane r of two vectors, its bits 0-31 and 32-63, and builds every section
// word from them with the shifts and masks of section_repack_bB, sixteen
// rows at once: a model's blocks are rewritten as they are loaded, where
// the scalar form costs about as much as reading them. Only AVX-512F
// instructions (no BW, VL or DQ forms); each entry reads the whole block
// (masked loads, nothing past its 16B bytes) before it writes any byte.
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (_mm512_undefined_*), which its own flow analysis reports once inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "qmatmul/kernels.h"
#include "qmatmul/sections.h"

namespace {

// Bits [start, start + 32) of the bytes held in `low` (bytes 0-63) and
// `high` (bytes 64-127), per lane. A shift by 32 gives 0, so a lane whose
// start falls on a word boundary takes nothing from the next word (whose
// index may wrap around).
inline __m512i bits_from(__m512i low, __m512i high, __m512i start) {
    const __m512i word = _mm512_srli_epi32(start, 5);
    const __m512i shift = _mm512_and_epi32(start, _mm512_set1_epi32(31));
    const __m512i first = _mm512_permutex2var_epi32(low, word, high);
    const __m512i second = _mm512_permutex2var_epi32(low, _mm512_add_epi32(word, _mm512_set1_epi32(1)), high);
    return _mm512_or_epi32(_mm512_srlv_epi32(first, shift),
                           _mm512_sllv_epi32(second, _mm512_sub_epi32(_mm512_set1_epi32(32), shift)));
}

// Bits 0-31 (`low`) and 32-63 (`high`) of row r of a stored block of width
// B in lane r; bits past the row's 8B belong to the next rows or are 0.
struct rows_t {
    __m512i low, high;
};
template <int B>
inline rows_t stored_rows(const uint8_t *block) {
    constexpr int dwords = 4 * B;
    const __m512i first = dwords >= 16 ? _mm512_loadu_si512(block)
                                       : _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << dwords) - 1), block);
    const __m512i second = dwords > 16 ? _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << (dwords - 16)) - 1),
                                                                  block + 64)
                                       : _mm512_setzero_si512();
    const __m512i start = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                             _mm512_set1_epi32(8 * B));
    return {bits_from(first, second, start), bits_from(first, second, _mm512_add_epi32(start, _mm512_set1_epi32(32)))};
}

// (v >> SHIFT) & MASK in every lane.
template <int SHIFT, uint32_t MASK>
inline __m512i field(__m512i v) {
    return _mm512_and_epi32(_mm512_srli_epi32(v, SHIFT), _mm512_set1_epi32(static_cast<int>(MASK)));
}
// (v & MASK) << SHIFT in every lane.
template <uint32_t MASK, int SHIFT>
inline __m512i placed(__m512i v) {
    return _mm512_slli_epi32(_mm512_and_epi32(v, _mm512_set1_epi32(static_cast<int>(MASK))), SHIFT);
}

// The MASK bits of each row that start at bit SHIFT of `low` and run on into
// `high` (the row's bits from 32 on).
template <int SHIFT, uint32_t MASK>
inline __m512i straddling(const rows_t &row) {
    return _mm512_and_epi32(_mm512_or_epi32(_mm512_srli_epi32(row.low, SHIFT), _mm512_slli_epi32(row.high, 32 - SHIFT)),
                            _mm512_set1_epi32(static_cast<int>(MASK)));
}

inline void store_words(uint8_t *out, __m512i v) { _mm512_storeu_si512(out, v); }
inline void store_halves(uint8_t *out, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm512_cvtepi32_epi16(v));
}
inline void store_bytes(uint8_t *out, __m512i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm512_cvtepi32_epi8(v));
}

}  // namespace

// Row bits 0-23: codes 0-4, then bit 2 of code 7 (bit 23) at bit 15; codes
// 5, 6 and bits 0-1 of code 7 are bits 15-22.
void avx512_repack_b3(uint8_t *block) {
    const rows_t row = stored_rows<3>(block);
    store_halves(block, _mm512_or_epi32(placed<0x7FFF, 0>(row.low), placed<1, 15>(_mm512_srli_epi32(row.low, 23))));
    store_bytes(block + 32, field<15, 0xFF>(row.low));
}

// Row bits 0-39 (32-39 in `high`): codes 0-5 and bits 0-1 of code 7 (bits
// 35-36) at bits 30-31; code 6 (bits 30-34) and bits 2-4 of code 7 (bits
// 37-39) at bits 5-7.
void avx512_repack_b5(uint8_t *block) {
    const rows_t row = stored_rows<5>(block);
    store_words(block, _mm512_or_epi32(placed<0x3FFFFFFF, 0>(row.low), placed<3, 30>(_mm512_srli_epi32(row.high, 3))));
    const __m512i code6 = straddling<30, 0x1F>(row);
    store_bytes(block + 64, _mm512_or_epi32(code6, placed<7, 5>(_mm512_srli_epi32(row.high, 5))));
}

// Row bits 0-47: codes 0-4 and bits 0-1 of code 7 (bits 42-43) at bits
// 30-31; codes 5, 6 (bits 30-41) and bits 2-5 of code 7 (bits 44-47) at
// bits 12-15.
void avx512_repack_b6(uint8_t *block) {
    const rows_t row = stored_rows<6>(block);
    store_words(block, _mm512_or_epi32(placed<0x3FFFFFFF, 0>(row.low), placed<3, 30>(_mm512_srli_epi32(row.high, 10))));
    const __m512i codes56 = straddling<30, 0xFFF>(row);
    store_halves(block + 64, _mm512_or_epi32(codes56, placed<15, 12>(_mm512_srli_epi32(row.high, 12))));
}

// Row bits 0-55: codes 0-3 and bits 0-3 of code 7 (bits 49-52) at bits
// 28-31; codes 4, 5 (bits 28-41) and bits 4-5 of code 7 (bits 53-54) at
// bits 14-15; code 6 (bits 42-48) and bit 6 of code 7 (bit 55) at bit 7.
void avx512_repack_b7(uint8_t *block) {
    const rows_t row = stored_rows<7>(block);
    store_words(block, _mm512_or_epi32(placed<0xFFFFFFF, 0>(row.low), placed<15, 28>(_mm512_srli_epi32(row.high, 17))));
    const __m512i codes45 = straddling<28, 0x3FFF>(row);
    store_halves(block + 64, _mm512_or_epi32(codes45, placed<3, 14>(_mm512_srli_epi32(row.high, 21))));
    store_bytes(block + 96, _mm512_or_epi32(field<10, 127>(row.high), placed<1, 7>(_mm512_srli_epi32(row.high, 23))));
}

// Width 8: row r of the stored block is the 32-bit words 2r (columns 0-3)
// and 2r + 1 (columns 4-7); the first part takes the even words in row
// order, the second the odd ones.
void avx512_repack_b8(uint8_t *block) {
    const __m512i low = _mm512_loadu_si512(block), high = _mm512_loadu_si512(block + 64);
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    _mm512_storeu_si512(block, _mm512_permutex2var_epi32(low, even, high));
    _mm512_storeu_si512(block + 64, _mm512_permutex2var_epi32(low, odd, high));
}
