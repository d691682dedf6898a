// CPU implementations of the dense products (ops 20 and 11).
#include "core/ops/matmul.h"

#include "core/byte_count.h"
#include "core/cpu/cpu_device.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/cpu/matmul/matmul_tasks.h"
#include "core/cpu/parallel_run.h"
#include "core/error_stack.h"
#include "core/op_impls.h"

// Slice s covers elements [s * elements / slices, (s + 1) * elements / slices): 10 elements in 4
// slices give [0,2), [2,5), [5,7), [7,10). Element e is row e / n of x dotted with row e % n of w,
// both of length k.
void matmul_task(void *opaque, size_t slice) {
    const matmul_task_context_t *context = static_cast<const matmul_task_context_t *>(opaque);
    const uint64_t begin = slice * context->elements / context->slices;
    const uint64_t end = (slice + 1) * context->elements / context->slices;
    for (uint64_t e = begin; e < end; e++) {
        const int64_t i = static_cast<int64_t>(e / context->n), j = static_cast<int64_t>(e % context->n);
        context->y[e] = dense_dot_sequential(context->x + i * context->k, context->w + j * context->k, context->k);
    }
}

// Picks the blocked vector path when k is a multiple of 32 and AVX2 is present, otherwise the
// per-element sequential dot products.
kr_status_t cpu_matmul(void *backend, void *, const void *opaque) {
    cpu_device_t *dev = static_cast<cpu_device_t *>(backend);
    const matmul_args_t *args = static_cast<const matmul_args_t *>(opaque);
    // An empty output needs no work.
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    // A negative k counts as 0, which makes every output 0 through empty dot products.
    const int64_t k = args->k > 0 ? args->k : 0;
    // A range outside its buffer (or a missing buffer) is declined, so that
    // the host implementation reports it.
    if (!cpu_range_inside(args->output, args->output_offset, op_range_bytes({args->m, args->n, 4})) ||
        !cpu_range_inside(args->x, args->x_offset, op_range_bytes({args->m, k, 4})) ||
        !cpu_range_inside(args->w, args->w_offset, op_range_bytes({args->n, k, 4}))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // With k = 0 the inputs are never read and may be missing.
    float *y = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, args->output_offset));
    const float *x = k > 0 ? reinterpret_cast<const float *>(cpu_buffer_bytes(args->x, args->x_offset)) : nullptr;
    const float *w = k > 0 ? reinterpret_cast<const float *>(cpu_buffer_bytes(args->w, args->w_offset)) : nullptr;
    // k a multiple of 32 (0 included) with AVX2: the blocked kernels with 32
    // fused running sums per element; the AVX-512F one, where the processor
    // has it, gives the same bits. Their scratch is kept on the device.
    if (k % 32 == 0 && (dev->isa_flags & ISA_AVX2) != 0) {
        const bool pooled = parallel_run_uses_pool(dev, 2);
        // One scratch slot per thread that may run items, so two threads never share sums; without
        // the pool only slot 0 is used.
        const int64_t threads = pooled ? static_cast<int64_t>(threadpool_thread_count(dev->threadpool)) : 1;
        float *scratch = static_cast<float *>(
            cpu_device_work(dev, CPU_WORK_DENSE_SUMS, 4 * MATMUL_SLOT_FLOATS * threads, 64, cpu_work_alloc));
        // A failed scratch allocation is reported as out of memory, after the error is pushed.
        if (scratch == nullptr) {
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            return KR_STATUS_OUT_OF_MEMORY;
        }
        // row_blocks starts at 0 and is set on the next line from m.
        matmul_blocked_context_t blocked = {y, x, w, args->m, args->n, k, 0, scratch};
        blocked.row_blocks = (blocked.m + MATMUL_BLOCK_ROWS - 1) / MATMUL_BLOCK_ROWS;
        // Items are row_blocks times the number of w blocks; item a takes x block a % row_blocks
        // and w block a / row_blocks.
        const int64_t items = blocked.row_blocks * ((blocked.n + MATMUL_BLOCK_COLUMNS - 1) / MATMUL_BLOCK_COLUMNS);
        pthreadpool_task_1d_with_thread_t task =
            (dev->isa_flags & ISA_AVX512F) != 0 ? matmul_blocked_task_avx512f : matmul_blocked_task_avx2;
        // With a null pool every item runs on the calling thread with thread index 0, which
        // matches the single scratch slot.
        pthreadpool_parallelize_1d_with_thread(pooled ? dev->threadpool : nullptr, task, &blocked,
                                               static_cast<size_t>(items), dev->pool_flags);
        return KR_STATUS_SUCCESS;
    }
    matmul_task_context_t context;
    context.y = y;
    context.x = x;
    context.w = w;
    context.n = args->n;
    context.k = k;
    context.elements = static_cast<uint64_t>(args->m) * static_cast<uint64_t>(args->n);
    // The pool is used only with at least two threads.
    const bool pooled = dev->threadpool != nullptr && dev->thread_count >= 2;
    const uint64_t squared = static_cast<uint64_t>(dev->thread_count) * static_cast<uint64_t>(dev->thread_count);
    // Slices are capped at thread_count squared: 4 threads and 10 elements give 10 slices, 1,000
    // elements give 16.
    context.slices = pooled ? (context.elements < squared ? context.elements : squared) : 1;
    parallel_run_1d(dev, matmul_task, &context, context.slices);
    return KR_STATUS_SUCCESS;
}

namespace {

struct batch_matmul_context_t {
    const batch_matmul_args_t *args;
    float *out;
    const float *x;
    const float *w;
};

}  // namespace

// All d1 x d2 x w_rows outputs of batch item a, with the sequential sums.
void batch_matmul_task(void *opaque, size_t a) {
    // Item (a, b, c) is flattened as ((a * d1 + b) * d2 + c): with d1 = 2, d2 = 3, a = 1, b = 1, c
    // = 2 it is 11, its x row starts at 11 * k and its outputs at 11 * w_rows. The w matrix is
    // picked by b when w_per_d1 is set, otherwise by c.
    const batch_matmul_context_t *context = static_cast<const batch_matmul_context_t *>(opaque);
    const batch_matmul_args_t *args = context->args;
    const int64_t k = args->k > 0 ? args->k : 0, rows = args->w_rows;
    for (int64_t b = 0; b < args->d1; b++) {
        for (int64_t c = 0; c < args->d2; c++) {
            const int64_t item = (static_cast<int64_t>(a) * args->d1 + b) * args->d2 + c;
            const float *w_matrix = context->w + (args->w_per_d1 != 0 ? b : c) * rows * k;
            for (int64_t l = 0; l < rows; l++) {
                context->out[item * rows + l] = dense_dot_sequential(context->x + item * k, w_matrix + l * k, k);
            }
        }
    }
}

kr_status_t cpu_batch_matmul(void *backend, void *, const void *opaque) {
    const cpu_device_t *dev = static_cast<const cpu_device_t *>(backend);
    const batch_matmul_args_t *args = static_cast<const batch_matmul_args_t *>(opaque);
    // Any empty dimension leaves no output to write.
    if (args->batch <= 0 || args->d1 <= 0 || args->d2 <= 0 || args->w_rows <= 0) return KR_STATUS_SUCCESS;
    const int64_t k = args->k > 0 ? args->k : 0;
    // There is one w matrix per index of whichever dimension selects it, and that count sizes the
    // w range check.
    const int64_t matrices = args->w_per_d1 != 0 ? args->d1 : args->d2;
    if (!cpu_range_inside(args->output, 0, op_range_bytes({args->batch, args->d1, args->d2, args->w_rows, 4})) ||
        !cpu_range_inside(args->x, 0, op_range_bytes({args->batch, args->d1, args->d2, k, 4})) ||
        !cpu_range_inside(args->w, 0, op_range_bytes({matrices, args->w_rows, k, 4}))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // With k = 0 the inputs are never read and may be missing.
    batch_matmul_context_t context = {
        args, reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0)),
        k > 0 ? reinterpret_cast<const float *>(cpu_buffer_bytes(args->x, 0)) : nullptr,
        k > 0 ? reinterpret_cast<const float *>(cpu_buffer_bytes(args->w, 0)) : nullptr};
    // One pool item per batch index, each writing a disjoint block of outputs.
    parallel_run_1d(dev, batch_matmul_task, &context, static_cast<size_t>(args->batch));
    return KR_STATUS_SUCCESS;
}
