// Running a CPU op's tasks: over the device's pool when it has more than
// one thread and there is more than one task, else in order on the calling
// thread (which then is the only worker).
#pragma once

#include <stddef.h>

#include "core/cpu/cpu_device.h"
#include "core/cpu/threadpool.h"

static inline bool parallel_run_uses_pool(const cpu_device_t *device, size_t tasks) {
    return device->threadpool != nullptr && threadpool_thread_count(device->threadpool) > 1 && tasks > 1;
}

static inline void parallel_run_1d(const cpu_device_t *device, pthreadpool_task_1d_t task, void *context,
                                   size_t range) {
    if (parallel_run_uses_pool(device, range)) {
        pthreadpool_parallelize_1d(device->threadpool, task, context, range, device->pool_flags);
        return;
    }
    for (size_t i = 0; i < range; i++) task(context, i);
}

// The outer range first: task(context, i, j) for i < range_i, j < range_j.
static inline void parallel_run_2d(const cpu_device_t *device, pthreadpool_task_2d_t task, void *context,
                                   size_t range_i, size_t range_j) {
    if (parallel_run_uses_pool(device, range_i * range_j)) {
        pthreadpool_parallelize_2d(device->threadpool, task, context, range_i, range_j, device->pool_flags);
        return;
    }
    for (size_t i = 0; i < range_i; i++) {
        for (size_t j = 0; j < range_j; j++) task(context, i, j);
    }
}
