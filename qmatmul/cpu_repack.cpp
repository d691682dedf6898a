// The CPU implementation of op 52: rewrites every block in place with the
// repack_table entry of its width at the level chosen from isa_flags (the
// same choice op 51 makes), one task per block row on the device's pool;
// a piece of a matrix (repack_args_t::width set) is rewritten on the
// calling thread.
#include "core/cpu/cpu_ops_common.h"
#include "core/op_impls.h"
#include "qmatmul/qmatmul.h"

namespace {

struct repack_context_t {
    int32_t nbr;
    const int32_t *nbc;        // [8]
    uint8_t *blocks;
    const repack_fn *entries;  // the level's row of repack_table, by width
    int32_t first_width, last_width;  // the widths rewritten
    int32_t first_row;                // task h rewrites block row first_row + h
};

// Every block of one block row, in the context's widths.
void repack_block_row_task(void *opaque, size_t task) {
    const repack_context_t *context = static_cast<const repack_context_t *>(opaque);
    const int64_t h = context->first_row + static_cast<int64_t>(task);
    for (int b = context->first_width; b <= context->last_width; b++) {
        const int64_t count = context->nbc[b - 1];
        if (count <= 0) continue;
        const repack_fn entry = context->entries[b - 1];
        if (entry == repack_stored) continue;
        uint8_t *region = context->blocks + qmatmul_region(context->nbr, context->nbc, b).block_byte;
        for (int64_t k = 0; k < count; k++) entry(region + (h * count + k) * 16 * b);
    }
}

}  // namespace

kr_status_t cpu_repack_weights(void *backend, void *, const void *opaque) {
    const cpu_device_t *dev = static_cast<const cpu_device_t *>(backend);
    const repack_args_t *args = static_cast<const repack_args_t *>(opaque);
    if (args->nbr <= 0) return KR_STATUS_SUCCESS;
    // Blocks past the end of their buffer (or no buffer) and a piece outside
    // the matrix are declined before any block is touched: the host
    // implementation refuses both with its message. Like it, a piece needs
    // a buffer that holds the whole matrix.
    const int64_t block_bytes = qmatmul_block_bytes(args->nbr, args->nbc);
    if (!cpu_range_inside(args->blocks, 0, block_bytes) || repack_piece_outside(args) != nullptr) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // No block columns: no blocks, and the buffer may be missing.
    if (block_bytes == 0) return KR_STATUS_SUCCESS;
    repack_context_t context = {args->nbr, args->nbc, cpu_buffer_bytes(args->blocks, 0),
                                repack_table[qmatmul_isa_block(dev->isa_flags)], 1, QMATMUL_MAX_BITS, 0};
    int64_t rows = args->nbr;
    if (args->width != 0) {
        // One piece: block rows of one width's region, inside the matrix.
        context.first_width = context.last_width = args->width;
        context.first_row = args->first_row;
        rows = args->row_count;
    }
    // Nothing to do when every present width keeps the stored layout: the
    // pool is not woken at all.
    bool rewrites = false;
    for (int b = context.first_width; b <= context.last_width; b++) {
        rewrites = rewrites || (args->nbc[b - 1] > 0 && context.entries[b - 1] != repack_stored);
    }
    if (!rewrites || rows == 0) return KR_STATUS_SUCCESS;
    // Repacking runs while a model loads, between reads of the file on the
    // calling thread: the workers go to sleep as soon as the blocks are
    // done instead of spinning for the next op, which would take the cores
    // the reading thread needs. A piece stays on the calling thread, which
    // has just read its bytes and holds them in its cache; waking the pool
    // for every piece would cost more than the piece itself.
    if (args->width == 0 && parallel_run_uses_pool(dev, static_cast<size_t>(rows))) {
        pthreadpool_parallelize_1d(dev->threadpool, repack_block_row_task, &context, static_cast<size_t>(rows),
                                   PTHREADPOOL_FLAG_YIELD_WORKERS);
    } else {
        for (int64_t h = 0; h < rows; h++) repack_block_row_task(&context, static_cast<size_t>(h));
    }
    return KR_STATUS_SUCCESS;
}
