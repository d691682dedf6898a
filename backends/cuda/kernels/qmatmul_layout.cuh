// The device layout of quantised weight blocks, shared by the product and
// the repack kernels.
//
// A block holds 128 codes of b bits (code i = 8 * row + column, 16 rows of 8
// columns) in 16 * b bytes. Widths 1, 2, 4 and 8 keep the stored layout: row
// r is the little-endian b-byte word at byte b * r, column c at bits b * c.
// Widths 3, 5, 6 and 7 are split by the repack kernels into sub-blocks for
// the binary digits of b, largest first (3 = 2 + 1, 5 = 4 + 1, 6 = 4 + 2,
// 7 = 4 + 2 + 1). Each sub-block is laid out like a plain block of its width
// and holds the next bits of every code, lowest bits first: a 4-bit
// sub-block (64 bytes) bits 0-3, a 2-bit sub-block (32 bytes) the next two,
// a 1-bit sub-block (16 bytes) the top bit. Every row of every width is then
// one aligned 8-, 16-, 32- or 64-bit load per sub-block.
#pragma once

#include <stdint.h>

// Sub-block widths of width B and where each starts in the block.
template <int B>
struct qmatmul_split_t {
    static constexpr int four = (B == 5 || B == 6 || B == 7) ? 1 : 0;
    static constexpr int two = (B == 3 || B == 6 || B == 7) ? 1 : 0;
    static constexpr int one = (B == 3 || B == 5 || B == 7) ? 1 : 0;
    static constexpr int two_byte = 64 * four;
    static constexpr int one_byte = 64 * four + 32 * two;
    static constexpr int two_shift = 4 * four;
    static constexpr int one_shift = 4 * four + 2 * two;
};

// True for the widths stored as they are.
template <int B>
__device__ constexpr bool qmatmul_plain_width() {
    return B == 1 || B == 2 || B == 4 || B == 8;
}

// The eight codes of row r of a block in the device layout, as one word per
// sub-block; qmatmul_row_code extracts column c. `block` is 8-byte aligned
// (an 8-bit row is one 64-bit load).
template <int B>
struct qmatmul_row_t {
    uint64_t plain;  // widths 1, 2, 4, 8: the row word
    uint32_t four;   // split widths: the sub-block row words
    uint32_t two;
    uint32_t one;
};

template <int B>
__device__ inline qmatmul_row_t<B> qmatmul_load_row(const uint8_t *block, int r) {
    qmatmul_row_t<B> row = {0, 0, 0, 0};
    if (B == 1) row.plain = block[r];
    if (B == 2) row.plain = reinterpret_cast<const uint16_t *>(block)[r];
    if (B == 4) row.plain = reinterpret_cast<const uint32_t *>(block)[r];
    if (B == 8) row.plain = reinterpret_cast<const uint64_t *>(block)[r];
    if (qmatmul_split_t<B>::four) row.four = reinterpret_cast<const uint32_t *>(block)[r];
    if (qmatmul_split_t<B>::two) row.two = reinterpret_cast<const uint16_t *>(block + qmatmul_split_t<B>::two_byte)[r];
    if (qmatmul_split_t<B>::one) row.one = block[qmatmul_split_t<B>::one_byte + r];
    return row;
}

template <int B>
__device__ inline uint32_t qmatmul_row_code(const qmatmul_row_t<B> &row, int c) {
    if (qmatmul_plain_width<B>()) return static_cast<uint32_t>(row.plain >> (B * c)) & ((1u << B) - 1u);
    uint32_t code = 0;
    if (qmatmul_split_t<B>::four) code |= (row.four >> (4 * c)) & 15u;
    if (qmatmul_split_t<B>::two) code |= ((row.two >> (2 * c)) & 3u) << qmatmul_split_t<B>::two_shift;
    if (qmatmul_split_t<B>::one) code |= ((row.one >> c) & 1u) << qmatmul_split_t<B>::one_shift;
    return code;
}
