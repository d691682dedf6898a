// Host implementation of the row softmax.
#include <math.h>

#include "core/mapped_buffers.h"
#include "core/op_impls.h"
#include "core/ops_softmax.h"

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
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    // The output is mapped with its contents: the op writes only m * n floats
    // from the offset, and in place the output view is the input as well.
    uint8_t *output = static_cast<uint8_t *>(mapped_buffers_map(&maps, args->output, true, true));
    uint8_t *input = output == nullptr ? nullptr
                                       : static_cast<uint8_t *>(mapped_buffers_map(&maps, args->input, true, false));
    if (input == nullptr) {
        mapped_buffers_unmap_all(&maps);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    const int64_t n = args->n;
    for (int64_t i = 0; i < args->m; i++) {
        const float *x = reinterpret_cast<const float *>(input + args->input_offset) + i * n;
        float *y = reinterpret_cast<float *>(output + args->output_offset) + i * n;
        softmax_row_reference(x, y, args->n);
    }
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}
