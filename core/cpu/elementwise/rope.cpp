// CPU 2-D rotary embedding (op 50): one pool item per row, each computed by
// the same row function as the host implementation, so both give identical
// results.
#include "core/byte_count.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/op_impls.h"
#include "core/ops/rope.h"

namespace {

struct rope_2d_task_t {
    const rope_2d_args_t *args;
    float *output;
    const float *input;
    int64_t row_floats;
};

void rope_2d_task(void *opaque, size_t r) {
    const rope_2d_task_t *task = static_cast<const rope_2d_task_t *>(opaque);
    const int64_t offset = static_cast<int64_t>(r) * task->row_floats;
    rope_2d_row(task->args, static_cast<int64_t>(r), task->output + offset, task->input + offset);
}

}  // namespace

kr_status_t cpu_rope_2d(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const rope_2d_args_t *args = static_cast<const rope_2d_args_t *>(opaque);
    if (args->rows <= 0 || args->num_heads <= 0 || args->head_dimension <= 0) return KR_STATUS_SUCCESS;
    // A bad record goes to the host implementation, which reports it.
    if (rope_2d_check(args, true) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    rope_2d_task_t task;
    task.args = args;
    task.row_floats = static_cast<int64_t>(args->num_heads) * args->head_dimension;
    const int64_t bytes = op_range_bytes({args->rows, task.row_floats, 4});
    if (!cpu_range_inside(args->output, 0, bytes) || !cpu_range_inside(args->input, 0, bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    task.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0));
    task.input = reinterpret_cast<const float *>(cpu_buffer_bytes(args->input, 0));
    if (device->threadpool == nullptr || args->rows < 2) {
        for (int64_t r = 0; r < args->rows; r++) rope_2d_task(&task, static_cast<size_t>(r));
    } else {
        pthreadpool_parallelize_1d(device->threadpool, rope_2d_task, &task, static_cast<size_t>(args->rows),
                                   device->pool_flags);
    }
    return KR_STATUS_SUCCESS;
}
