// pthreadpool_parallelize_1d_with_thread for pthreadpool releases without it.
//
// The loop runs as one pool item per thread ("lanes"); each lane takes items
// from a shared counter until none are left, and passes its own lane number
// as the thread index. Lanes that run at the same time are different pool
// items, so their indices differ, and every index is below the thread count.
#include "core/cpu/threadpool.h"

#ifndef KR_HAVE_PTHREADPOOL_1D_WITH_THREAD

#include <atomic>

namespace {

struct lane_context_t {
    pthreadpool_task_1d_with_thread_t task;
    void *context;
    size_t range;
    std::atomic<size_t> next;
};

void run_lane(void *opaque, size_t lane) {
    lane_context_t *lanes = static_cast<lane_context_t *>(opaque);
    for (;;) {
        const size_t i = lanes->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= lanes->range) return;
        lanes->task(lanes->context, lane, i);
    }
}

}  // namespace

void pthreadpool_parallelize_1d_with_thread(pthreadpool_t threadpool, pthreadpool_task_1d_with_thread_t task,
                                            void *context, size_t range, uint32_t flags) {
    const size_t threads = threadpool_thread_count(threadpool);
    if (threads <= 1 || range <= 1) {
        for (size_t i = 0; i < range; i++) task(context, 0, i);
        return;
    }
    lane_context_t lanes;
    lanes.task = task;
    lanes.context = context;
    lanes.range = range;
    lanes.next.store(0);
    const size_t lane_count = range < threads ? range : threads;
    pthreadpool_parallelize_1d(threadpool, run_lane, &lanes, lane_count, flags);
}

#endif
