// SSE2 repack entries: widths 3, 5, 6 and 7 from the stored layout into bit
// planes (layout in sse2_common.h). Each reads the whole block before it
// writes any byte of it.
#include "qmatmul/kernels.h"

namespace {

// Writes the plane of width w holding code bits [first_bit, first_bit + w)
// at byte `offset` of the block: row r is a w-byte little-endian word with
// column c at bits [w*c, w*c + w).
void write_plane(uint8_t *block, int offset, int w, int first_bit, const uint32_t codes[128]) {
    const uint32_t mask = (1u << w) - 1;
    for (int r = 0; r < 16; r++) {
        uint32_t word = 0;
        for (int c = 0; c < 8; c++) word |= ((codes[8 * r + c] >> first_bit) & mask) << (w * c);
        for (int i = 0; i < w; i++) block[offset + w * r + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

}  // namespace

void sse2_repack_b3(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits3(block, codes);
    write_plane(block, 0, 2, 0, codes);
    write_plane(block, 32, 1, 2, codes);
}

void sse2_repack_b5(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits5(block, codes);
    write_plane(block, 0, 4, 0, codes);
    write_plane(block, 64, 1, 4, codes);
}

void sse2_repack_b6(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits6(block, codes);
    write_plane(block, 0, 4, 0, codes);
    write_plane(block, 64, 2, 4, codes);
}

void sse2_repack_b7(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits7(block, codes);
    write_plane(block, 0, 4, 0, codes);
    write_plane(block, 64, 2, 4, codes);
    write_plane(block, 96, 1, 6, codes);
}
