// Quantised weight matrices: the stored format, the argument records of the
// matrix-product op (51) and the repack op (52), and the scale-word and
// region helpers every backend shares. Needs no CPU-backend header, so GPU
// backends built for other platforms include it alone.
//
// Format. A matrix has M = 16 * nbr output rows and K = 8 * NBC input
// columns, NBC = nbc[0] + ... + nbc[7]. The input columns are first put in
// the order of `indices` (permuted column p multiplies input column
// indices[p]) and then grouped eight per block column; block columns are
// numbered by bit width ascending (first the nbc[0] 1-bit columns, ...).
// A block (16 rows x 8 columns of one block column) holds 128 unsigned
// b-bit codes in 16 * b bytes: one little-endian bit stream in which code
// i = 8r + c (row r, column c) sits at stream bits [b*i, b*i + b).
// `blocks` holds all blocks in regions by width ascending, each region
// ordered [block row][block column]; `metas` holds one block_meta_t per
// block in the same order. Weight = intercept + slope * code.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/backend.h"
#include "core/byte_count.h"

#define QMATMUL_BLOCK_ROWS 16     // output rows of a block
#define QMATMUL_BLOCK_COLUMNS 8   // input columns of a block
#define QMATMUL_MAX_BITS 8        // widths 1 .. 8

// The two scale words of a block, as stored (little-endian, intercept first).
struct block_meta_t {
    uint16_t intercept;
    uint16_t slope;
};
static_assert(sizeof(block_meta_t) == 4, "a block_meta_t is two 16-bit words");

// Argument record of op 51 (OP_QMATMUL): y[i][j] = sum over p < K of
// x[i][indices[p]] * w[j][p] for n input rows; overwrites y, adds no bias.
struct qmatmul_args_t {
    buffer_t *y;        // output: n rows of M floats, row stride M, at y_offset bytes
    buffer_t *x;        // input: n rows of K floats, row stride K, at x_offset bytes
    buffer_t *indices;  // int32[K] column permutation, from byte 0
    buffer_t *metas;    // block_meta_t per block, from byte 0
    buffer_t *blocks;   // the blocks, from byte 0, in the layout of the backend that runs the op
    int32_t n;          // input rows
    int32_t nbr;        // block rows (M / 16)
    int32_t nbc[QMATMUL_MAX_BITS];  // block columns of width 1 .. 8
    int32_t y_offset;   // byte offset of row 0 in y
    int32_t x_offset;   // byte offset of row 0 in x
};

// Argument record of op 52 (OP_REPACK_WEIGHTS): rewrites `blocks` in place,
// once, from the stored layout into the layout of the backend's kernels.
// With `width` 0 (as a zeroed record leaves it) the op rewrites the whole
// matrix. With `width` 1 .. 8 it rewrites only block rows [first_row,
// first_row + row_count) of that width's region, so a loader on the CPU can
// rewrite each piece of a matrix right after reading it, while its bytes are
// still in the cache; every block is still rewritten exactly once. Only the
// CPU implementation rewrites pieces: the loader sends them to CPU contexts
// alone, and the other backends repack whole matrices and fail a piece.
struct repack_args_t {
    buffer_t *blocks;  // the matrix's blocks (from byte 0)
    int32_t nbr;
    int32_t nbc[QMATMUL_MAX_BITS];
    int32_t width = 0;      // 0: the whole matrix; 1 .. 8: the piece below of this width
    int32_t first_row = 0;  // the piece's first block row
    int32_t row_count = 0;  // the piece's block rows
};

// ---- Scale words ---------------------------------------------------------
// A scale word: bit 15 sign, bits 10-14 exponent e, bits 0-9 mantissa m;
// value (-1)^s * m * 2^(e - 35), no implicit leading one, never normalised.
// Entry e is 2^(e - 35).
extern const float scale_exponent_table[32];

// Decodes a scale word in float32: (float(m) * 2^(e-35)) * (+-1). Exact.
// static: each instruction-set level gets its own copy.
static inline float scale_word_value(uint16_t word) {
    const float magnitude = static_cast<float>(word & 0x3FF) * scale_exponent_table[(word >> 10) & 31];
    // The sign goes in as a bit flip (the same bits as a multiplication by
    // -1): a branch on it would be mispredicted about once per block, since
    // signs are random.
    uint32_t bits;
    memcpy(&bits, &magnitude, sizeof(bits));
    bits ^= static_cast<uint32_t>(word & 0x8000) << 16;
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// ---- Shapes --------------------------------------------------------------
// Sum of the block columns, computed in 64 bits; entries <= 0 count as none
// (such widths are skipped everywhere).
static inline int64_t qmatmul_block_columns(const int32_t nbc[QMATMUL_MAX_BITS]) {
    int64_t total = 0;
    for (int b = 0; b < QMATMUL_MAX_BITS; b++) total += nbc[b] > 0 ? nbc[b] : 0;
    return total;
}

// Where the region of one bit width starts, in block columns before it
// (E_b), in block_meta_t entries and in bytes of `blocks`.
struct qmatmul_region_t {
    int64_t column;      // E_b: block columns of the narrower widths
    int64_t meta_index;  // nbr * E_b
    int64_t block_byte;  // 16 * nbr * sum over narrower w of w * nbc[w-1]
};

// The region of width `bits` (1 .. 8).
static inline qmatmul_region_t qmatmul_region(int32_t nbr, const int32_t nbc[QMATMUL_MAX_BITS], int bits) {
    qmatmul_region_t region = {0, 0, 0};
    for (int w = 1; w < bits; w++) {
        const int64_t count = nbc[w - 1] > 0 ? nbc[w - 1] : 0;
        region.column += count;
        region.block_byte += 16 * static_cast<int64_t>(w) * count * nbr;
    }
    region.meta_index = region.column * nbr;
    return region;
}

// Bytes of `blocks` a matrix fills (16 * nbr * sum of b * nbc[b - 1]) as a
// range length: -1 past INT32_MAX or for a negative nbr (op_range_bytes).
static inline int64_t qmatmul_block_bytes(int32_t nbr, const int32_t nbc[QMATMUL_MAX_BITS]) {
    int64_t width_sum = 0;  // at most 36 * (2^31 - 1)
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) width_sum += nbc[b - 1] > 0 ? b * int64_t{nbc[b - 1]} : 0;
    return op_range_bytes({16, nbr, width_sum});
}

// The bytes op 51 touches in each argument buffer (-1 when a count does not
// fit a range), from the record's shape alone. Every implementation checks
// these ranges before it reads a block: the host implementation refuses a
// record whose ranges leave their buffers, and the backends decline it so
// that the host reports it.
struct qmatmul_ranges_t {
    int64_t y;        // n rows of M floats at y_offset
    int64_t x;        // n rows of K floats at x_offset
    int64_t indices;  // K column indices
    int64_t metas;    // one block_meta_t per block
    int64_t blocks;   // 16 * b bytes per block of width b
};
static inline qmatmul_ranges_t qmatmul_ranges(const qmatmul_args_t *args) {
    const int64_t n = args->n, nbr = args->nbr, block_columns = qmatmul_block_columns(args->nbc);
    return {op_range_bytes({n, 16, nbr, 4}), op_range_bytes({n, 8, block_columns, 4}),
            op_range_bytes({8, block_columns, 4}), op_range_bytes({nbr, block_columns, 4}),
            qmatmul_block_bytes(args->nbr, args->nbc)};
}

// The offset of a product record that is not a whole number of floats,
// "y_offset" or "x_offset" (null when both are). The host implementation
// refuses such a record, and the CPU implementation declines it to the
// host: neither reads or writes a float across such an offset.
static inline const char *qmatmul_offset_not_whole(const qmatmul_args_t *args) {
    if (args->y_offset % 4 != 0) return "y_offset";
    if (args->x_offset % 4 != 0) return "x_offset";
    return nullptr;
}

// The field that puts a piece of a repack record (width 1 .. 8) outside
// the matrix: "width" outside 1 .. 8, "first_row" or "row_count" for rows
// before the first or past the last block row. Null for a piece inside the
// matrix and for a whole-matrix record (width 0).
static inline const char *repack_piece_outside(const repack_args_t *args) {
    if (args->width == 0) return nullptr;
    if (args->width < 1 || args->width > QMATMUL_MAX_BITS) return "width";
    if (args->first_row < 0) return "first_row";
    if (args->row_count < 0 || args->first_row > args->nbr - args->row_count) return "row_count";
    return nullptr;
}
