// Host implementations of the dense products (ops 20 and 11).
#include "core/ops/matmul.h"

#include "core/host_mapping.h"
#include "core/op_impls.h"

// Both products touch nothing when any output dimension is not positive
// (every loop is then empty), and read no input when the dot length is not
// positive (every output is 0). The byte ranges below say exactly that, so
// an empty product is not checked against buffers it never touches.

kr_status_t generic_matmul(device_context_t *context, const void *opaque) {
    const matmul_args_t *args = static_cast<const matmul_args_t *>(opaque);
    const bool any = args->m > 0 && args->n > 0;
    const int64_t m = any ? args->m : 0, n = any ? args->n : 0, k = any && args->k > 0 ? args->k : 0;
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, op_range_bytes({m, n, 4}), HOST_MAP_OUTPUT, nullptr},
        {"x", args->x, args->x_offset, op_range_bytes({m, k, 4}), HOST_MAP_INPUT, nullptr},
        {"w", args->w, args->w_offset, op_range_bytes({n, k, 4}), HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *y = host_floats(maps[0]);
    const float *x = host_floats(maps[1]);
    const float *w = host_floats(maps[2]);
    for (int64_t i = 0; i < m; i++) {
        for (int64_t j = 0; j < n; j++) y[i * n + j] = dense_dot_sequential(x + i * k, w + j * k, k);
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));  // w and x clean, then the output dirty
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_batch_matmul(device_context_t *context, const void *opaque) {
    const batch_matmul_args_t *args = static_cast<const batch_matmul_args_t *>(opaque);
    const bool any = args->batch > 0 && args->d1 > 0 && args->d2 > 0 && args->w_rows > 0;
    const int64_t batch = any ? args->batch : 0, d1 = any ? args->d1 : 0, d2 = any ? args->d2 : 0;
    const int64_t rows = any ? args->w_rows : 0, k = any && args->k > 0 ? args->k : 0;
    const int64_t matrices = args->w_per_d1 != 0 ? d1 : d2;
    host_map_t maps[] = {
        {"output", args->output, 0, op_range_bytes({batch, d1, d2, rows, 4}), HOST_MAP_OUTPUT, nullptr},
        {"x", args->x, 0, op_range_bytes({batch, d1, d2, k, 4}), HOST_MAP_INPUT, nullptr},
        {"w", args->w, 0, op_range_bytes({matrices, rows, k, 4}), HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *out = host_floats(maps[0]);
    const float *x = host_floats(maps[1]);
    const float *w = host_floats(maps[2]);
    for (int64_t a = 0; a < batch; a++) {
        for (int64_t b = 0; b < d1; b++) {
            for (int64_t c = 0; c < d2; c++) {
                const int64_t item = (a * d1 + b) * d2 + c;
                const float *w_matrix = w + (args->w_per_d1 != 0 ? b : c) * rows * k;
                for (int64_t l = 0; l < rows; l++) {
                    out[item * rows + l] = dense_dot_sequential(x + item * k, w_matrix + l * k, k);
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));  // w and x clean, then the output dirty
    return KR_STATUS_SUCCESS;
}
