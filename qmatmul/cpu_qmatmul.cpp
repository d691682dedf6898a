// The CPU implementation of op 51. It computes nothing itself: it picks the
// instruction-set level from isa_flags, puts the input columns in permuted
// order, hands each bit-width region to that level's member of
// qmatmul_kernel_table and, for several input rows, copies the members'
// tiled result into the row-major output.
#include <stdlib.h>
#include <string.h>

#include "core/op_impls.h"
#include "qmatmul/qmatmul.h"
#include "qmatmul/qmatmul_ops.h"

void *qmatmul_default_work_alloc(int64_t size, int64_t alignment) {
    if (size < 0) return nullptr;
    void *pointer = nullptr;
    // At least one byte, so that null always means failure.
    if (posix_memalign(&pointer, static_cast<size_t>(alignment), size == 0 ? 1 : static_cast<size_t>(size)) != 0) {
        return nullptr;
    }
    return pointer;
}

void qmatmul_work_free(void *pointer) { free(pointer); }

void *(*qmatmul_work_alloc)(int64_t size, int64_t alignment) = qmatmul_default_work_alloc;

namespace {

// Several-row gather: for input rows [a * n / T, (a + 1) * n / T) and every
// block column q, x_gathered[(q * n + i) * 8 + c] = x[i][indices[8q + c]].
struct gather_context_t {
    int64_t k_columns;       // K
    const uint32_t *indices; // int32[K], used as unsigned element indices
    int64_t block_columns;   // NBC
    int64_t n;               // input rows of this chunk
    const float *x;          // float[n][K]
    float *x_gathered;       // float[NBC][n][8]
    uint64_t tasks;          // T
};

void gather_input_columns_task(void *opaque, size_t a) {
    const gather_context_t *context = static_cast<const gather_context_t *>(opaque);
    const uint64_t rows = static_cast<uint64_t>(context->n);
    const int64_t begin = static_cast<int64_t>(a * rows / context->tasks);
    const int64_t end = static_cast<int64_t>((a + 1) * rows / context->tasks);
    for (int64_t i = begin; i < end; i++) {
        const float *row = context->x + i * context->k_columns;
        for (int64_t q = 0; q < context->block_columns; q++) {
            const uint32_t *columns = context->indices + 8 * q;
            float *group = context->x_gathered + (q * context->n + i) * 8;
            for (int c = 0; c < 8; c++) group[c] = row[columns[c]];
        }
    }
}

// Untile cell (a, b, c): input rows [a * n / R_i, ...), block rows
// [b * nbr / R_h, ...), lanes [16c / R_l, (16c + 16) / R_l):
// y[i * M + 16h + l] = tile[(h * n + i) * 16 + l].
struct untile_context_t {
    int64_t m_outputs;      // M, the row stride of y
    int64_t n;              // input rows of this chunk
    int64_t nbr;
    const float *tile;      // float[nbr][n][16]
    float *y;               // float[n][M]
    uint64_t row_ranges;    // R_i
    uint64_t block_ranges;  // R_h
    uint64_t lane_ranges;   // R_l
};

void untile_output_task(void *opaque, size_t a, size_t b, size_t c) {
    const untile_context_t *context = static_cast<const untile_context_t *>(opaque);
    const uint64_t n = static_cast<uint64_t>(context->n), nbr = static_cast<uint64_t>(context->nbr);
    const int64_t i0 = static_cast<int64_t>(a * n / context->row_ranges);
    const int64_t i1 = static_cast<int64_t>((a + 1) * n / context->row_ranges);
    const int64_t h0 = static_cast<int64_t>(b * nbr / context->block_ranges);
    const int64_t h1 = static_cast<int64_t>((b + 1) * nbr / context->block_ranges);
    const int64_t l0 = static_cast<int64_t>(16 * c / context->lane_ranges);
    const int64_t l1 = static_cast<int64_t>((16 * c + 16) / context->lane_ranges);
    for (int64_t i = i0; i < i1; i++) {
        for (int64_t h = h0; h < h1; h++) {
            const float *source = context->tile + (h * context->n + i) * 16;
            float *target = context->y + i * context->m_outputs + 16 * h;
            for (int64_t l = l0; l < l1; l++) target[l] = source[l];
        }
    }
}

// Calls the present widths' members of one path in ascending width.
template <typename Call>
void for_each_region(const qmatmul_args_t *args, Call call) {
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        if (args->nbc[b - 1] <= 0) continue;
        call(b, qmatmul_region(args->nbr, args->nbc, b));
    }
}

kr_status_t one_row(cpu_device_t *dev, const qmatmul_args_t *args, int64_t block_columns, int64_t work_limit) {
    const int64_t k_columns = 8 * block_columns, m_outputs = 16 * static_cast<int64_t>(args->nbr);
    if (4 * k_columns > work_limit) return KR_STATUS_OUT_OF_MEMORY;
    float *x_gathered = static_cast<float *>(qmatmul_work_alloc(4 * k_columns, 32));
    if (x_gathered == nullptr) return KR_STATUS_OUT_OF_MEMORY;

    const float *x = reinterpret_cast<const float *>(cpu_buffer_bytes(args->x, args->x_offset));
    const uint32_t *indices = reinterpret_cast<const uint32_t *>(cpu_buffer_bytes(args->indices, 0));
    for (int64_t p = 0; p < k_columns; p++) x_gathered[p] = x[indices[p]];

    float *y = reinterpret_cast<float *>(cpu_buffer_bytes(args->y, args->y_offset));
    memset(y, 0, 4 * static_cast<size_t>(m_outputs));
    const int32_t level = qmatmul_isa_block(dev->isa_flags);
    const uint16_t *metas = reinterpret_cast<const uint16_t *>(cpu_buffer_bytes(args->metas, 0));
    const uint8_t *blocks = cpu_buffer_bytes(args->blocks, 0);
    for_each_region(args, [&](int b, const qmatmul_region_t &region) {
        qmatmul_kernel_table.matvec[level][b - 1](dev, x_gathered + 8 * region.column, metas + 2 * region.meta_index,
                                                  blocks + region.block_byte, args->nbc[b - 1], args->nbr, y);
    });
    qmatmul_work_free(x_gathered);
    return KR_STATUS_SUCCESS;
}

kr_status_t several_rows(cpu_device_t *dev, const qmatmul_args_t *args, int64_t block_columns, int64_t work_limit) {
    const int64_t k_columns = 8 * block_columns, m_outputs = 16 * static_cast<int64_t>(args->nbr);
    const int32_t level = qmatmul_isa_block(dev->isa_flags);
    const qmatmul_level_t &sizes = qmatmul_levels[level];
    const int64_t threads = dev->thread_count > 0 ? dev->thread_count : 1;

    // Bytes per input row of each work buffer; the rows are cut into chunks
    // whose buffers all stay within the limit.
    const int64_t per_row[4] = {4 * k_columns, 4 * m_outputs, sizes.group_bytes_per_group * block_columns,
                                sizes.scratch_alignment != 0 ? 64 * threads : 0};
    int64_t chunk = args->n;
    for (int64_t bytes : per_row) {
        if (bytes > 0 && work_limit / bytes < chunk) chunk = work_limit / bytes;
    }
    if (chunk < 1) return KR_STATUS_OUT_OF_MEMORY;

    float *x_gathered = static_cast<float *>(qmatmul_work_alloc(per_row[0] * chunk, 32));
    float *tile = x_gathered == nullptr ? nullptr : static_cast<float *>(qmatmul_work_alloc(per_row[1] * chunk, 32));
    void *group_buffer = tile == nullptr ? nullptr : qmatmul_work_alloc(per_row[2] * chunk, 32);
    void *worker_scratch = nullptr;
    bool ok = group_buffer != nullptr;
    if (ok && sizes.scratch_alignment != 0) {
        worker_scratch = qmatmul_work_alloc(per_row[3] * chunk, sizes.scratch_alignment);
        ok = worker_scratch != nullptr;
    }
    if (!ok) {
        qmatmul_work_free(group_buffer);
        qmatmul_work_free(tile);
        qmatmul_work_free(x_gathered);
        return KR_STATUS_OUT_OF_MEMORY;
    }

    const float *x_all = reinterpret_cast<const float *>(cpu_buffer_bytes(args->x, args->x_offset));
    float *y_all = reinterpret_cast<float *>(cpu_buffer_bytes(args->y, args->y_offset));
    const uint32_t *indices = reinterpret_cast<const uint32_t *>(cpu_buffer_bytes(args->indices, 0));
    const uint16_t *metas = reinterpret_cast<const uint16_t *>(cpu_buffer_bytes(args->metas, 0));
    const uint8_t *blocks = cpu_buffer_bytes(args->blocks, 0);
    const bool pooled = dev->threadpool != nullptr && threads > 1;

    for (int64_t first = 0; first < args->n; first += chunk) {
        const int64_t rows = args->n - first < chunk ? args->n - first : chunk;

        gather_context_t gather = {k_columns, indices, block_columns, rows, x_all + first * k_columns, x_gathered, 1};
        if (pooled) gather.tasks = static_cast<uint64_t>(rows < threads * threads ? rows : threads * threads);
        parallel_run_1d(dev, gather_input_columns_task, &gather, gather.tasks);

        memset(tile, 0, static_cast<size_t>(per_row[1] * rows));
        for_each_region(args, [&](int b, const qmatmul_region_t &region) {
            qmatmul_kernel_table.matmul[level][b - 1](
                dev, x_gathered + 8 * rows * region.column, metas + 2 * region.meta_index, blocks + region.block_byte,
                args->nbc[b - 1], args->nbr, static_cast<int32_t>(rows), group_buffer, worker_scratch, tile);
        });

        untile_context_t untile = {m_outputs, rows, args->nbr, tile, y_all + first * m_outputs, 1, 1, 1};
        if (pooled) {
            untile.row_ranges = static_cast<uint64_t>(rows < threads ? rows : threads);
            untile.block_ranges = static_cast<uint64_t>(args->nbr < threads ? args->nbr : threads);
            untile.lane_ranges = static_cast<uint64_t>(threads < 16 ? threads : 16);
        }
        if (pooled && (untile.row_ranges > 1 || untile.block_ranges > 1 || untile.lane_ranges > 1)) {
            pthreadpool_parallelize_3d(dev->threadpool, untile_output_task, &untile, untile.row_ranges,
                                       untile.block_ranges, untile.lane_ranges, 0);
        } else {
            for (uint64_t a = 0; a < untile.row_ranges; a++) {
                for (uint64_t b = 0; b < untile.block_ranges; b++) {
                    for (uint64_t c = 0; c < untile.lane_ranges; c++) untile_output_task(&untile, a, b, c);
                }
            }
        }
    }

    qmatmul_work_free(worker_scratch);
    qmatmul_work_free(group_buffer);
    qmatmul_work_free(x_gathered);
    qmatmul_work_free(tile);
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t cpu_qmatmul_limited(cpu_device_t *dev, const qmatmul_args_t *args, int64_t work_limit) {
    // No input rows or no block rows: there is no output to write.
    if (args->n <= 0 || args->nbr <= 0) return KR_STATUS_SUCCESS;
    const int64_t block_columns = qmatmul_block_columns(args->nbc);
    if (args->n == 1) return one_row(dev, args, block_columns, work_limit);
    return several_rows(dev, args, block_columns, work_limit);
}

kr_status_t cpu_qmatmul(void *backend, void *, const void *args) {
    return cpu_qmatmul_limited(static_cast<cpu_device_t *>(backend), static_cast<const qmatmul_args_t *>(args),
                               QMATMUL_WORK_LIMIT);
}
