/*
 * Runs a caller's function once for every (batch, head) pair through the pool, in one of two
 * splits. Both entry points pack the counts, the pair function and its context into a
 * pairs_context_t on their stack and hand its address to the pool as the opaque argument, which
 * the task functions cast back. The item split makes one pool item per pair; the grid split makes
 * one task per (batch slice, head slice) cell.
 */
#include "core/cpu/attention/attention_pairs.h"

#include "core/cpu/parallel_run.h"

namespace {

// The slice counts matter only to the grid split; the item split leaves them at zero.
struct pairs_context_t {
    int64_t batches;
    int64_t heads;
    int64_t batch_slices;
    int64_t head_slices;
    attention_pair_fn pair;
    const void *context;
};

void item_task(void *opaque, size_t t) {
    const pairs_context_t *c = static_cast<const pairs_context_t *>(opaque);
    // Item t splits as batch t / heads and head t % heads, so the items of one batch are
    // consecutive; with heads 4, item 9 is batch 2, head 1.
    c->pair(c->context, static_cast<int64_t>(t) / c->heads, static_cast<int64_t>(t) % c->heads);
}

void grid_task(void *opaque, size_t batch_slice, size_t head_slice) {
    const pairs_context_t *c = static_cast<const pairs_context_t *>(opaque);
    int64_t b_begin, b_end, h_begin, h_end;
    // Each task takes the half-open batch and head ranges of its two slice indices and runs every
    // pair in their product, batches outer.
    threadpool_slice(c->batches, c->batch_slices, static_cast<int64_t>(batch_slice), &b_begin, &b_end);
    threadpool_slice(c->heads, c->head_slices, static_cast<int64_t>(head_slice), &h_begin, &h_end);
    for (int64_t b = b_begin; b < b_end; b++) {
        for (int64_t h = h_begin; h < h_end; h++) c->pair(c->context, b, h);
    }
}

}  // namespace

void attention_run_pairs_by_item(const cpu_device_t *device, int64_t batches, int64_t heads, attention_pair_fn pair,
                                 const void *context) {
    pairs_context_t c = {batches, heads, 0, 0, pair, context};
    parallel_run_1d(device, item_task, &c, static_cast<size_t>(batches * heads));
}

void attention_run_pairs_by_grid(const cpu_device_t *device, int64_t batches, int64_t heads, attention_pair_fn pair,
                                 const void *context) {
    // Without a pool there is one slice each way, so a single task runs every pair; with one, each
    // slice count is capped by the batch or head count. With 2 batches, 8 heads and 4 threads the
    // grid is 2 x 4 slices.
    const int64_t threads = device->threadpool != nullptr ? device->thread_count : 1;
    pairs_context_t c = {batches, heads, batches < threads ? batches : threads, heads < threads ? heads : threads,
                         pair, context};
    parallel_run_2d(device, grid_task, &c, static_cast<size_t>(c.batch_slices), static_cast<size_t>(c.head_slices));
}
