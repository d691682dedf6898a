// The sectioned block layout of the SSE4.1, AVX and AVX2 levels (table in
// qmatmul/sections.h) and the activation quantiser of their integer path.
// Baseline code: both run on any level that calls them.
#include "qmatmul/sections.h"

#include <math.h>

namespace {

// Stores the low `bytes` bytes of `word` little-endian at `out`.
void put_word(uint8_t *out, uint32_t word, int bytes) {
    for (int i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

// Code (r, c) of an unpacked block.
struct block_codes_t {
    uint32_t codes[128];
    uint32_t operator()(int r, int c) const { return codes[8 * r + c]; }
};

// Reads all codes of the stored block first: the sections overwrite it.
block_codes_t read_codes(const uint8_t *block, int bits) {
    block_codes_t codes;
    unpack_block_codes(block, bits, codes.codes);
    return codes;
}

}  // namespace

void section_repack_b3(uint8_t *block) {
    const block_codes_t q = read_codes(block, 3);
    for (int r = 0; r < 16; r++) {
        uint32_t word = (q(r, 7) >> 2) << 15;
        for (int c = 0; c < 5; c++) word |= q(r, c) << (3 * c);
        put_word(block + 2 * r, word, 2);
        block[32 + r] = static_cast<uint8_t>(q(r, 5) | (q(r, 6) << 3) | ((q(r, 7) & 3) << 6));
    }
}

void section_repack_b4(uint8_t *block) {
    const block_codes_t q = read_codes(block, 4);
    for (int r = 0; r < 16; r++) {
        put_word(block + 2 * r, q(r, 0) | (q(r, 1) << 4) | (q(r, 2) << 8) | (q(r, 3) << 12), 2);
        put_word(block + 32 + 2 * r, q(r, 4) | (q(r, 5) << 4) | (q(r, 6) << 8) | (q(r, 7) << 12), 2);
    }
}

void section_repack_b5(uint8_t *block) {
    const block_codes_t q = read_codes(block, 5);
    for (int r = 0; r < 16; r++) {
        uint32_t word = (q(r, 7) & 3) << 30;
        for (int c = 0; c < 6; c++) word |= q(r, c) << (5 * c);
        put_word(block + 4 * r, word, 4);
        block[64 + r] = static_cast<uint8_t>(q(r, 6) | ((q(r, 7) >> 2) << 5));
    }
}

void section_repack_b6(uint8_t *block) {
    const block_codes_t q = read_codes(block, 6);
    for (int r = 0; r < 16; r++) {
        uint32_t word = (q(r, 7) & 3) << 30;
        for (int c = 0; c < 5; c++) word |= q(r, c) << (6 * c);
        put_word(block + 4 * r, word, 4);
        put_word(block + 64 + 2 * r, q(r, 5) | (q(r, 6) << 6) | ((q(r, 7) >> 2) << 12), 2);
    }
}

void section_repack_b7(uint8_t *block) {
    const block_codes_t q = read_codes(block, 7);
    for (int r = 0; r < 16; r++) {
        uint32_t word = (q(r, 7) & 15) << 28;
        for (int c = 0; c < 4; c++) word |= q(r, c) << (7 * c);
        put_word(block + 4 * r, word, 4);
        put_word(block + 64 + 2 * r, q(r, 4) | (q(r, 5) << 7) | (((q(r, 7) >> 4) & 3) << 14), 2);
        block[96 + r] = static_cast<uint8_t>(q(r, 6) | ((q(r, 7) >> 6) << 7));
    }
}

void section_repack_b8(uint8_t *block) {
    const block_codes_t q = read_codes(block, 8);
    for (int r = 0; r < 16; r++) {
        put_word(block + 4 * r, q(r, 0) | (q(r, 1) << 8) | (q(r, 2) << 16) | (q(r, 3) << 24), 4);
        put_word(block + 64 + 4 * r, q(r, 4) | (q(r, 5) << 8) | (q(r, 6) << 16) | (q(r, 7) << 24), 4);
    }
}

void quantize_group(const float *x, uint8_t codes[8], float *min, float *scale, float *sum) {
    float low = x[0], high = x[0], total = x[0];
    for (int j = 1; j < 8; j++) {
        low = fminf(low, x[j]);
        high = fmaxf(high, x[j]);
        total = total + x[j];
    }
    const float spread = (high - low) / 255.0f;
    *min = low;
    *scale = spread;
    *sum = total;
    for (int j = 0; j < 8; j++) {
        // The quotient lies in [0, 255] for a normal spread; with a
        // subnormal spread it may exceed 255 and only its low 8 bits
        // are kept (the error is below 1e-40). Scale 0, NaN and
        // infinities give a non-finite quotient and code 0.
        const float quotient = (x[j] - low) / spread;
        codes[j] = isfinite(quotient) ? static_cast<uint8_t>(lroundf(quotient)) : 0;
    }
}

void quantize_activations_task(void *opaque, size_t index) {
    const quantize_activations_args_t *args = static_cast<const quantize_activations_args_t *>(opaque);
    const uint64_t count = static_cast<uint64_t>(args->count), slices = static_cast<uint64_t>(args->slices);
    const int64_t begin = static_cast<int64_t>(index * count / slices);
    const int64_t end = static_cast<int64_t>((index * count + count) / slices);
    for (int64_t g = begin; g < end; g++) {
        quantize_group(args->x + 8 * g, args->codes + 8 * g, &args->mins[g], &args->scales[g], &args->sums[g]);
    }
}
