// Reading the quantised weight blocks. A block holds 16 rows of 8 codes of
// `bits` bits (16 x bits bytes, word aligned). Widths 1, 2, 4 and 8 keep the
// stored layout: row r's codes are the bits bytes at r x bits, code c at bit
// bits x c. Widths 3, 5, 6 and 7 are repacked at load into bit planes
// (repack_weights.hlsli): plane p (16 bytes) holds bit p of every code, row
// r's eight codes in its byte r.

// A scale word (sign, 5-bit exponent e, 10-bit mantissa m): m x 2^(e - 35),
// built exactly.
float scale_word_value(uint word) {
    const float magnitude = (float)(word & 0x3FFu) * asfloat((((word >> 10) & 31u) + 92u) << 23);
    return (word & 0x8000u) != 0u ? -magnitude : magnitude;
}

// The byte at byte index `at` of a word buffer.
#define KR_BYTE_AT(buffer, at) ((buffer[(at) >> 2] >> (8u * ((at) & 3u))) & 255u)

// The eight codes of row r of the block starting at byte `start`.
void block_row_codes(StructuredBuffer<uint> blocks, uint start, uint bits, uint r, out uint codes[8]) {
    if (bits == 3u || bits == 5u || bits == 6u || bits == 7u) {
        for (uint c0 = 0; c0 < 8u; c0++) codes[c0] = 0u;
        for (uint p = 0; p < bits; p++) {
            const uint plane = KR_BYTE_AT(blocks, start + 16u * p + r);
            for (uint c = 0; c < 8u; c++) codes[c] |= ((plane >> c) & 1u) << p;
        }
        return;
    }
    // bits x 8 bits of row r, starting at a multiple of bits bytes: inside
    // one word for 1, 2 and 4 bits, two whole words for 8.
    const uint at = start + r * bits;
    const uint low = blocks[at >> 2] >> (8u * (at & 3u));
    const uint high = bits == 8u ? blocks[(at >> 2) + 1u] : 0u;
    const uint mask = (1u << bits) - 1u;
    for (uint c = 0; c < 8u; c++) {
        const uint bit = c * bits;
        codes[c] = (bit < 32u ? (low >> bit) : (high >> (bit - 32u))) & mask;
    }
}
