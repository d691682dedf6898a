// What the SSE4.1, AVX and AVX2 levels share: the sectioned block layout of
// widths 3 to 8, the activation quantiser of the integer path (widths 1 to
// 4) and the arrangement of the per-group data in group_buffer.
//
// Sectioned layout. A block keeps its 16 * b bytes and is cut into
// sections; a section holds one little-endian word per row, 16 words in
// row order (row r's word of a section at byte s with w-byte words lies at
// s + w * r). Code (r, 7) is split over the spare top bits.
//   b  bytes    word  bits of row r's word
//   1  0-15     u8    stored layout: bit c = (r, c)
//   2  0-31     u16   stored layout: bits 2c..2c+1 = (r, c)
//   3  0-31     u16   bits 3c..3c+2 = (r, c), c = 0..4; bit 15 = bit 2 of (r, 7)
//      32-47    u8    bits 0-2 = (r, 5); 3-5 = (r, 6); 6-7 = bits 0-1 of (r, 7)
//   4  0-31     u16   nibble c = (r, c), c = 0..3
//      32-63    u16   nibble c - 4 = (r, c), c = 4..7
//   5  0-63     u32   bits 5c..5c+4 = (r, c), c = 0..5; bits 30-31 = bits 0-1 of (r, 7)
//      64-79    u8    bits 0-4 = (r, 6); bits 5-7 = bits 2-4 of (r, 7)
//   6  0-63     u32   bits 6c..6c+5 = (r, c), c = 0..4; bits 30-31 = bits 0-1 of (r, 7)
//      64-95    u16   bits 0-5 = (r, 5); 6-11 = (r, 6); 12-15 = bits 2-5 of (r, 7)
//   7  0-63     u32   bits 7c..7c+6 = (r, c), c = 0..3; bits 28-31 = bits 0-3 of (r, 7)
//      64-95    u16   bits 0-6 = (r, 4); 7-13 = (r, 5); 14-15 = bits 4-5 of (r, 7)
//      96-111   u8    bits 0-6 = (r, 6); bit 7 = bit 6 of (r, 7)
//   8  0-63     u32   byte c = (r, c), c = 0..3
//      64-127   u32   byte c - 4 = (r, c), c = 4..7
// The level's repack entries (prefix_repack_b3 .. b8) are the functions
// below under the level's own names; widths 1 and 2 keep the stored layout.
#pragma once

#include "qmatmul/qmatmul.h"

// Rewrite one stored block of width 3 .. 8 in place into the sectioned
// layout. Plain scalar code (load time only), callable from every level.
void section_repack_b3(uint8_t *block);
void section_repack_b4(uint8_t *block);
void section_repack_b5(uint8_t *block);
void section_repack_b6(uint8_t *block);
void section_repack_b7(uint8_t *block);
void section_repack_b8(uint8_t *block);

// Defines a level's repack entries as the shared ones under its own names.
#define SECTION_REPACK_ENTRIES(prefix)                                       \
    void prefix##_repack_b3(uint8_t *block) { section_repack_b3(block); }    \
    void prefix##_repack_b4(uint8_t *block) { section_repack_b4(block); }    \
    void prefix##_repack_b5(uint8_t *block) { section_repack_b5(block); }    \
    void prefix##_repack_b6(uint8_t *block) { section_repack_b6(block); }    \
    void prefix##_repack_b7(uint8_t *block) { section_repack_b7(block); }    \
    void prefix##_repack_b8(uint8_t *block) { section_repack_b8(block); }

// Record of quantize_activations_task: task `index` of `slices` handles the
// groups [index * count / slices, (index + 1) * count / slices) (64-bit
// products). For each group g of x[8g .. 8g + 7]:
//   mins[g]   = fminf chain left to right (a NaN operand yields the other)
//   scales[g] = (fmaxf chain - mins[g]) / 255.0f (a division, never a reciprocal)
//   sums[g]   = x0 + x1 + ... + x7 left to right in float32 (= group_sums_task)
//   codes[8g + j] = low 8 bits of lroundf((xj - mins[g]) / scales[g]), or 0
//                   when that quotient is not finite (scale 0, NaN, inf)
struct quantize_activations_args_t {
    const float *x;   // count groups of 8 floats
    uint8_t *codes;   // 8 codes per group, group g at 8g
    float *mins;      // one per group
    float *scales;    // one per group
    float *sums;      // one per group
    int32_t count;    // groups
    int32_t slices;   // tasks the groups are cut into
};

// The quantiser of one group x[0..7] (the arithmetic described above).
void quantize_group(const float *x, uint8_t codes[8], float *min, float *scale, float *sum);

// One slice of the quantiser. A single scalar member serves the SSE4.1,
// AVX and AVX2 levels (the arithmetic is scalar libm calls and float32
// operations, so every level gets the same bits).
void quantize_activations_task(void *args, size_t index);

// Slices of the quantiser pass over `count` groups: min(count, threads^2)
// with a pool, from 256 groups on (a group costs some 80 ns, twenty times a
// group sum, so it pays to share out far sooner); otherwise one.
#define QUANTIZE_PARALLEL_GROUPS_MIN 256
static inline int32_t quantize_activations_slices(const cpu_device_t *dev, int64_t count) {
    if (dev->threadpool == nullptr || dev->thread_count <= 1 || count < QUANTIZE_PARALLEL_GROUPS_MIN) return 1;
    const int64_t slices = static_cast<int64_t>(dev->thread_count) * dev->thread_count;
    return static_cast<int32_t>(count < slices ? count : slices);
}

// The per-group data of the integer path for G groups, laid over a buffer
// of at least 20 * G bytes: codes (8G bytes), then mins, scales and sums
// (4G bytes each). On a 32-byte aligned buffer the float arrays are only
// 4-byte aligned in general: read them as scalars.
struct quantized_groups_t {
    uint8_t *codes;
    float *mins;
    float *scales;
    float *sums;
};
static inline quantized_groups_t quantized_groups_in(void *buffer, int64_t groups) {
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    quantized_groups_t data;
    data.codes = bytes;
    data.mins = reinterpret_cast<float *>(bytes + 8 * groups);
    data.scales = reinterpret_cast<float *>(bytes + 12 * groups);
    data.sums = reinterpret_cast<float *>(bytes + 16 * groups);
    return data;
}

// Bytes of group data per group on the integer path.
#define QUANTIZED_GROUP_BYTES 20

// The one-row integer members keep their group data on their own stack and
// work through their block columns in chunks of at most this many groups
// (20 KB); each output still receives its terms in ascending block column.
#define QUANTIZED_GROUPS_CHUNK 1024
