// Quantised weight matrices: the stored format, the argument records of the
// matrix-product op (51) and the repack op (52), and what every
// instruction-set level of the CPU kernels shares.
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

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/backend.h"
#include "core/cpu/cpu_device.h"
#include "core/cpu/parallel_run.h"
#include "core/cpu/threadpool.h"

#define QMATMUL_BLOCK_ROWS 16     // output rows of a block
#define QMATMUL_BLOCK_COLUMNS 8   // input columns of a block
#define QMATMUL_MAX_BITS 8        // widths 1 .. 8
#define QMATMUL_ISA_BLOCKS 5      // instruction-set levels of the kernel tables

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
struct repack_args_t {
    buffer_t *blocks;  // the matrix's blocks (from byte 0)
    int32_t nbr;
    int32_t nbc[QMATMUL_MAX_BITS];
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

// ---- Code unpacking (stored layout) ----------------------------------------
// The 128 codes of one stored block of width 3, 5, 6 or 7, in code order
// (codes[8r + c] = row r, column c). Widths 1, 2, 4 and 8 need no unpacker.
void unpack_bits3(const uint8_t *block, uint32_t codes[128]);
void unpack_bits5(const uint8_t *block, uint32_t codes[128]);
void unpack_bits6(const uint8_t *block, uint32_t codes[128]);
void unpack_bits7(const uint8_t *block, uint32_t codes[128]);
// Any width 1 .. 8: a little-endian bit reader over the block's 16 * bits bytes.
void unpack_block_codes(const uint8_t *block, int bits, uint32_t codes[128]);

// ---- Instruction-set levels ------------------------------------------------
// The level index of the kernel and repack tables: the highest level in
// isa_flags wins. Op 51 and op 52 both choose through this function, so a
// matrix is always multiplied in the layout it was repacked into.
enum : int32_t {
    QMATMUL_ISA_AVX512F = 0,
    QMATMUL_ISA_AVX2 = 1,
    QMATMUL_ISA_AVX = 2,
    QMATMUL_ISA_SSE41 = 3,
    QMATMUL_ISA_SSE2 = 4,
};
static inline int32_t qmatmul_isa_block(int32_t isa_flags) {
    if (isa_flags & ISA_AVX512F) return QMATMUL_ISA_AVX512F;
    if (isa_flags & ISA_AVX2) return QMATMUL_ISA_AVX2;
    if (isa_flags & ISA_AVX) return QMATMUL_ISA_AVX;
    if (isa_flags & ISA_SSE4_1) return QMATMUL_ISA_SSE41;
    return QMATMUL_ISA_SSE2;
}

// ---- The kernel contract ---------------------------------------------------
// A member receives one bit-width region: `metas` and `blocks` advanced to
// the region (block (h, k) is entry h * nbc + k of both; blocks are 16 * b
// bytes in the level's repacked layout); nbc >= 1 block columns, nbr >= 0
// block rows. Members add to their output, never allocate, cannot fail and
// never see `indices`.
//
// One input row, one region on its own (op 51 runs the one-row block
// kernels below through its driver, all regions in one pass; these members
// serve tests and tools that multiply one region): x = the region's
// permuted input (8 floats per block column); for every block row h and
// lane r < 16
//   y[16h + r] += sum over k of (slope(h,k) * sum_c code(h,k)[r][c] * x[8k + c]
//                                + intercept(h,k) * S_k),  S_k = x[8k] + ... + x[8k + 7].
// Each output is accumulated by one task in ascending block column.
typedef void (*qmatmul_matvec_fn)(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,
                                  int32_t nbc, int32_t nbr, float *y);

// Several input rows, one region on its own (op 51 itself runs the block
// kernels below through its driver; these members serve tests and tools
// that multiply one region): x = float[nbc][n][8] (element (k * n + i) * 8
// + c); tile_accumulator float[nbr][n][16] (element (h * n + i) * 16 + r
// accumulates y[i][16h + r]). group_buffer holds group_bytes_per_group
// (level record) * n * nbc bytes, 32-byte aligned, no contents on entry;
// the member fills it itself. worker_scratch is 64 * threads * n bytes
// (worker w owns 64 * n bytes at 64 * n * w), null on levels whose
// scratch_alignment is 0. Row i of the result is bit for bit the one-row
// result of row i alone.
typedef void (*qmatmul_matmul_fn)(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,
                                  int32_t nbc, int32_t nbr, int32_t n, void *group_buffer, void *worker_scratch,
                                  float *tile_accumulator);

// The block kernel of the several-row path: the part of one product that
// a level supplies; the driver (cpu_qmatmul, and the members through
// qmatmul_matmul_by_band) lays out the inputs and the group data, splits
// the work and calls it. A band is `rows` consecutive input rows of one
// bit-width region, each array laid out [block column][row in band]:
// group (k, i) = k * rows + i.
struct qmatmul_band_t {
    const float *x;          // float[nbc][rows][8]: permuted inputs
    const float *sums;       // float[nbc][rows]: group sums x0 + ... + x7, left to right
    const uint8_t *codes;    // integer path: uint8[nbc][rows][8] activation codes, else null
    const float *mins;       // integer path: float[nbc][rows] group minimums, else null
    const float *scales;     // integer path: float[nbc][rows] group scales, else null
    const uint16_t *metas;   // the region's scale words: block (h, k) at 2 * (h * nbc + k)
    const uint8_t *blocks;   // the region's blocks in the level's layout, 16 * b bytes each
    int64_t nbc;             // block columns of the region
    int64_t rows;            // input rows of the band, >= 1
};

// Adds the terms of blocks (h, k_begin) .. (h, k_end - 1) to the band's
// outputs of block row h, in ascending block column:
//   tile[16 * i + r] += term of block (h, k) for input row i, lane r,
// with the arithmetic of the level's one-row member, so every row gets bit
// for bit its one-row result once all block columns have been added in
// order. tile: float[rows][16], any 4-byte alignment. Reads only the
// groups [k_begin, k_end) of the band; cannot fail, never allocates.
typedef void (*qmatmul_band_fn)(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile);

// The block kernel of the one-row path, over a band of one row (band->rows
// is 1: x, sums and the integer path's data are those of the row): adds
// the terms of every block column of block rows [h_begin, h_end) to
// y[16h .. 16h + 15], in ascending block column, exactly as the level's
// one-row member does. y: the output row (any 4-byte alignment).
typedef void (*qmatmul_row_fn)(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, float *y);

// Rewrites one stored block (16 * b bytes) in place into a level's layout.
typedef void (*repack_fn)(uint8_t *block);

// The do-nothing repack entry, for widths whose layout is the stored one.
void repack_stored(uint8_t *block);

// The kernel table: path 0 (one row) and path 1 (several rows), by
// isa_block and width (entry [path][isa_block][b - 1]). Every entry is
// filled: a level without kernels in this build uses the next level down.
struct qmatmul_kernel_table_t {
    qmatmul_matvec_fn matvec[QMATMUL_ISA_BLOCKS][QMATMUL_MAX_BITS];  // path 0
    qmatmul_matmul_fn matmul[QMATMUL_ISA_BLOCKS][QMATMUL_MAX_BITS];  // path 1, one region
    qmatmul_band_fn band[QMATMUL_ISA_BLOCKS][QMATMUL_MAX_BITS];      // path 1's block kernels
    qmatmul_row_fn row[QMATMUL_ISA_BLOCKS][QMATMUL_MAX_BITS];        // path 0's block kernels
};
extern const qmatmul_kernel_table_t qmatmul_kernel_table;

// repack_table[isa_block][b - 1]; follows the same fallback as the kernels.
extern const repack_fn repack_table[QMATMUL_ISA_BLOCKS][QMATMUL_MAX_BITS];

// What cpu_qmatmul allocates for the several-row members of a level.
struct qmatmul_level_t {
    const char *name;               // "sse2", ...: the level whose kernels fill the row
    int32_t serving_isa_block;      // that level's isa_block (itself unless it fell back)
    int32_t group_bytes_per_group;  // group_buffer bytes per (row, block column): 4 or 20
    int32_t scratch_alignment;      // worker_scratch alignment; 0 = none allocated (null)
};
extern const qmatmul_level_t qmatmul_levels[QMATMUL_ISA_BLOCKS];

// Levels with 20 group bytes run widths 1 .. QMATMUL_INTEGER_WIDTHS on the
// integer path (quantised activation codes, minimums and scales besides
// the sums); levels with 4 bytes use sums alone at every width.
#define QMATMUL_INTEGER_WIDTHS 4
static inline bool qmatmul_integer_path(const qmatmul_level_t &level, int bits) {
    return level.group_bytes_per_group == 20 && bits <= QMATMUL_INTEGER_WIDTHS;
}

// ---- The several-row driver shared by every level ----------------------------
// The per-group data of groups [0, count) of x (float[count][8]), as the
// band kernels read them: sums[g] = x[8g] + ... + x[8g + 7] left to right;
// with `integer`, also the activation codes, minimums and scales of
// quantize_activations_task. Pointers unused by the path may be null.
void qmatmul_group_data(const float *x, int64_t count, bool integer, float *sums, uint8_t *codes, float *mins,
                        float *scales);

// The old member contract (qmatmul_matmul_fn) over a level's block kernel:
// group data of the region's nbc * n groups into group_buffer (integer
// path: the quantized layout of sections.h, else float sums), then every
// block row's band over all block columns, one task per block row.
void qmatmul_matmul_by_band(cpu_device_t *dev, qmatmul_band_fn band, bool integer, const float *x,
                            const uint16_t *metas, const uint8_t *blocks, int32_t nbc, int32_t nbr, int32_t n,
                            void *group_buffer, float *tile_accumulator);

// ---- Shared pieces of the kernels ------------------------------------------
// Record of group_sums_task (each level has its own copy of the task): the
// groups [a * count / slices, (a + 1) * count / slices) of item a, each sum
// x[8g] + x[8g + 1] + ... + x[8g + 7] strictly left to right.
struct group_sums_args_t {
    const float *x;  // count groups of 8 floats
    float *sums;     // count outputs
    int32_t count;
    int32_t slices;
};

// The one-row block kernels interleave this many block rows (one chain
// of multiply-adds per block row, each output's own order unchanged) and
// prefetch each block row's stream this many bytes ahead: a one-row
// product reads every weight once, and without both the core has too few
// loads in flight to keep up with memory (the hardware prefetchers stop
// at page boundaries).
#define QMATMUL_ROW_GROUP 3
#define QMATMUL_ROW_PREFETCH_BYTES 4096

// Prefetches the 16 * bits bytes of the block QMATMUL_ROW_PREFETCH_BYTES
// past `block` (one hint per cache line; narrower blocks share lines).
static inline void qmatmul_prefetch_ahead(const uint8_t *block, int bits) {
    for (int offset = 0; offset < 16 * bits; offset += 64) {
        __builtin_prefetch(block + QMATMUL_ROW_PREFETCH_BYTES + offset, 0, 3);
    }
}

// The one-row members keep their group sums on their own stack; they work
// through their block columns in chunks of at most this many so the stack
// use stays bounded whatever the matrix (8 KB of sums).
#define QMATMUL_MATVEC_SUMS_CHUNK 2048

// Runs task(context, i) for i < range: on the device's pool when it has
// more than one thread and range > 1, otherwise in order on this thread.
static inline void qmatmul_parallelize(const cpu_device_t *dev, pthreadpool_task_1d_t task, void *context,
                                       size_t range) {
    parallel_run_1d(dev, task, context, range);
}

// Below this many groups a group-sum pass (a few microseconds of work)
// runs as one slice on the calling thread: waking the pool would cost more.
#define QMATMUL_PARALLEL_GROUPS_MIN 4096

// Slices of `items` groups for a cheap per-group pass: min(items,
// threads^2), at least 1; one when the pass is too small to share.
static inline int32_t qmatmul_cheap_slices(const cpu_device_t *dev, int64_t items) {
    if (items < QMATMUL_PARALLEL_GROUPS_MIN) return 1;
    const int64_t threads = dev->threadpool != nullptr ? dev->thread_count : 1;
    int64_t slices = threads * threads;
    if (items < slices) slices = items;
    return slices < 1 ? 1 : static_cast<int32_t>(slices);
}
