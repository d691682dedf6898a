// CPU implementation of the row softmax: rows split over the device's pool,
// the member chosen per call from isa_flags and the row length.
#include "core/byte_count.h"
#include "core/cpu/cpu_device.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/cpu/parallel_run.h"
#include "core/cpu/elementwise/softmax_kernels.h"
#include "core/cpu/threadpool.h"
#include "core/op_impls.h"
#include "core/ops/softmax.h"

namespace {

// Common signature of the scalar, SSE4.1 and AVX2 members, so one is picked per call and stored in
// the context.
typedef void (*softmax_rows_fn)(const float *x, float *y, int64_t rows, int32_t n);

struct softmax_task_context_t {
    const float *input;   // row 0 of the input
    float *output;        // row 0 of the output
    int64_t m;
    int32_t n;
    // Number of row ranges m is cut into, one per pool item.
    int64_t tasks;
    softmax_rows_fn rows;
};

// Rows are contiguous, so a task's range starts begin * n floats into both input and output, and
// it hands the member end - begin rows.
void softmax_rows_task(void *opaque, size_t index) {
    const softmax_task_context_t *context = static_cast<const softmax_task_context_t *>(opaque);
    int64_t begin = 0;
    int64_t end = 0;
    threadpool_slice(context->m, context->tasks, static_cast<int64_t>(index), &begin, &end);
    const int64_t n = context->n;
    context->rows(context->input + begin * n, context->output + begin * n, end - begin, context->n);
}

}  // namespace

// Row by row through the reference, so it accepts any n.
void softmax_rows_scalar(const float *x, float *y, int64_t rows, int32_t n) {
    for (int64_t i = 0; i < rows; i++) softmax_row_reference(x + i * n, y + i * n, n);
}

kr_status_t cpu_softmax(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const softmax_args_t *args = static_cast<const softmax_args_t *>(opaque);
    // No rows means nothing to do and no buffer is checked.
    if (args->m <= 0) return KR_STATUS_SUCCESS;
    // Ranges past a buffer are declined: the host implementation reports them.
    const int64_t bytes = op_range_bytes({args->m, args->n > 0 ? args->n : 0, 4});
    // Byte count m * max(n, 0) * 4, so a negative n checks an empty range.
    if (!cpu_range_inside(args->output, args->output_offset, bytes) ||
        !cpu_range_inside(args->input, args->input_offset, bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }

    // AVX2 is tested last so it overrides SSE4.1: n = 16 uses AVX2, n = 12 uses SSE4.1 (12 % 8 =
    // 4), and n = 6 stays scalar.
    softmax_rows_fn rows = softmax_rows_scalar;
    if ((device->isa_flags & ISA_SSE4_1) != 0 && args->n % 4 == 0) rows = softmax_rows_sse41;
    if ((device->isa_flags & ISA_AVX2) != 0 && args->n % 8 == 0) rows = softmax_rows_avx2;

    int64_t tasks = 1;
    if (device->threadpool != nullptr) {
        // Up to thread_count squared tasks: with 4 threads m = 10 gives 10 one-row tasks, and m =
        // 100 gives 16.
        const int64_t limit = static_cast<int64_t>(device->thread_count) * device->thread_count;
        tasks = args->m < limit ? args->m : limit;
    }
    softmax_task_context_t context = {
        /* .input = */ reinterpret_cast<const float *>(cpu_buffer_bytes(args->input, args->input_offset)),
        /* .output = */ reinterpret_cast<float *>(cpu_buffer_bytes(args->output, args->output_offset)),
        /* .m = */ args->m,
        /* .n = */ args->n,
        /* .tasks = */ tasks,
        /* .rows = */ rows,
    };
    // Each of the tasks items calls softmax_rows_task with its index.
    parallel_run_1d(device, softmax_rows_task, &context, static_cast<size_t>(tasks));
    return KR_STATUS_SUCCESS;
}
