// Image normalisation records, convolution layers with bias, and whole
// matrices uploaded to the device.
#include "model/vision/image_layers.h"

#include <math.h>
#include <stdlib.h>

#include "core/byte_count.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "model/weights.h"

namespace {

// Pushes the model out-of-range error and reports an invalid argument. read_host_rows,
// read_image_normalization and read_linear_layer use it for every shape or value they refuse.
kr_status_t out_of_range(void) {
    error_stack_push(&MODEL_ERROR_OUT_OF_RANGE);
    return KR_STATUS_INVALID_ARGUMENT;
}

kr_status_t out_of_memory(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

// Pushes the argument's name, its value and the minimum it failed, so read_linear_layer and
// linear_layer_forward can name stride, padding or count in the error.
kr_status_t below_minimum(const char *what, int32_t value, int32_t minimum) {
    error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, what, value, minimum);
    return KR_STATUS_INVALID_ARGUMENT;
}

kr_status_t invalid_argument(const char *what) {
    error_stack_push(&ERROR_ARGUMENT_INVALID, what);
    return KR_STATUS_INVALID_ARGUMENT;
}

// Output extent of a convolution along one axis, or -1 when the kernel does
// not fit the bordered input.
int64_t conv_extent(int64_t extent, int64_t kernel, int64_t stride, int64_t padding) {
    // The border is added on both sides. For example, extent 10, padding 1, kernel 3 and stride 2
    // give padded 12 and an output of (12 - 3) / 2 + 1 = 5. Stride is not checked here;
    // read_linear_layer refuses a stride below 1.
    const int64_t padded = extent + 2 * padding;
    // When the padded extent is below the kernel, no kernel position fits, and -1 tells
    // linear_layer_output_extents to refuse.
    if (extent < 1 || kernel < 1 || padded < kernel) return -1;
    return (padded - kernel) / stride + 1;
}

// Reads a host matrix and hands out its rows as one float32 array of
// rows x cols values (malloc'ed). Refuses (210, status 3) an empty matrix,
// one above INT32_MAX bytes, and one whose row or column count differs from
// `expected_rows` / `expected_columns` where those are not -1. Owns the
// pushes of the host-matrix steps; the host matrix is destroyed on every
// path.
kr_status_t read_host_rows(FILE *file, device_context_t *context, int64_t expected_rows, int64_t expected_columns,
                           float **values, int32_t *rows, int32_t *columns) {
    *values = nullptr;
    *rows = 0;
    *columns = 0;
    // read_host_matrix creates this matrix, and this function destroys it on every path, since
    // only its rows leave the function.
    weight_matrix_t *matrix = nullptr;
    kr_status_t status = read_host_matrix(context, file, &matrix);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("bf3018f");
        return status;
    }
    // The counts are held in int64 so the expected-shape comparisons and the row offsets below are
    // done in 64 bits.
    const int64_t matrix_rows = matrix->rows, matrix_columns = matrix->cols;
    int64_t bytes = 0;
    float *array = nullptr;
    // All checks run before malloc, so a refused matrix allocates nothing. A -1 expectation skips
    // that comparison. op_byte_count also bounds rows x cols x 4, which keeps the later int32
    // casts of the counts in range.
    if (matrix_rows < 1 || matrix_columns < 1 || (expected_rows != -1 && matrix_rows != expected_rows) ||
        (expected_columns != -1 && matrix_columns != expected_columns) ||
        !op_byte_count({matrix_rows, matrix_columns, 4}, &bytes)) {
        status = out_of_range();
    } else if ((array = static_cast<float *>(malloc(static_cast<size_t>(bytes)))) == nullptr) {
        status = out_of_memory();
    } else {
        // Each row is fetched into its own run of cols floats. The loop stops at the first failing
        // row and leaves status set, so the array is freed below.
        for (int64_t row = 0; row < matrix_rows && status == KR_STATUS_SUCCESS; row++) {
            status = matrix->fetch_row(context, matrix, array + row * matrix_columns, static_cast<int32_t>(row));
            if (status != KR_STATUS_SUCCESS) KR_TRACE("d134232");
        }
    }
    // The matrix is destroyed before the status test so that both paths release it. When malloc
    // was never reached, array is still null and free ignores it.
    destroy_weight_matrix(context, matrix);
    if (status != KR_STATUS_SUCCESS) {
        free(array);
        return status;
    }
    *values = array;
    *rows = static_cast<int32_t>(matrix_rows);
    *columns = static_cast<int32_t>(matrix_columns);
    return KR_STATUS_SUCCESS;
}

// A new work buffer holding `bytes` bytes of `values`.
kr_status_t upload(device_context_t *context, const float *values, int64_t bytes, buffer_t **out) {
    *out = nullptr;
    // backend_kind selects the allocator, the buffer_write entry of memory_ops and the free, so
    // the same kind is used for all three.
    const uint32_t kind = context->backend_kind;
    // The int32 cast relies on the callers: each passes a byte count that op_byte_count has
    // already bounded in read_host_rows.
    buffer_t *buffer = alloc_work_buffer(kind, context->backend, static_cast<int32_t>(bytes));
    if (buffer == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    const kr_status_t status =
        memory_ops.buffer_write[kind](context->backend, buffer, values, 0, static_cast<int32_t>(bytes));
    // On a failed write, the new buffer is freed, so *out stays null.
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("aba5af0");
        free_buffer(kind, context->backend, buffer);
        return status;
    }
    *out = buffer;
    return KR_STATUS_SUCCESS;
}

// Shared body of both read_matrix_to_device entry points. Any row count is accepted; the column
// count is accepted only when expected_columns is -1 or matches.
kr_status_t read_matrix_upload(FILE *file, device_context_t *context, int64_t expected_columns, buffer_t **out,
                               int32_t *rows) {
    *out = nullptr;
    *rows = 0;
    float *values = nullptr;
    int32_t matrix_rows = 0, matrix_columns = 0;
    kr_status_t status =
        read_host_rows(file, context, -1, expected_columns, &values, &matrix_rows, &matrix_columns);
    if (status != KR_STATUS_SUCCESS) return status;
    status = upload(context, values, static_cast<int64_t>(matrix_rows) * matrix_columns * 4, out);
    // The host copy is freed whether or not the upload succeeded. *rows is set only on success, so
    // a failure leaves it 0.
    free(values);
    if (status == KR_STATUS_SUCCESS) *rows = matrix_rows;
    return status;
}

}  // namespace

kr_status_t read_image_normalization(FILE *file, image_normalization_t **out) {
    *out = nullptr;
    // calloc zeroes normalize and both arrays before any field is read.
    image_normalization_t *record = static_cast<image_normalization_t *>(calloc(1, sizeof(image_normalization_t)));
    if (record == nullptr) return out_of_memory();
    kr_status_t status = KR_STATUS_SUCCESS;
    int32_t flags = 0;
    // Fields are read in file order, means first. The status condition stops at the first short
    // read, so no later read runs.
    for (int c = 0; c < 3 && status == KR_STATUS_SUCCESS; c++) status = read_f32_field(file, &record->mean[c]);
    for (int c = 0; c < 3 && status == KR_STATUS_SUCCESS; c++) status = read_f32_field(file, &record->std[c]);
    if (status == KR_STATUS_SUCCESS) status = read_i32_field(file, &flags);
    if (status == KR_STATUS_SUCCESS) {
        // Only bit 0 is kept: a stored 3 gives normalize 1 and a stored 2 gives 0.
        record->normalize = static_cast<uint8_t>(flags & 1);
        // Only a normalising record divides by the deviations.
        for (int c = 0; c < 3 && record->normalize; c++) {
            // The negated comparison also refuses a NaN deviation, since NaN compares false
            // against 0. A deviation of 0 would make image_to_planar divide by zero.
            if (!isfinite(record->mean[c]) || !isfinite(record->std[c]) || !(record->std[c] > 0.0f)) {
                status = out_of_range();
                break;
            }
        }
    }
    if (status != KR_STATUS_SUCCESS) {
        free(record);
        return status;
    }
    *out = record;
    return KR_STATUS_SUCCESS;
}

kr_status_t read_linear_layer(FILE *file, device_context_t *context, int32_t stride, int32_t padding,
                              linear_layer_t **out) {
    *out = nullptr;
    // Both checks come before the calloc, so a refusal leaves nothing to free.
    if (stride < 1) return below_minimum("stride", stride, 1);
    if (padding < 0) return below_minimum("padding", padding, 0);
    linear_layer_t *layer = static_cast<linear_layer_t *>(calloc(1, sizeof(linear_layer_t)));
    if (layer == nullptr) return out_of_memory();
    // The context is stored first because destroy_linear_layer reads it on the fail path.
    layer->context = context;
    layer->stride = stride;
    layer->padding = padding;

    int32_t bias_flag = 0;
    kr_status_t status = read_weight_matrix(context, file, &layer->weight);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("a7d897f");
        goto fail;
    }
    // Only a convolution has kernels and a convolution product.
    if (layer->weight->weight_kind != WEIGHT_KIND_CONV || layer->weight->multiply_conv == nullptr) {
        status = out_of_range();
        goto fail;
    }
    // The weight's row count is the output channel count, and it fixes the bias width checked
    // below.
    layer->out_channels = static_cast<int32_t>(layer->weight->rows);

    if ((status = read_i32_field(file, &bias_flag)) != KR_STATUS_SUCCESS) goto fail;
    if (bias_flag != 0) {
        float *values = nullptr;
        int32_t rows = 0, columns = 0;
        // The bias is one row of out_channels values; any other shape would
        // not match the per-channel add.
        status = read_host_rows(file, context, 1, layer->out_channels, &values, &rows, &columns);
        if (status != KR_STATUS_SUCCESS) goto fail;
        // Exactly one row of out_channels floats is uploaded, which matches the shape of 1 x
        // out_channels that read_host_rows enforced.
        status = upload(context, values, static_cast<int64_t>(layer->out_channels) * 4, &layer->bias);
        free(values);
        if (status != KR_STATUS_SUCCESS) goto fail;
    }
    *out = layer;
    return KR_STATUS_SUCCESS;

fail:
    destroy_linear_layer(layer);
    return status;
}

kr_status_t linear_layer_output_extents(const linear_layer_t *layer, int32_t a, int32_t b, int32_t *oa,
                                        int32_t *ob) {
    // The cast relies on read_linear_layer having accepted only WEIGHT_KIND_CONV weights, whose
    // kernel extents are read here.
    const conv_matrix_t *weight = reinterpret_cast<const conv_matrix_t *>(layer->weight);
    const int64_t out_a = conv_extent(a, weight->kernel_height, layer->stride, layer->padding);
    const int64_t out_b = conv_extent(b, weight->kernel_width, layer->stride, layer->padding);
    // A -1 from conv_extent falls under the below-1 test. For example, a = 2, kernel 3 and padding
    // 0 give padded 2 < 3, so the result is -1. The INT32_MAX bound keeps the narrowing casts
    // exact.
    if (out_a < 1 || out_b < 1 || out_a > INT32_MAX || out_b > INT32_MAX) return KR_STATUS_INVALID_ARGUMENT;
    *oa = static_cast<int32_t>(out_a);
    *ob = static_cast<int32_t>(out_b);
    return KR_STATUS_SUCCESS;
}

kr_status_t linear_layer_forward(linear_layer_t *layer, buffer_t *input, buffer_t *output, int32_t count,
                                 int32_t a, int32_t b) {
    if (count < 0) return below_minimum("count", count, 0);
    int32_t oa = 0, ob = 0;
    if (linear_layer_output_extents(layer, a, b, &oa, &ob) != KR_STATUS_SUCCESS) {
        return invalid_argument("image extents");
    }
    // Every image's byte offset below must fit the ops' int32 offsets.
    int64_t input_bytes = 0, output_bytes = 0;
    // The weight's column count serves as the input channel count in the input size.
    if (!op_byte_count({count, layer->weight->cols, a, b, 4}, &input_bytes)) return invalid_argument("input size");
    if (!op_byte_count({count, layer->out_channels, oa, ob, 4}, &output_bytes)) {
        return invalid_argument("output size");
    }
    // Both sizes are checked even for count 0, so an impossible shape is still refused.
    if (count == 0) return KR_STATUS_SUCCESS;

    kr_status_t status = layer->weight->multiply_conv(layer->context, output, input, layer->weight, count, a, b,
                                                      layer->stride, layer->padding);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("32e2245");
        return status;
    }
    if (layer->bias == nullptr) return KR_STATUS_SUCCESS;

    // Each image's out_channels planes of oa x ob values gain their
    // channel's bias: one row-scalar add per image.
    const int64_t image_bytes = output_bytes / count;
    for (int32_t i = 0; i < count; i++) {
        // i * image_bytes is below output_bytes, which op_byte_count bounded, so the int32 offset
        // does not overflow.
        const int32_t offset = static_cast<int32_t>(i * image_bytes);
        row_broadcast_args_t args = {
            /* .y = */ output,
            /* .lhs = */ output,
            /* .rhs = */ layer->bias,
            /* .m = */ layer->out_channels,
            /* .n = */ oa * ob,
            /* .y_offset = */ offset,
            /* .lhs_offset = */ offset,
            /* .rhs_offset = */ 0,
        };
        // The output is both y and lhs at the same offset, so the bias is added in place, one
        // value per channel across its oa x ob values. The loop stops at the first failing image.
        status = run_op(layer->context, OP_ADD_ROW_SCALAR, &args);
        if (status != KR_STATUS_SUCCESS) {
            error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
            return status;
        }
    }
    return KR_STATUS_SUCCESS;
}

void destroy_linear_layer(linear_layer_t *layer) {
    if (layer == nullptr) return;
    device_context_t *context = layer->context;
    // The layer's own context supplies the backend for freeing the bias and destroying the weight.
    free_buffer(context->backend_kind, context->backend, layer->bias);
    destroy_weight_matrix(context, layer->weight);
    free(layer);
}

kr_status_t read_matrix_to_device(FILE *file, device_context_t *context, buffer_t **out, int32_t *rows) {
    // -1 disables the column check, so a matrix of any shape is uploaded.
    return read_matrix_upload(file, context, -1, out, rows);
}

kr_status_t read_matrix_to_device_columns(FILE *file, device_context_t *context, int32_t columns, buffer_t **out,
                                          int32_t *rows) {
    return read_matrix_upload(file, context, columns, out, rows);
}
