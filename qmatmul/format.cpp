// The stored block format: scale-word exponents and code unpacking.
#include "qmatmul/qmatmul.h"

const float scale_exponent_table[32] = {
    0x1p-35f, 0x1p-34f, 0x1p-33f, 0x1p-32f, 0x1p-31f, 0x1p-30f, 0x1p-29f, 0x1p-28f,
    0x1p-27f, 0x1p-26f, 0x1p-25f, 0x1p-24f, 0x1p-23f, 0x1p-22f, 0x1p-21f, 0x1p-20f,
    0x1p-19f, 0x1p-18f, 0x1p-17f, 0x1p-16f, 0x1p-15f, 0x1p-14f, 0x1p-13f, 0x1p-12f,
    0x1p-11f, 0x1p-10f, 0x1p-9f,  0x1p-8f,  0x1p-7f,  0x1p-6f,  0x1p-5f,  0x1p-4f,
};

void unpack_block_codes(const uint8_t *block, int bits, uint32_t codes[128]) {
    // Bytes enter at the top of the accumulator; a code leaves from the
    // bottom whenever at least `bits` bits are held (at most 7 + 8 held).
    const uint32_t mask = (1u << bits) - 1;
    uint32_t held = 0;
    int held_bits = 0;
    int out = 0;
    for (int i = 0; i < 16 * bits; i++) {
        held |= static_cast<uint32_t>(block[i]) << held_bits;
        held_bits += 8;
        while (held_bits >= bits) {
            codes[out++] = held & mask;
            held >>= bits;
            held_bits -= bits;
        }
    }
}

namespace {

// Row r of a width-b block is a b-byte little-endian word with column c at
// bits [b*c, b*c + b); read it as a 64-bit integer (b <= 8).
template <int B>
void unpack_rows(const uint8_t *block, uint32_t codes[128]) {
    for (int r = 0; r < 16; r++) {
        uint64_t row = 0;
        for (int i = 0; i < B; i++) row |= static_cast<uint64_t>(block[B * r + i]) << (8 * i);
        for (int c = 0; c < 8; c++) codes[8 * r + c] = static_cast<uint32_t>(row >> (B * c)) & ((1u << B) - 1);
    }
}

}  // namespace

void unpack_bits3(const uint8_t *block, uint32_t codes[128]) { unpack_rows<3>(block, codes); }
void unpack_bits5(const uint8_t *block, uint32_t codes[128]) { unpack_rows<5>(block, codes); }
void unpack_bits6(const uint8_t *block, uint32_t codes[128]) { unpack_rows<6>(block, codes); }
void unpack_bits7(const uint8_t *block, uint32_t codes[128]) { unpack_rows<7>(block, codes); }

void repack_stored(uint8_t *) {}
