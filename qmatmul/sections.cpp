// The sectioned block layout of the SSE4.1, AVX and AVX2 levels (table in
// qmatmul/sections.h) and the activation quantiser of their integer path.
// Baseline code: both run on any level that calls them.
#include "qmatmul/sections.h"

#include <math.h>
#include <string.h>

// The words of both layouts are little-endian, as is every processor these
// levels run on: a word is moved with one load or store.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the sectioned layout is written with little-endian loads and stores"
#endif

namespace {

// Stores the low `bytes` bytes of `word` little-endian at `out`.
void put_word(uint8_t *out, uint32_t word, int bytes) { memcpy(out, &word, static_cast<size_t>(bytes)); }

// The codes of a stored block of width B, read row by row from a copy
// taken first (the sections overwrite the block): row r is B bytes, a
// little-endian word with column c at bits [B*c, B*c + B). Each row is one
// 8-byte load (the copy has 8 spare bytes for the last row), with the
// bytes of the next row masked off.
template <int B>
struct stored_rows_t {
    uint8_t copy[16 * B + 8];
    explicit stored_rows_t(const uint8_t *block) {
        memcpy(copy, block, 16 * B);
        memset(copy + 16 * B, 0, 8);
    }
    uint64_t row(int r) const {
        uint64_t word;
        memcpy(&word, copy + B * r, 8);
        return B == 8 ? word : word & ((1ull << (8 * B)) - 1);
    }
};

}  // namespace

// Each section word below is taken straight from the row word: runs of
// whole codes keep their bit positions, and only the split last column
// moves (code c of the row at bits [B*c, B*c + B)).
void section_repack_b3(uint8_t *block) {
    const stored_rows_t<3> stored(block);
    for (int r = 0; r < 16; r++) {
        const uint64_t row = stored.row(r);
        // Codes 0-4, then bit 2 of code 7 (row bit 23) at bit 15.
        put_word(block + 2 * r, static_cast<uint32_t>((row & 0x7FFF) | ((row >> 23) & 1) << 15), 2);
        // Codes 5, 6 and bits 0-1 of code 7: row bits 15-22.
        block[32 + r] = static_cast<uint8_t>(row >> 15);
    }
}

// Width 4: row r's codes 0-3 are stored bytes 4r, 4r + 1 and codes 4-7
// bytes 4r + 2, 4r + 3, already in the order of the sections' words.
void section_repack_b4(uint8_t *block) {
    const stored_rows_t<4> stored(block);
    for (int r = 0; r < 16; r++) {
        memcpy(block + 2 * r, stored.copy + 4 * r, 2);
        memcpy(block + 32 + 2 * r, stored.copy + 4 * r + 2, 2);
    }
}

void section_repack_b5(uint8_t *block) {
    const stored_rows_t<5> stored(block);
    for (int r = 0; r < 16; r++) {
        const uint64_t row = stored.row(r);
        // Codes 0-5 and bits 0-1 of code 7 (row bits 35-36) at bits 30-31.
        put_word(block + 4 * r, static_cast<uint32_t>((row & 0x3FFFFFFF) | ((row >> 35) & 3) << 30), 4);
        // Code 6 and bits 2-4 of code 7 (row bits 37-39) at bits 5-7.
        block[64 + r] = static_cast<uint8_t>(((row >> 30) & 31) | ((row >> 37) & 7) << 5);
    }
}

void section_repack_b6(uint8_t *block) {
    const stored_rows_t<6> stored(block);
    for (int r = 0; r < 16; r++) {
        const uint64_t row = stored.row(r);
        // Codes 0-4 and bits 0-1 of code 7 (row bits 42-43) at bits 30-31.
        put_word(block + 4 * r, static_cast<uint32_t>((row & 0x3FFFFFFF) | ((row >> 42) & 3) << 30), 4);
        // Codes 5, 6 and bits 2-5 of code 7 (row bits 44-47) at bits 12-15.
        put_word(block + 64 + 2 * r, static_cast<uint32_t>(((row >> 30) & 0xFFF) | ((row >> 44) & 15) << 12), 2);
    }
}

void section_repack_b7(uint8_t *block) {
    const stored_rows_t<7> stored(block);
    for (int r = 0; r < 16; r++) {
        const uint64_t row = stored.row(r);
        // Codes 0-3 and bits 0-3 of code 7 (row bits 49-52) at bits 28-31.
        put_word(block + 4 * r, static_cast<uint32_t>((row & 0xFFFFFFF) | ((row >> 49) & 15) << 28), 4);
        // Codes 4, 5 and bits 4-5 of code 7 (row bits 53-54) at bits 14-15.
        put_word(block + 64 + 2 * r, static_cast<uint32_t>(((row >> 28) & 0x3FFF) | ((row >> 53) & 3) << 14), 2);
        // Code 6 and bit 6 of code 7 (row bit 55) at bit 7.
        block[96 + r] = static_cast<uint8_t>(((row >> 42) & 127) | ((row >> 55) & 1) << 7);
    }
}

// Width 8: code (r, c) is stored byte 8r + c; the sections take bytes
// 8r .. 8r + 3 and 8r + 4 .. 8r + 7 of every row.
void section_repack_b8(uint8_t *block) {
    const stored_rows_t<8> stored(block);
    for (int r = 0; r < 16; r++) {
        memcpy(block + 4 * r, stored.copy + 8 * r, 4);
        memcpy(block + 64 + 4 * r, stored.copy + 8 * r + 4, 4);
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
