// Parallel loops of the CPU backend over pthreadpool.
//
// pthreadpool_parallelize_1d_with_thread runs a 1-D loop and passes each item
// the index of the thread that runs it (below the pool's thread count), so a
// task can use a per-thread scratch slot. Older pthreadpool releases (the one
// Debian ships) lack it; threadpool_compat.cpp then provides it with the same
// signature and meaning.
#pragma once

#include <pthreadpool.h>
#include <stddef.h>
#include <stdint.h>

#ifndef KR_HAVE_PTHREADPOOL_1D_WITH_THREAD
typedef void (*pthreadpool_task_1d_with_thread_t)(void *context, size_t thread_index, size_t range_i);

// Calls task(context, thread, i) for every i < range. `thread` is below
// pthreadpool_get_threads_count (1 for a null pool) and no two calls that
// run at the same time get the same `thread`. Returns when all are done.
void pthreadpool_parallelize_1d_with_thread(pthreadpool_t threadpool, pthreadpool_task_1d_with_thread_t task,
                                            void *context, size_t range, uint32_t flags);
#endif

// Number of threads that run a pool's loops (1 for a null pool).
static inline size_t threadpool_thread_count(pthreadpool_t threadpool) {
    return threadpool == nullptr ? 1 : pthreadpool_get_threads_count(threadpool);
}

// Bounds of slice `index` of `count` slices over `items`: [begin, end) with
// begin = index * items / count, computed in 64 bits.
static inline void threadpool_slice(int64_t items, int64_t count, int64_t index, int64_t *begin, int64_t *end) {
    *begin = index * items / count;
    *end = (index + 1) * items / count;
}
