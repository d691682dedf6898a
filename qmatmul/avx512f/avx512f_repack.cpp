// AVX-512F repack entries: widths 3, 5, 6, 7 and 8 from the stored layout
// into the part layout of avx512f_common.h (widths 1, 2 and 4 keep the
// stored layout). Each reads the whole block before it writes any byte.
#include "qmatmul/kernels.h"

namespace {

// Stores word r of a part of `size` bytes per word (1, 2 or 4) at `offset`.
void put_word(uint8_t *block, int offset, int size, int r, uint32_t word) {
    for (int i = 0; i < size; i++) block[offset + size * r + i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

void avx512_repack_b3(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits3(block, codes);
    for (int r = 0; r < 16; r++) {
        const uint32_t *c = codes + 8 * r;
        put_word(block, 0, 2, r, c[0] | c[1] << 3 | c[2] << 6 | c[3] << 9 | c[4] << 12 | (c[7] >> 2) << 15);
        put_word(block, 32, 1, r, c[5] | c[6] << 3 | (c[7] & 3) << 6);
    }
}

void avx512_repack_b5(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits5(block, codes);
    for (int r = 0; r < 16; r++) {
        const uint32_t *c = codes + 8 * r;
        put_word(block, 0, 4, r,
                 c[0] | c[1] << 5 | c[2] << 10 | c[3] << 15 | c[4] << 20 | c[5] << 25 | (c[7] & 3) << 30);
        put_word(block, 64, 1, r, c[6] | (c[7] >> 2) << 5);
    }
}

void avx512_repack_b6(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits6(block, codes);
    for (int r = 0; r < 16; r++) {
        const uint32_t *c = codes + 8 * r;
        put_word(block, 0, 4, r, c[0] | c[1] << 6 | c[2] << 12 | c[3] << 18 | c[4] << 24 | (c[7] & 3) << 30);
        put_word(block, 64, 2, r, c[5] | c[6] << 6 | (c[7] >> 2) << 12);
    }
}

void avx512_repack_b7(uint8_t *block) {
    uint32_t codes[128];
    unpack_bits7(block, codes);
    for (int r = 0; r < 16; r++) {
        const uint32_t *c = codes + 8 * r;
        put_word(block, 0, 4, r, c[0] | c[1] << 7 | c[2] << 14 | c[3] << 21 | (c[7] & 15) << 28);
        put_word(block, 64, 2, r, c[4] | c[5] << 7 | ((c[7] >> 4) & 3) << 14);
        put_word(block, 96, 1, r, c[6] | (c[7] >> 6) << 7);
    }
}

// Row r's eight bytes become word r of the first part (bytes 0-3) and of
// the second (bytes 4-7).
void avx512_repack_b8(uint8_t *block) {
    uint8_t stored[128];
    memcpy(stored, block, sizeof(stored));
    for (int r = 0; r < 16; r++) {
        memcpy(block + 4 * r, stored + 8 * r, 4);
        memcpy(block + 64 + 4 * r, stored + 8 * r + 4, 4);
    }
}
