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

// Converts one block: unpacks its stored codes, then writes each plane.
void repack_planes(uint8_t *block, void (*unpack)(const uint8_t *, uint32_t *), const int (*planes)[3], int count) {
    uint32_t codes[128];
    unpack(block, codes);
    for (int i = 0; i < count; i++) write_plane(block, planes[i][0], planes[i][1], planes[i][2], codes);
}

// (offset, plane width, first code bit) of each plane.
constexpr int planes_b3[][3] = {{0, 2, 0}, {32, 1, 2}};
constexpr int planes_b5[][3] = {{0, 4, 0}, {64, 1, 4}};
constexpr int planes_b6[][3] = {{0, 4, 0}, {64, 2, 4}};
constexpr int planes_b7[][3] = {{0, 4, 0}, {64, 2, 4}, {96, 1, 6}};

}  // namespace

void sse2_repack_b3(uint8_t *block) { repack_planes(block, unpack_bits3, planes_b3, 2); }
void sse2_repack_b5(uint8_t *block) { repack_planes(block, unpack_bits5, planes_b5, 2); }
void sse2_repack_b6(uint8_t *block) { repack_planes(block, unpack_bits6, planes_b6, 2); }
void sse2_repack_b7(uint8_t *block) { repack_planes(block, unpack_bits7, planes_b7, 3); }
