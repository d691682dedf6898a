// The CPU side of the quantised matrix product: the code unpackers, the
// instruction-set levels and their kernel tables, and the band driver.
// The stored format and the argument records are in qmatmul_format.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/backend.h"
#include "core/cpu/cpu_device.h"
#include "core/cpu/parallel_run.h"
#include "core/cpu/threadpool.h"
#include "qmatmul/qmatmul_format.h"

#define QMATMUL_ISA_BLOCKS 5      // instruction-set levels of the kernel tables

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

// For every block row h of [h_begin, h_end), adds the terms of blocks
// (h, k_begin) .. (h, k_end - 1) to the band's outputs of block row h, in
// ascending block column:
//   tile[((h - h_begin) * rows + i) * 16 + r] += term of block (h, k) for input row i, lane r,
// with the arithmetic of the level's one-row member, so every row gets bit
// for bit its one-row result once all block columns have been added in
// order. tile: float[h_end - h_begin][rows][16], any 4-byte alignment.
// Reads only the groups [k_begin, k_end) of the band; cannot fail, never
// allocates. Several block rows in one call let a level share each input it
// loads among their blocks.
typedef void (*qmatmul_band_fn)(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, int64_t k_begin,
                                int64_t k_end, float *tile);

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
// at page boundaries). Six rows side by side keep more lines in flight
// than three on matrices of short rows (16 KB per block row at 2048
// inputs and 4 bits) and when memory is slow to answer; seven were no
// faster and eight slower.
#define QMATMUL_ROW_GROUP 6
#define QMATMUL_ROW_PREFETCH_BYTES 4096

// Prefetches the 16 * bits bytes of the block `distance` bytes past
// `block` (one hint per cache line; narrower blocks share lines).
static inline void qmatmul_prefetch_at(const uint8_t *block, int bits, int64_t distance) {
    for (int offset = 0; offset < 16 * bits; offset += 64) __builtin_prefetch(block + distance + offset, 0, 3);
}
// Whether the block `column_byte` bytes into its row starts a new 64 bytes
// of the row: blocks narrower than a cache line share their hint, one per
// 64 bytes still reaching every line of the row.
static inline bool qmatmul_prefetch_due(int64_t column_byte, int bits) {
    return 16 * bits >= 64 || (column_byte & 63) < 16 * bits;
}
static inline void qmatmul_prefetch_ahead(const uint8_t *block, int bits) {
    qmatmul_prefetch_at(block, bits, QMATMUL_ROW_PREFETCH_BYTES);
}

// Prefetching for a group of `rows` consecutive block rows of `nbc` blocks
// of `bits` that are read side by side: `near` bytes ahead while that stays
// within the row. Past the row's end lies the next row, which the group is
// reading already, so from block column `switch_column` on the hint goes to
// the same place in the next group's rows, `far` bytes ahead, when
// `next_group` says the caller reads those rows next (the rows beyond its
// range may be another thread's). Short rows (the narrow regions of a mixed
// matrix) would otherwise start every group cold.
struct qmatmul_group_prefetch_t {
    int64_t switch_column;  // first block column whose hint goes to the next group
    int64_t far;            // that hint's distance
    int64_t near;           // the distance before it
    int64_t near_groups;    // groups ahead of the rows the near hints reach (far: one more)
};
static inline qmatmul_group_prefetch_t qmatmul_group_prefetch(int64_t nbc, int bits, int rows, bool next_group,
                                                               int64_t near) {
    const int64_t row_bytes = 16 * bits * nbc;
    qmatmul_group_prefetch_t plan;
    plan.near = near;
    plan.near_groups = 0;
    plan.far = near + (rows - 1) * row_bytes;
    plan.switch_column = next_group ? (row_bytes - near + 16 * bits - 1) / (16 * bits) : INT64_MAX;
    return plan;
}
// The same plan for `near` bytes (a whole number of blocks) in the group's
// own reading order, for rows of any length: the hint of block (h + r, k)
// goes to the block that row r of the group reads near / (16 * bits)
// columns later, in this group or one after it. When rows are shorter
// than `near`, that is two or more groups ahead; the caller checks that
// the rows reached are its own.
static inline qmatmul_group_prefetch_t qmatmul_group_prefetch_ahead(int64_t nbc, int bits, int rows, int64_t near) {
    const int64_t row_bytes = 16 * bits * nbc, columns = near / (16 * bits);
    qmatmul_group_prefetch_t plan;
    plan.near_groups = columns / nbc;
    plan.near = near + plan.near_groups * (rows - 1) * row_bytes;
    plan.far = plan.near + (rows - 1) * row_bytes;
    plan.switch_column = (plan.near_groups + 1) * nbc - columns;
    return plan;
}
// The AVX-512F one-row kernel's distance: with QMATMUL_ROW_GROUP rows side
// by side, half of QMATMUL_ROW_PREFETCH_BYTES per row measured a little
// faster (likely fewer lines waiting in the first-level cache, whose sets
// the rows share: their starts are a multiple of 4 KB apart at most widths).
#define QMATMUL_GROUP_PREFETCH_BYTES 2048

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
