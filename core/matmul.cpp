// Host implementations of the dense products (ops 20 and 11).
#include "core/matmul.h"

#include "core/error_stack.h"
#include "core/mapped_buffers.h"
#include "core/op_impls.h"

namespace {

// Maps output, x and w with the read flag (the output unmapped dirty, the
// inputs as `inputs_dirty` says). A null view is an allocation failure: the
// views taken so far are unmapped, 803 has been pushed and false is
// returned, so nothing is computed through a missing mapping.
bool map_three(mapped_buffers_t *maps, buffer_t *output, buffer_t *x, buffer_t *w, bool inputs_dirty, void **views) {
    views[0] = mapped_buffers_map(maps, output, true, true);
    views[1] = views[0] == nullptr ? nullptr : mapped_buffers_map(maps, x, true, inputs_dirty);
    views[2] = views[1] == nullptr ? nullptr : mapped_buffers_map(maps, w, true, inputs_dirty);
    if (views[2] != nullptr) return true;
    mapped_buffers_unmap_all(maps);
    return false;
}

}  // namespace

kr_status_t generic_matmul(device_context_t *context, const void *opaque) {
    const matmul_args_t *args = static_cast<const matmul_args_t *>(opaque);
    void *views[3];
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    if (!map_three(&maps, args->output, args->x, args->w, true, views)) return KR_STATUS_OUT_OF_MEMORY;
    float *y = reinterpret_cast<float *>(static_cast<uint8_t *>(views[0]) + args->output_offset);
    const float *x = reinterpret_cast<const float *>(static_cast<const uint8_t *>(views[1]) + args->x_offset);
    const float *w = reinterpret_cast<const float *>(static_cast<const uint8_t *>(views[2]) + args->w_offset);
    const int64_t k = args->k;
    for (int64_t i = 0; i < args->m; i++) {
        for (int64_t j = 0; j < args->n; j++) y[i * args->n + j] = dense_dot_sequential(x + i * k, w + j * k, k);
    }
    mapped_buffers_unmap_all(&maps);  // w, x, then the output
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_batch_matmul(device_context_t *context, const void *opaque) {
    const batch_matmul_args_t *args = static_cast<const batch_matmul_args_t *>(opaque);
    void *views[3];
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    if (!map_three(&maps, args->output, args->x, args->w, false, views)) return KR_STATUS_OUT_OF_MEMORY;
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
    mapped_buffers_unmap_all(&maps);  // w and x clean, then the output dirty
    return KR_STATUS_SUCCESS;
}
