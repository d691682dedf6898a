// Host implementations of the top-k ops (12 and 13). The CPU backend has no
// implementation of its own: these run on the CPU device too.
#include <math.h>
#include <stdlib.h>

#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/topk.h"

// Example: values {2, NaN, 2, 5} at indices 0 to 3 sort as indices 3, 0, 2, 1.
int topk_compare(const void *a, const void *b) {
    const topk_item_t *first = static_cast<const topk_item_t *>(a);
    const topk_item_t *second = static_cast<const topk_item_t *>(b);
    const bool first_nan = isnan(first->value);
    const bool second_nan = isnan(second->value);
    if (first_nan != second_nan) return first_nan ? 1 : -1;
    if (!first_nan) {
        if (first->value > second->value) return -1;
        if (first->value < second->value) return 1;
    }
    return (first->index > second->index) - (first->index < second->index);
}

namespace {

// Runs op 12 (with_softmax) or op 13 over every row.
kr_status_t topk_rows(device_context_t *context, const topk_args_t *args, bool with_softmax) {
    // Selects this backend's host allocator for the scratch item array.
    const uint32_t kind = context->backend_kind;
    const int64_t rows = args->n > 0 ? args->n : 0;
    const int64_t k = args->k, experts = args->num_experts;
    int64_t output_bytes = 0, input_bytes = 0, item_bytes = 0;
    if (rows > 0) {
        // The range check and the byte counts apply only when there are rows, so with n <= 0 every
        // mapping has zero bytes and nothing is allocated or written.
        if (k < 1 || k > experts) {
            error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "k", args->k, 1, args->num_experts);
            return KR_STATUS_INVALID_ARGUMENT;
        }
        if (!op_byte_count({rows, k, 4}, &output_bytes) || !op_byte_count({rows, experts, 4}, &input_bytes) ||
            !op_byte_count({experts, static_cast<int64_t>(sizeof(topk_item_t))}, &item_bytes)) {
            error_stack_push(&ERROR_ARGUMENT_INVALID, "num_experts");
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    host_map_t maps[] = {
        {"indices", args->indices, 0, output_bytes, HOST_MAP_OUTPUT, nullptr},
        {"weights", args->weights, 0, output_bytes, HOST_MAP_OUTPUT, nullptr},
        {"y", args->y, 0, input_bytes, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    // One item array for every row of the call, on the heap: the expert
    // count comes from the model file and has no small bound.
    topk_item_t *items = nullptr;
    if (rows > 0) {
        items = static_cast<topk_item_t *>(memory_ops.host_alloc[kind](context->backend, static_cast<int32_t>(item_bytes)));
        if (items == nullptr) {
            // The mappings are released as unwritten, without their outputs, before the failure is
            // reported.
            host_unmap_unwritten(context, maps, HOST_MAP_COUNT(maps));
            error_stack_push(&ERROR_BUFFER_ALLOC);
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    int32_t *indices = reinterpret_cast<int32_t *>(maps[0].data);
    float *weights = host_floats(maps[1]);
    const float *scores = host_floats(maps[2]);

    for (int64_t i = 0; i < rows; i++) {
        const float *row = scores + i * experts;
        // The single item array is refilled for every row, so one allocation serves the whole
        // call.
        for (int64_t j = 0; j < experts; j++) items[j] = {static_cast<int32_t>(j), row[j]};
        qsort(items, static_cast<size_t>(experts), sizeof(topk_item_t), topk_compare);
        int32_t *row_indices = indices + i * k;
        float *w = weights + i * k;
        for (int64_t j = 0; j < k; j++) {
            row_indices[j] = items[j].index;
            w[j] = items[j].value;
        }
        if (!with_softmax) continue;
        // The softmax covers only the k selected scores. For example, selected scores 3 and 1
        // become exp(0) and exp(-2), which gives the weights 0.881 and 0.119.
        float max = w[0];
        for (int64_t j = 1; j < k; j++) max = fmaxf(max, w[j]);
        float sum = 0.0f;
        for (int64_t j = 0; j < k; j++) {
            w[j] = expf(w[j] - max);
            sum = sum + w[j];
        }
        for (int64_t j = 0; j < k; j++) w[j] = w[j] / sum;
    }

    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    // The scratch array is freed after the mappings are released; there is none when rows is 0.
    if (items != nullptr) memory_ops.host_free[kind](context->backend, items);
    return KR_STATUS_SUCCESS;
}

}  // namespace

// Op 12: selection followed by the softmax over the selected scores.
kr_status_t generic_topk_softmax(device_context_t *context, const void *args) {
    return topk_rows(context, static_cast<const topk_args_t *>(args), true);
}

// Op 13: selection only, so the weights keep the raw scores.
kr_status_t generic_topk(device_context_t *context, const void *args) {
    return topk_rows(context, static_cast<const topk_args_t *>(args), false);
}
