// CPU elementwise addition (op 0), split over the thread pool.
#include "core/cpu/cpu_ops_common.h"
#include "core/cpu/elementwise/elementwise_kernels.h"
#include "core/cpu/threadpool.h"
#include "core/op_impls.h"
#include "core/ops/elementwise.h"

namespace {

// Slices below this many elements are not worth a thread of their own.
constexpr int64_t ADD_MIN_SLICE = 131072;

// Shared by every slice: n is the total count of floats to add and slices is how many ranges
// threadpool_slice cuts them into.
struct add_task_t {
    float *output;
    const float *lhs;
    const float *rhs;
    int64_t n;
    int64_t slices;
    int32_t isa_flags;
};

// Each pool index takes its own [begin, end) range from threadpool_slice and writes only that
// range, so slices never touch the same output float.
void add_slice(void *opaque, size_t index) {
    const add_task_t *task = static_cast<const add_task_t *>(opaque);
    int64_t begin = 0, end = 0;
    threadpool_slice(task->n, task->slices, static_cast<int64_t>(index), &begin, &end);
    const int64_t length = end - begin;
    float *output = task->output + begin;
    const float *lhs = task->lhs + begin;
    const float *rhs = task->rhs + begin;
    // A vector kernel runs only when its width divides the slice; the sums
    // are exact IEEE additions, so every kernel gives the same bits.
    if ((task->isa_flags & ISA_AVX2) != 0 && length % 8 == 0) {
        add_avx2_kernel(output, lhs, rhs, length);
    } else if ((task->isa_flags & ISA_SSE4_1) != 0 && length % 4 == 0) {
        add_sse41_kernel(output, lhs, rhs, length);
    } else {
        // The scalar loop takes any length, including slices whose length no vector width divides.
        for (int64_t i = 0; i < length; i++) output[i] = lhs[i] + rhs[i];
    }
}

}  // namespace

kr_status_t cpu_add(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const elementwise_args_t *args = static_cast<const elementwise_args_t *>(opaque);
    // With no elements nothing is read or written and the buffers are not checked.
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t n = args->n;
    // Four bytes per float, and all three ranges must lie inside their buffers before any pointer
    // is formed.
    const int64_t bytes = n * 4;
    if (!cpu_range_inside(args->output, args->output_offset, bytes) ||
        !cpu_range_inside(args->lhs, args->lhs_offset, bytes) || !cpu_range_inside(args->rhs, args->rhs_offset, bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    add_task_t task;
    task.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, args->output_offset));
    task.lhs = reinterpret_cast<const float *>(cpu_buffer_bytes(args->lhs, args->lhs_offset));
    task.rhs = reinterpret_cast<const float *>(cpu_buffer_bytes(args->rhs, args->rhs_offset));
    task.n = n;
    task.isa_flags = device->isa_flags;
    int64_t slices = 1;
    if (device->threadpool != nullptr) {
        // Slice count is n / ADD_MIN_SLICE, at least 1, capped by the thread count: n = 1,000,000
        // gives 7 slices, while n = 200,000 gives 1 and runs inline.
        const int64_t by_size = n / ADD_MIN_SLICE > 1 ? n / ADD_MIN_SLICE : 1;
        slices = device->thread_count < by_size ? device->thread_count : by_size;
    }
    task.slices = slices;
    // One slice runs on the calling thread without going through the pool.
    if (slices <= 1) {
        add_slice(&task, 0);
    } else {
        // The pool calls add_slice once for each index in [0, slices) and returns after all of
        // them finish, so the stack-held task stays valid.
        pthreadpool_parallelize_1d(device->threadpool, add_slice, &task, static_cast<size_t>(slices),
                                   device->pool_flags);
    }
    return KR_STATUS_SUCCESS;
}
