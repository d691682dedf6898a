// The CPU implementation of op 51. It picks the instruction-set level from
// isa_flags, puts the input columns in permuted order beside their group
// data (one pass of the pool) and runs the level's block kernels over all
// bit-width regions in one more pass: for one input row on slices of block
// rows straight into y, for several rows on bands of rows and groups of
// block rows. Its work buffers are kept on the device between calls.
#include <stdlib.h>
#include <string.h>

#include "core/cpu/cpu_ops_common.h"
#include "core/op_impls.h"
#include "core/platform.h"
#include "qmatmul/qmatmul.h"
#include "qmatmul/qmatmul_ops.h"
#include "qmatmul/sections.h"

void *qmatmul_default_work_alloc(int64_t size, int64_t alignment) { return cpu_work_alloc(size, alignment); }

void qmatmul_work_free(void *pointer) { platform_aligned_free(pointer); }

void *(*qmatmul_work_alloc)(int64_t size, int64_t alignment) = qmatmul_default_work_alloc;

namespace {

// A kept work buffer of the device, from qmatmul_work_alloc when it must
// grow; null on failure.
void *work_buffer(cpu_device_t *dev, int32_t slot, int64_t bytes, int64_t alignment) {
    return cpu_device_work(dev, slot, bytes, alignment, qmatmul_work_alloc);
}

// ---- Several rows ---------------------------------------------------------------
// The rows are cut into bands of QMATMUL_BAND_ROWS. Each buffer holds one
// contiguous part per band (band b starts at row r0 and has R rows):
//   inputs at r0 * K floats:         float[NBC][R][8], group (q, i) = x[r0 + i][indices[8q .. 8q + 7]]
//   group data at r0 * NBC * bytes:  the group data of the band's NBC * R groups (group q * R + i)
//   tile at r0 * M floats:           float[nbr][R][16], (h, i, r) accumulates y[r0 + i][16h + r]
// so a band's inputs are one contiguous stream, read in order. One item
// computes the outputs of up to QMATMUL_ITEM_BLOCK_ROWS block rows for one
// band. It walks the block columns of every region in ascending order in
// tiles of QMATMUL_TILE_COLUMNS, whose inputs (256 KB for 64 rows) stay in
// the second-level cache while every block row of the item uses them; within
// a tile, groups of QMATMUL_GROUP_BLOCK_ROWS block rows take the inputs
// QMATMUL_BAND_COLUMNS block columns at a time and apply each such piece to
// all the group's block rows while it is in the first-level cache. Every
// output gets its block terms in ascending block column from exactly one
// item, so neither the thread count nor the row count changes a bit of the
// result.
#define QMATMUL_BAND_ROWS 64
#define QMATMUL_BAND_COLUMNS 8
#define QMATMUL_ITEM_BLOCK_ROWS 64
#define QMATMUL_GROUP_BLOCK_ROWS 8
#define QMATMUL_TILE_COLUMNS 128
// Block rows per call of a block kernel (which may share its loads of the
// inputs among them).
#define QMATMUL_CALL_BLOCK_ROWS 2
// Input rows gathered together by the preparation pass.
#define QMATMUL_GATHER_ROWS 8
// At most this many rows per pass (a chunk): beyond it a pass gains
// nothing (bands are independent), and the kept buffers stay bounded.
#define QMATMUL_CHUNK_ROWS 512

struct product_context_t {
    const float *x;           // float[rows][K]: the chunk's input rows
    const uint32_t *indices;  // int32[K], used as unsigned element indices
    float *y;                 // float[rows][M]: the chunk's output rows
    const uint16_t *metas;    // the whole matrix
    const uint8_t *blocks;
    const int32_t *nbc;       // block columns per width
    qmatmul_region_t regions[QMATMUL_MAX_BITS];
    const qmatmul_band_fn *kernels;  // the level's several-row block kernels by width - 1
    const qmatmul_row_fn *row_kernels;  // its one-row block kernels by width - 1
    bool integer_level;       // the level runs widths 1-4 on the integer path
    int64_t group_bytes;      // per group
    float *inputs;            // layouts above
    uint8_t *groups;
    float *tile;
    int64_t k_columns, block_columns, m_outputs, nbr;
    int64_t rows;             // in this chunk
    int64_t bands;
    int64_t item_block_rows;  // block rows per item
    int64_t row_groups;       // ceil(nbr / item_block_rows)
    int64_t prepare_slices;   // column slices per band of the preparation pass
    int64_t row_slices;       // one row: slices of block rows
};

// Rows [*first, *first + *count) of band b.
void band_rows(const product_context_t *context, int64_t b, int64_t *first, int64_t *count) {
    *first = b * QMATMUL_BAND_ROWS;
    *count = context->rows - *first < QMATMUL_BAND_ROWS ? context->rows - *first : QMATMUL_BAND_ROWS;
}

// The band record of width `bits` for band b (first row r0, R rows).
qmatmul_band_t band_record(const product_context_t *context, int bits, int64_t r0, int64_t rows) {
    const qmatmul_region_t &region = context->regions[bits - 1];
    const int64_t groups = context->block_columns * rows, first = region.column * rows;
    uint8_t *data = context->groups + r0 * context->block_columns * context->group_bytes;
    qmatmul_band_t band = {};
    band.x = context->inputs + r0 * context->k_columns + 8 * first;
    if (context->integer_level) {
        const quantized_groups_t quantized = quantized_groups_in(data, groups);
        band.sums = quantized.sums + first;
        band.codes = quantized.codes + 8 * first;
        band.mins = quantized.mins + first;
        band.scales = quantized.scales + first;
    } else {
        band.sums = reinterpret_cast<const float *>(data) + first;
    }
    band.metas = context->metas + 2 * region.meta_index;
    band.blocks = context->blocks + region.block_byte;
    band.nbc = context->nbc[bits - 1];
    band.rows = rows;
    return band;
}

// Gathers groups [begin, end) of COUNT consecutive input rows (row r at
// row + r * k_columns) into out: group q of row r at
// out + (q - begin) * stride + 8 * r. Meanwhile it asks for the cache
// lines of the `ahead` bytes that follow those rows (the next rows to
// gather), spread over the loop: the permuted reads would otherwise fetch
// them one random cache line at a time from memory.
template <int COUNT>
void gather_groups(const float *row, int64_t k_columns, const uint32_t *indices, int64_t begin, int64_t end,
                   float *out, int64_t stride, int64_t ahead) {
    const char *next = reinterpret_cast<const char *>(row + COUNT * k_columns);
    const int64_t lines = ahead / 64, step = (lines + (end - begin) - 1) / (end - begin);
    int64_t line = 0;
    for (int64_t q = begin; q < end; q++, out += stride) {
        const uint32_t *columns = indices + 8 * q;
        for (int c = 0; c < 8; c++) {
            const uint32_t column = columns[c];
#pragma GCC unroll 8
            for (int r = 0; r < COUNT; r++) out[8 * r + c] = row[r * k_columns + column];
        }
        for (const int64_t last = line + step < lines ? line + step : lines; line < last; line++) {
            __builtin_prefetch(next + 64 * line, 0, 2);
        }
    }
}

// Preparation item a: band a / S, block columns of slice a % S (S slices):
// gathers the permuted inputs and forms their group data.
void prepare_task(void *opaque, size_t a) {
    const product_context_t *context = static_cast<const product_context_t *>(opaque);
    const int64_t b = static_cast<int64_t>(a) / context->prepare_slices;
    int64_t r0, rows, q_begin, q_end;
    band_rows(context, b, &r0, &rows);
    threadpool_slice(context->block_columns, context->prepare_slices, static_cast<int64_t>(a) % context->prepare_slices,
                     &q_begin, &q_end);
    for (int bits = 1; bits <= QMATMUL_MAX_BITS; bits++) {
        const int64_t region_begin = context->regions[bits - 1].column;
        const int64_t region_end = region_begin + (context->nbc[bits - 1] > 0 ? context->nbc[bits - 1] : 0);
        const int64_t begin = q_begin > region_begin ? q_begin : region_begin;
        const int64_t end = q_end < region_end ? q_end : region_end;
        if (begin >= end) continue;
        const qmatmul_band_t band = band_record(context, bits, r0, rows);
        float *inputs = const_cast<float *>(band.x);
        // QMATMUL_GATHER_ROWS rows at a time: the permuted reads stay
        // within that many input rows, which the second-level cache holds,
        // and each group's inputs of those rows are written side by side
        // (whole cache lines) instead of one row's at every band stride.
        const int64_t k_columns = context->k_columns;
        int64_t i = 0;
        for (; i + QMATMUL_GATHER_ROWS <= rows; i += QMATMUL_GATHER_ROWS) {
            const int64_t after = rows - i - QMATMUL_GATHER_ROWS;
            const int64_t ahead = 4 * k_columns * (after < QMATMUL_GATHER_ROWS ? after : QMATMUL_GATHER_ROWS);
            gather_groups<QMATMUL_GATHER_ROWS>(context->x + (r0 + i) * k_columns, k_columns, context->indices, begin,
                                               end, inputs + ((begin - region_begin) * rows + i) * 8, 8 * rows, ahead);
        }
        for (; i < rows; i++) {
            gather_groups<1>(context->x + (r0 + i) * k_columns, k_columns, context->indices, begin, end,
                             inputs + ((begin - region_begin) * rows + i) * 8, 8 * rows, 0);
        }
        const int64_t first = (begin - region_begin) * rows, count = (end - begin) * rows;
        const bool integer = band.codes != nullptr && bits <= QMATMUL_INTEGER_WIDTHS;
        qmatmul_group_data(band.x + 8 * first, count, integer, const_cast<float *>(band.sums) + first,
                           integer ? const_cast<uint8_t *>(band.codes) + 8 * first : nullptr,
                           integer ? const_cast<float *>(band.mins) + first : nullptr,
                           integer ? const_cast<float *>(band.scales) + first : nullptr);
    }
}

// The end of the piece that starts at `begin`: `step` further, or `end`
// when that comes first.
int64_t piece_end(int64_t begin, int64_t end, int64_t step) { return end - begin < step ? end : begin + step; }

// Asks for cache lines [first, last) of the inputs at `start`.
void prefetch_lines(const char *start, int64_t first, int64_t last) {
    for (int64_t line = first; line < last; line++) __builtin_prefetch(start + 64 * line, 0, 2);
}

// Applies the inputs of block columns [k0, k1) to block rows [g0, g1), in
// calls of QMATMUL_CALL_BLOCK_ROWS block rows; the tile starts at block
// row g0. Before each call it asks for a share of the cache lines of the
// inputs of block columns [k1, k2).
void apply_piece(const qmatmul_band_t &band, qmatmul_band_fn kernel, int64_t g0, int64_t g1, int64_t k0, int64_t k1,
                 int64_t k2, float *tile) {
    const char *next = reinterpret_cast<const char *>(band.x + k1 * band.rows * 8);
    const int64_t next_lines = (k2 - k1) * band.rows * 32 / 64;
    const int64_t calls = (g1 - g0 + QMATMUL_CALL_BLOCK_ROWS - 1) / QMATMUL_CALL_BLOCK_ROWS;
    const int64_t share = (next_lines + calls - 1) / calls;
    for (int64_t h = g0, first = 0; h < g1; h += QMATMUL_CALL_BLOCK_ROWS, first += share) {
        prefetch_lines(next, first, piece_end(first, next_lines, share));
        kernel(&band, h, piece_end(h, g1, QMATMUL_CALL_BLOCK_ROWS), k0, k1, tile + (h - g0) * band.rows * 16);
    }
}

// Product item a: block rows [h0, h1) of group a / bands, band a % bands.
// Consecutive items share their block rows, so a thread that runs a run of
// them finds those weights in a cache.
void product_task(void *opaque, size_t a) {
    const product_context_t *context = static_cast<const product_context_t *>(opaque);
    const int64_t b = static_cast<int64_t>(a) % context->bands;
    const int64_t h0 = static_cast<int64_t>(a) / context->bands * context->item_block_rows;
    const int64_t h1 = piece_end(h0, context->nbr, context->item_block_rows);
    int64_t r0, rows;
    band_rows(context, b, &r0, &rows);
    float *tile = context->tile + r0 * context->m_outputs + h0 * rows * 16;  // float[h1 - h0][rows][16]
    memset(tile, 0, static_cast<size_t>(4 * (h1 - h0) * rows * 16));
    for (int bits = 1; bits <= QMATMUL_MAX_BITS; bits++) {
        if (context->nbc[bits - 1] <= 0) continue;
        const qmatmul_band_t band = band_record(context, bits, r0, rows);
        const qmatmul_band_fn kernel = context->kernels[bits - 1];
        for (int64_t t0 = 0; t0 < band.nbc; t0 += QMATMUL_TILE_COLUMNS) {
            const int64_t t1 = piece_end(t0, band.nbc, QMATMUL_TILE_COLUMNS);
            for (int64_t g0 = h0; g0 < h1; g0 += QMATMUL_GROUP_BLOCK_ROWS) {
                const int64_t g1 = piece_end(g0, h1, QMATMUL_GROUP_BLOCK_ROWS);
                for (int64_t k0 = t0; k0 < t1; k0 += QMATMUL_BAND_COLUMNS) {
                    const int64_t k1 = piece_end(k0, t1, QMATMUL_BAND_COLUMNS);
                    // The first group asks for the next piece's inputs:
                    // read in order they would come from the last-level
                    // cache a page at a time. The later groups find them
                    // in the second-level cache.
                    const int64_t k2 = g0 == h0 ? piece_end(k1, t1, QMATMUL_BAND_COLUMNS) : k1;
                    apply_piece(band, kernel, g0, g1, k0, k1, k2, tile + (g0 - h0) * rows * 16);
                }
            }
        }
    }
    for (int64_t i = 0; i < rows; i++) {
        float *out = context->y + (r0 + i) * context->m_outputs;
        for (int64_t h = h0; h < h1; h++) memcpy(out + 16 * h, tile + ((h - h0) * rows + i) * 16, 64);
    }
}

// One-row item a: block rows of slice a of row_slices, every region in
// ascending width (so every output gets its terms in ascending block
// column) through the level's one-row block kernels.
void row_task(void *opaque, size_t a) {
    const product_context_t *context = static_cast<const product_context_t *>(opaque);
    int64_t h_begin, h_end;
    threadpool_slice(context->nbr, context->row_slices, static_cast<int64_t>(a), &h_begin, &h_end);
    for (int bits = 1; bits <= QMATMUL_MAX_BITS; bits++) {
        if (context->nbc[bits - 1] <= 0) continue;
        const qmatmul_band_t band = band_record(context, bits, 0, 1);
        context->row_kernels[bits - 1](&band, h_begin, h_end, context->y);
    }
}

// Slices of the preparation pass of one row: as many as the pool can use
// once there is enough work to pay for waking it (quantising a group costs
// some twenty times a group sum).
int64_t row_prepare_slices(const product_context_t *context, int64_t threads) {
    int64_t integer_groups = 0;
    for (int bits = 1; bits <= QMATMUL_INTEGER_WIDTHS && context->integer_level; bits++) {
        integer_groups += context->nbc[bits - 1] > 0 ? context->nbc[bits - 1] : 0;
    }
    if (integer_groups < QUANTIZE_PARALLEL_GROUPS_MIN && context->block_columns < QMATMUL_PARALLEL_GROUPS_MIN) return 1;
    return threads * threads < context->block_columns ? threads * threads : context->block_columns;
}

// The bytes of an input buffer at `offset`; null for a missing buffer (a
// record leaves one out only where it reads nothing from it).
const uint8_t *input_bytes(buffer_t *buffer, int64_t offset) {
    return buffer != nullptr ? cpu_buffer_bytes(buffer, offset) : nullptr;
}

// Both paths: the inputs of a chunk of rows laid out with their group data
// in one pass of the pool, then the products in one more. One row runs the
// one-row block kernels straight on y; several rows run the band items.
kr_status_t run_product(cpu_device_t *dev, const qmatmul_args_t *args, int64_t block_columns, int64_t work_limit) {
    const int32_t level = qmatmul_isa_block(dev->isa_flags);
    const qmatmul_level_t &sizes = qmatmul_levels[level];
    const int64_t threads = dev->threadpool != nullptr && dev->thread_count > 1 ? dev->thread_count : 1;
    const bool one_row = args->n == 1;

    product_context_t context = {};
    context.k_columns = 8 * block_columns;
    context.block_columns = block_columns;
    context.m_outputs = 16 * static_cast<int64_t>(args->nbr);
    context.nbr = args->nbr;
    context.group_bytes = sizes.group_bytes_per_group;
    context.integer_level = sizes.group_bytes_per_group == QUANTIZED_GROUP_BYTES;
    context.nbc = args->nbc;

    // Bytes per input row of each work buffer (one row keeps no tile); the
    // rows are cut into chunks whose buffers all stay within the limit.
    const int64_t per_row[3] = {4 * context.k_columns, one_row ? 0 : 4 * context.m_outputs,
                                context.group_bytes * block_columns};
    int64_t chunk = args->n < QMATMUL_CHUNK_ROWS ? args->n : QMATMUL_CHUNK_ROWS;
    for (int64_t bytes : per_row) {
        if (bytes > 0 && work_limit / bytes < chunk) chunk = work_limit / bytes;
    }
    if (chunk < 1) return KR_STATUS_OUT_OF_MEMORY;
    context.inputs = static_cast<float *>(work_buffer(dev, CPU_WORK_QMATMUL_INPUTS, per_row[0] * chunk, 64));
    bool ok = context.inputs != nullptr;
    if (ok && !one_row) {
        context.tile = static_cast<float *>(work_buffer(dev, CPU_WORK_QMATMUL_TILE, per_row[1] * chunk, 64));
        ok = context.tile != nullptr;
    }
    if (ok) {
        context.groups = static_cast<uint8_t *>(work_buffer(dev, CPU_WORK_QMATMUL_GROUPS, per_row[2] * chunk, 64));
        ok = context.groups != nullptr;
    }
    if (!ok) {
        cpu_device_release_work(dev);
        return KR_STATUS_OUT_OF_MEMORY;
    }

    // Without block columns the inputs are never read and may be missing.
    const float *x_all = reinterpret_cast<const float *>(input_bytes(args->x, args->x_offset));
    float *y_all = reinterpret_cast<float *>(cpu_buffer_bytes(args->y, args->y_offset));
    context.indices = reinterpret_cast<const uint32_t *>(input_bytes(args->indices, 0));
    context.metas = reinterpret_cast<const uint16_t *>(input_bytes(args->metas, 0));
    context.blocks = input_bytes(args->blocks, 0);
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) context.regions[b - 1] = qmatmul_region(args->nbr, args->nbc, b);
    context.kernels = qmatmul_kernel_table.band[level];
    context.row_kernels = qmatmul_kernel_table.row[level];

    if (one_row) {
        context.rows = 1;
        context.bands = 1;
        context.x = x_all;
        context.y = y_all;
        context.prepare_slices = row_prepare_slices(&context, threads);
        context.row_slices = threads * threads < context.nbr ? threads * threads : context.nbr;
        parallel_run_1d(dev, prepare_task, &context, static_cast<size_t>(context.prepare_slices));
        memset(context.y, 0, 4 * static_cast<size_t>(context.m_outputs));
        parallel_run_1d(dev, row_task, &context, static_cast<size_t>(context.row_slices));
        return KR_STATUS_SUCCESS;
    }
    for (int64_t first = 0; first < args->n; first += chunk) {
        context.rows = args->n - first < chunk ? args->n - first : chunk;
        context.x = x_all + first * context.k_columns;
        context.y = y_all + first * context.m_outputs;
        context.bands = (context.rows + QMATMUL_BAND_ROWS - 1) / QMATMUL_BAND_ROWS;
        // Fewer block rows per item when the items would not keep every
        // thread busy a few times over; with several threads, items larger
        // than a group only when there are many of them, so threads that
        // fall behind (other work on a shared core) hold the others up less.
        context.item_block_rows = QMATMUL_ITEM_BLOCK_ROWS;
        for (;;) {
            const int64_t items = (context.nbr + context.item_block_rows - 1) / context.item_block_rows * context.bands;
            const bool few = items < 4 * threads ||
                             (threads > 1 && context.item_block_rows > QMATMUL_GROUP_BLOCK_ROWS && items < 16 * threads);
            if (context.item_block_rows <= 1 || !few) break;
            context.item_block_rows /= 2;
        }
        context.row_groups = (context.nbr + context.item_block_rows - 1) / context.item_block_rows;
        context.prepare_slices = (4 * threads + context.bands - 1) / context.bands;
        if (context.prepare_slices > block_columns) context.prepare_slices = block_columns;
        if (context.prepare_slices < 1) context.prepare_slices = 1;

        parallel_run_1d(dev, prepare_task, &context, static_cast<size_t>(context.bands * context.prepare_slices));
        parallel_run_1d(dev, product_task, &context, static_cast<size_t>(context.row_groups * context.bands));
    }
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t cpu_qmatmul_limited(cpu_device_t *dev, const qmatmul_args_t *args, int64_t work_limit) {
    // No input rows or no block rows: there is no output to write.
    if (args->n <= 0 || args->nbr <= 0) return KR_STATUS_SUCCESS;
    // A range outside its buffer, a missing buffer or an offset that is not
    // whole floats is declined before any kernel of any level runs: the
    // host implementation refuses exactly these records, with its message,
    // and reads no block of them (so it never sees this level's layout).
    const qmatmul_ranges_t ranges = qmatmul_ranges(args);
    if (!cpu_range_inside(args->y, args->y_offset, ranges.y) || !cpu_range_inside(args->x, args->x_offset, ranges.x) ||
        !cpu_range_inside(args->indices, 0, ranges.indices) || !cpu_range_inside(args->metas, 0, ranges.metas) ||
        !cpu_range_inside(args->blocks, 0, ranges.blocks) || qmatmul_offset_not_whole(args) != nullptr) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t block_columns = qmatmul_block_columns(args->nbc);
    return run_product(dev, args, block_columns, work_limit);
}

kr_status_t cpu_qmatmul(void *backend, void *, const void *args) {
    return cpu_qmatmul_limited(static_cast<cpu_device_t *>(backend), static_cast<const qmatmul_args_t *>(args),
                               QMATMUL_WORK_LIMIT);
}
