// Host implementations of the normalisation ops.
//
// Sums run one element after the other in increasing index order from 0;
// a row's statistics are complete before any of its outputs is written, so
// the output may be the input range.
#include <math.h>

#include "core/error_stack.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/norm.h"

namespace {

// Layer norm of n values spaced `step` floats apart: x and y may be the same.
void layer_norm_line(float *y, const float *x, const float *weight, const float *bias, int64_t n, int64_t step,
                     float eps) {
    // Two passes over the line: the mean first, then the squared deviations from it. The variance
    // divides by n, and eps is added before the square root. Example: x = {1, 3}, eps 0 gives mean
    // 2, variance 1, inv 1, and scaled values -1 and 1.
    const float count = static_cast<float>(n);
    float sum = 0.0f;
    for (int64_t l = 0; l < n; l++) sum += x[l * step];
    const float mean = sum / count;
    float squares = 0.0f;
    for (int64_t l = 0; l < n; l++) {
        const float deviation = x[l * step] - mean;
        squares += deviation * deviation;
    }
    const float variance = squares / count + eps;
    const float inv = 1.0f / sqrtf(variance);
    // Each output element is written only after its own input element has been read, and both
    // statistics are already complete, so y may equal x.
    for (int64_t l = 0; l < n; l++) {
        // The weight and bias are contiguous n floats indexed by l, not spaced by step.
        const float scaled = ((x[l * step] - mean) * inv) * weight[l];
        y[l * step] = scaled + bias[l];
    }
}

// Shared body of ops 17 and 18: `stride` is 1 for op 17.
kr_status_t layer_norm(device_context_t *context, buffer_t *output, buffer_t *input, buffer_t *weight,
                       buffer_t *bias, float eps, int64_t m, int64_t n, int64_t stride, int32_t output_offset,
                       int32_t input_offset, int32_t weight_offset, int32_t bias_offset) {
    // When there is nothing to do every byte count is 0, so the maps cover no bytes and no line is
    // computed.
    const bool work = m > 0 && n > 0 && stride > 0;
    const int64_t bytes = work ? op_range_bytes({m, n, stride, 4}) : 0;
    const int64_t row_bytes = work ? n * 4 : 0;
    host_map_t maps[] = {
        {"output", output, output_offset, bytes, HOST_MAP_OUTPUT, nullptr},
        {"input", input, input_offset, bytes, HOST_MAP_INPUT, nullptr},
        {"weight", weight, weight_offset, row_bytes, HOST_MAP_INPUT, nullptr},
        {"bias", bias, bias_offset, row_bytes, HOST_MAP_INPUT, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "b0e4c17");
    if (work) {
        float *y = host_floats(maps[0]);
        const float *x = host_floats(maps[1]);
        for (int64_t o = 0; o < m; o++) {
            for (int64_t s = 0; s < stride; s++) {
                // Element (o, l, s) sits at (o * n + l) * stride + s. Example: n 3, stride 2, o 1,
                // s 1 reads floats 7, 9 and 11.
                const int64_t start = o * n * stride + s;
                layer_norm_line(y + start, x + start, host_floats(maps[2]), host_floats(maps[3]), n, stride, eps);
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

}  // namespace

// Op 17 is the strided form with stride 1, so each line is one contiguous row.
kr_status_t generic_layer_norm(device_context_t *context, const void *opaque) {
    const layer_norm_args_t *args = static_cast<const layer_norm_args_t *>(opaque);
    return layer_norm(context, args->output, args->input, args->weight, args->bias, args->eps, args->m, args->n, 1,
                      args->output_offset, args->input_offset, args->weight_offset, args->bias_offset);
}

// Op 18 normalises across the middle index of [m][n][stride], one line per (o, s) pair.
kr_status_t generic_layer_norm_strided(device_context_t *context, const void *opaque) {
    const layer_norm_strided_args_t *args = static_cast<const layer_norm_strided_args_t *>(opaque);
    return layer_norm(context, args->output, args->input, args->weight, args->bias, args->eps, args->m, args->n,
                      args->stride, args->output_offset, args->input_offset, args->weight_offset, args->bias_offset);
}

kr_status_t generic_rms_norm(device_context_t *context, const void *opaque) {
    const rms_norm_args_t *args = static_cast<const rms_norm_args_t *>(opaque);
    const int64_t m = args->m, n = args->n;
    // m or n below 1 gives zero-byte maps and no work.
    const bool work = m > 0 && n > 0;
    const int64_t bytes = work ? op_range_bytes({m, n, 4}) : 0;
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, bytes, HOST_MAP_UPDATE, nullptr},
        {"input", args->input, args->input_offset, bytes, HOST_MAP_UPDATE, nullptr},
        {"weight", args->weight, args->weight_offset, work ? n * 4 : 0, HOST_MAP_UPDATE, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "2f6a8e3");
    if (work) {
        const float count = static_cast<float>(n);
        const float *weight = host_floats(maps[2]);
        for (int64_t r = 0; r < m; r++) {
            float *y = host_floats(maps[0]) + r * n;
            const float *x = host_floats(maps[1]) + r * n;
            float squares = 0.0f;
            for (int64_t j = 0; j < n; j++) squares += x[j] * x[j];
            // The mean of squares, with no mean subtracted, plus eps before the square root; there
            // is no bias.
            const float ms = squares / count + args->eps;
            const float inv = 1.0f / sqrtf(ms);
            // The row's sum of squares is complete before its outputs are written, so the output
            // may be the input range.
            for (int64_t j = 0; j < n; j++) y[j] = (x[j] * inv) * weight[j];
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}
