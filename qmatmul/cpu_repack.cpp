// The CPU implementation of op 52: rewrites every block in place with the
// repack_table entry of its width at the level chosen from isa_flags (the
// same choice op 51 makes), one task per block row on the device's pool.
#include "core/op_impls.h"
#include "qmatmul/qmatmul.h"

namespace {

struct repack_context_t {
    int32_t nbr;
    const int32_t *nbc;        // [8]
    uint8_t *blocks;
    const repack_fn *entries;  // the level's row of repack_table, by width
};

// Every block of block row h, all widths.
void repack_block_row_task(void *opaque, size_t h) {
    const repack_context_t *context = static_cast<const repack_context_t *>(opaque);
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        const int64_t count = context->nbc[b - 1];
        if (count <= 0) continue;
        const repack_fn entry = context->entries[b - 1];
        if (entry == repack_stored) continue;
        uint8_t *region = context->blocks + qmatmul_region(context->nbr, context->nbc, b).block_byte;
        for (int64_t k = 0; k < count; k++) entry(region + (static_cast<int64_t>(h) * count + k) * 16 * b);
    }
}

}  // namespace

kr_status_t cpu_repack_weights(void *backend, void *, const void *opaque) {
    const cpu_device_t *dev = static_cast<const cpu_device_t *>(backend);
    const repack_args_t *args = static_cast<const repack_args_t *>(opaque);
    if (args->nbr <= 0) return KR_STATUS_SUCCESS;
    repack_context_t context = {args->nbr, args->nbc, cpu_buffer_bytes(args->blocks, 0),
                                repack_table[qmatmul_isa_block(dev->isa_flags)]};
    // Nothing to do when every present width keeps the stored layout: the
    // pool is not woken at all.
    bool rewrites = false;
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        rewrites = rewrites || (args->nbc[b - 1] > 0 && context.entries[b - 1] != repack_stored);
    }
    if (!rewrites) return KR_STATUS_SUCCESS;
    // Repacking runs while a model loads, between reads of the file on the
    // calling thread: the workers go to sleep as soon as the blocks are
    // done instead of spinning for the next op, which would take the cores
    // the reading thread needs.
    const size_t rows = static_cast<size_t>(args->nbr);
    if (parallel_run_uses_pool(dev, rows)) {
        pthreadpool_parallelize_1d(dev->threadpool, repack_block_row_task, &context, rows,
                                   PTHREADPOOL_FLAG_YIELD_WORKERS);
    } else {
        for (size_t h = 0; h < rows; h++) repack_block_row_task(&context, h);
    }
    return KR_STATUS_SUCCESS;
}
