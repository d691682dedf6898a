// Host implementation of the row softmax.
#include <math.h>

#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/softmax.h"

void softmax_row_reference(const float *x, float *y, int32_t n) {
    if (n <= 0) return;
    float maximum = x[0];
    for (int32_t j = 1; j < n; j++) maximum = fmaxf(maximum, x[j]);
    float sum = 0.0f;
    for (int32_t j = 0; j < n; j++) {
        y[j] = expf(x[j] - maximum);
        sum = sum + y[j];
    }
    // A row of one finite value gives exactly 1 here: expf(0) * (1 / 1).
    const float reciprocal = 1.0f / sum;
    for (int32_t j = 0; j < n; j++) y[j] = y[j] * reciprocal;
}

kr_status_t generic_softmax(device_context_t *context, const void *opaque) {
    const softmax_args_t *args = static_cast<const softmax_args_t *>(opaque);
    // In place the output range is the input range as well: both entries
    // then map the buffer with its contents.
    const int64_t rows = args->m > 0 ? args->m : 0;
    const int64_t bytes = op_range_bytes({rows, args->n > 0 ? args->n : 0, 4});
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, bytes, HOST_MAP_OUTPUT, nullptr},
        {"input", args->input, args->input_offset, bytes, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    const float *x = host_floats(maps[1]);
    float *y = host_floats(maps[0]);
    for (int64_t i = 0; i < rows && args->n > 0; i++) softmax_row_reference(x + i * args->n, y + i * args->n, args->n);
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}
