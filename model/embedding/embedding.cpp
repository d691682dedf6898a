// The embedding network's forward pass and its normalisation.
#include "model/embedding/embedding.h"

#include <math.h>
#include <string.h>

#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "model/attention.h"
#include "model/layers.h"
#include "model/network.h"
#include "model/weights.h"

// Trace tags pushed on the failure paths below; embed pushes the first two together.
#define TAG_FETCH_ROW "d134232"
#define TAG_EMBEDDING "b13b7b9"
#define TAG_BLOCK "b11e936"
#define TAG_FINAL_NORM "98942bb"
#define TAG_PROJECTION "bbd9c19"
#define TAG_READ_BACK "d8cd1c6"

// memcpy reinterprets the float's bits without pointer aliasing. The shifted bits subtracted from
// the constant give the starting estimate y, which the lines below refine once as (c1 - s*y*y) *
// c2 * y.
float embedding_inverse_norm(float sum_of_squares) {
    // Every step is its own float32 operation, in this order; the build
    // does not contract them into fused multiply-adds.
    uint32_t bits = 0;
    memcpy(&bits, &sum_of_squares, 4);
    bits = 0x5f1ffff9u - (bits >> 1);
    float y = 0.0f;
    memcpy(&y, &bits, 4);
    // The product is grouped as (s * y) * y, not s * (y * y). Regrouping it or fusing these steps
    // would change the low bits of the result.
    const float sy = sum_of_squares * y;
    const float syy = sy * y;
    const float difference = 2.38924456f - syy;
    const float scaled = difference * 0.703952253f;
    return scaled * y;
}

// The sum runs strictly from index 0 upwards in float32, so the same input gives the same factor
// on every machine; a pairwise or reordered sum would alter results.
void embedding_normalise(float *values, int32_t count) {
    float sum = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        const float square = values[i] * values[i];
        sum = sum + square;
    }
    // For s = 0 the factor is large but finite, so zeros stay zero.
    const float factor = embedding_inverse_norm(sum);
    for (int32_t i = 0; i < count; i++) values[i] = values[i] * factor;
}

namespace {

// Every scratch-buffer failure in this file is reported through here as out of memory.
kr_status_t no_buffer(void) {
    error_stack_push(&ERROR_BUFFER_ALLOC);
    return KR_STATUS_OUT_OF_MEMORY;
}

// Reports the offending value together with its inclusive allowed range.
kr_status_t refuse(const char *name, int32_t value, int32_t low, int32_t high) {
    error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, name, value, low, high);
    return KR_STATUS_INVALID_ARGUMENT;
}

// Rows of the embedding table, times sqrt(hidden), into the first count
// rows of x.
kr_status_t embed(const embedding_network_t *body, buffer_t *x, const int32_t *tokens, int32_t count) {
    device_context_t *context = body->context;
    const uint32_t kind = context->backend_kind;
    // Mapped without reading the contents back, since the loop writes every row used here. The
    // buffer is unmapped dirty only on success, so a failed fetch writes nothing back.
    float *rows = static_cast<float *>(memory_ops.buffer_map[kind](context->backend, x, false));
    if (rows == nullptr) {
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    const int64_t width = body->hidden_size;
    kr_status_t status = KR_STATUS_SUCCESS;
    for (int32_t i = 0; i < count; i++) {
        // Row i starts i * width floats in; width is int64, so the offset is computed in 64 bits.
        status = body->embedding->fetch_row(context, body->embedding, rows + i * width, tokens[i]);
        if (status != KR_STATUS_SUCCESS) break;
    }
    if (status == KR_STATUS_SUCCESS) {
        // Scaling happens once, after every row has been fetched; for a hidden size of 1024 the
        // factor is 32.
        const float scale = sqrtf(static_cast<float>(body->hidden_size));
        for (int64_t i = 0; i < count * width; i++) rows[i] *= scale;
    }
    memory_ops.buffer_unmap[kind](context->backend, x, status == KR_STATUS_SUCCESS);
    // The fetch tag goes first, so the trace shows the row fetch inside the embedding step.
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_FETCH_ROW);
        KR_TRACE(TAG_EMBEDDING);
    }
    return status;
}

// Steps 2 to 3 of the pass once x holds the embedded rows: blocks, final
// norm, mean, projections, read-back into `result`.
kr_status_t encode(const embedding_network_t *body, buffer_t *x, int32_t count, float *result) {
    device_context_t *context = body->context;
    for (int32_t l = 0; l < body->layer_count; l++) {
        // Layer l uses the global table when l + 1 is a multiple of global_period. With period 6,
        // layers 5, 11, 17 and so on are global and the rest local.
        const rope_t *rope = (l + 1) % body->global_period == 0 ? body->global_rope : body->local_rope;
        // A null cache and position 0 send every block down the bidirectional path over the whole
        // input.
        KR_RETURN_IF_ERROR(decoder_block_forward(body->blocks[l], rope, nullptr, x, count, 0), TAG_BLOCK);
    }
    KR_RETURN_IF_ERROR(rms_norm_forward(body->final_norm, count, x, x, 0, 0), TAG_FINAL_NORM);

    const int32_t hidden = body->hidden_size;
    buffer_t *pooled = layer_scratch(context, hidden);
    // Each buffer is requested only if the previous one was obtained, so the null check on second
    // covers all three.
    buffer_t *first = pooled != nullptr ? layer_scratch(context, body->first_projection->rows) : nullptr;
    buffer_t *second = first != nullptr ? layer_scratch(context, body->second_projection->rows) : nullptr;
    kr_status_t status = second != nullptr ? KR_STATUS_SUCCESS : no_buffer();
    if (status == KR_STATUS_SUCCESS) {
        // Averages the count rows of x into the single row pooled.
        mean_rows_args_t mean = {pooled, x, count, hidden, 0, 0};
        status = layer_run_op(context, OP_MEAN_ROWS, &mean);
    }
    // Each projection multiplies one row.
    if (status == KR_STATUS_SUCCESS) status = layer_multiply(context, body->first_projection, first, pooled, 1, 0, 0);
    if (status == KR_STATUS_SUCCESS) {
        status = layer_multiply(context, body->second_projection, second, first, 1, 0, 0);
    }
    if (status == KR_STATUS_SUCCESS) {
        // The second projection has exactly hidden rows (checked at load).
        status = memory_ops.buffer_read[context->backend_kind](context->backend, second, result, 0, hidden * 4);
        if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_READ_BACK);
    }
    // Released in reverse order of acquisition, on success and failure alike.
    scratch_release(context, second);
    scratch_release(context, first);
    scratch_release(context, pooled);
    return status;
}

}  // namespace

kr_status_t embedding_forward(network_t *network, const int32_t *tokens, int32_t count, float *result) {
    if (network == nullptr || network->type != NETWORK_EMBEDDING || network->body == nullptr) {
        error_stack_push(&MODEL_ERROR_OUT_OF_RANGE);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const embedding_network_t *body = static_cast<const embedding_network_t *>(network->body);
    // count must be strictly below the context length, so the largest accepted count is
    // context_length - 1.
    if (count < 1 || count >= network->context_length) return refuse("count", count, 1, network->context_length - 1);
    const int32_t rows = static_cast<int32_t>(body->embedding->rows);
    // Every id is checked against the table's rows before any buffer is taken, so a bad token
    // touches no device memory.
    for (int32_t i = 0; i < count; i++) {
        if (tokens[i] < 0 || tokens[i] >= rows) return refuse("tokens", tokens[i], 0, rows - 1);
    }

    device_context_t *context = body->context;
    // The size is computed in 64 bits as count times the hidden size.
    buffer_t *x = layer_scratch(context, static_cast<int64_t>(count) * body->hidden_size);
    if (x == nullptr) return no_buffer();
    kr_status_t status = embed(body, x, tokens, count);
    if (status == KR_STATUS_SUCCESS) status = encode(body, x, count, result);
    scratch_release(context, x);
    // Normalisation runs on the host copy in result, and only after a successful read-back.
    if (status == KR_STATUS_SUCCESS) embedding_normalise(result, body->hidden_size);
    return status;
}
