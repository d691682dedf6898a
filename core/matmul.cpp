// Host implementations of the dense products (ops 20 and 11).
#include "core/matmul.h"

#include "core/error_stack.h"
#include "core/op_impls.h"

namespace {

// Maps the three buffers with the read flag. A null view is an allocation
// failure: the views taken so far are unmapped clean, 803 is pushed and
// false returned, so nothing is computed through a missing mapping.
bool map_three(device_context_t *context, buffer_t *output, buffer_t *x, buffer_t *w, void **views) {
    buffer_t *buffers[3] = {output, x, w};
    for (int i = 0; i < 3; i++) {
        views[i] = memory_ops.buffer_map[context->backend_kind](context->backend, buffers[i], true);
        if (views[i] == nullptr) {
            for (int j = i - 1; j >= 0; j--) {
                memory_ops.buffer_unmap[context->backend_kind](context->backend, buffers[j], false);
            }
            error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
            return false;
        }
    }
    return true;
}

}  // namespace

kr_status_t generic_matmul(device_context_t *context, const void *opaque) {
    const matmul_args_t *args = static_cast<const matmul_args_t *>(opaque);
    void *views[3];
    if (!map_three(context, args->output, args->x, args->w, views)) return KR_STATUS_OUT_OF_MEMORY;
    float *y = reinterpret_cast<float *>(static_cast<uint8_t *>(views[0]) + args->output_offset);
    const float *x = reinterpret_cast<const float *>(static_cast<const uint8_t *>(views[1]) + args->x_offset);
    const float *w = reinterpret_cast<const float *>(static_cast<const uint8_t *>(views[2]) + args->w_offset);
    const int64_t k = args->k;
    for (int64_t i = 0; i < args->m; i++) {
        for (int64_t j = 0; j < args->n; j++) y[i * args->n + j] = dense_dot_sequential(x + i * k, w + j * k, k);
    }
    const uint32_t kind = context->backend_kind;
    unmap_buffer_dirty(kind, context->backend, args->w);
    unmap_buffer_dirty(kind, context->backend, args->x);
    unmap_buffer_dirty(kind, context->backend, args->output);
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_batch_matmul(device_context_t *context, const void *opaque) {
    const batch_matmul_args_t *args = static_cast<const batch_matmul_args_t *>(opaque);
    void *views[3];
    if (!map_three(context, args->output, args->x, args->w, views)) return KR_STATUS_OUT_OF_MEMORY;
    float *out = static_cast<float *>(views[0]);
    const float *x = static_cast<const float *>(views[1]);
    const float *w = static_cast<const float *>(views[2]);
    const int64_t k = args->k, rows = args->w_rows;
    for (int64_t a = 0; a < args->batch; a++) {
        for (int64_t b = 0; b < args->d1; b++) {
            for (int64_t c = 0; c < args->d2; c++) {
                const int64_t item = (a * args->d1 + b) * args->d2 + c;
                const float *w_matrix = w + (args->w_per_d1 != 0 ? b : c) * rows * k;
                for (int64_t l = 0; l < rows; l++) {
                    out[item * rows + l] = dense_dot_sequential(x + item * k, w_matrix + l * k, k);
                }
            }
        }
    }
    const uint32_t kind = context->backend_kind;
    memory_ops.buffer_unmap[kind](context->backend, args->w, false);
    memory_ops.buffer_unmap[kind](context->backend, args->x, false);
    unmap_buffer_dirty(kind, context->backend, args->output);
    return KR_STATUS_SUCCESS;
}
