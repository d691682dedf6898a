// Fused attention: softmax attention over blocks of 256 queries by 256 keys
// with a running maximum and sum per query, so the score matrix is never
// held whole. The block step is shared with the CPU implementation.
#include <math.h>
#include <string.h>

#include "core/ops/attention_shape.h"
#include "core/error_stack.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"

void attention_block_softmax(float *scores, float *running_max, float *running_sum, float *output_row, int32_t k,
                             int32_t head_dimension) {
    // The block maximum raised by ln 8 competes with the running maximum, so
    // every probability of a new block is at most 1/8 of the maximum's.
    float candidate = -INFINITY;
    // With an empty block the candidate stays -infinity, so the running maximum cannot rise.
    if (k > 0) {
        candidate = scores[0];
        for (int32_t j = 1; j < k; j++) candidate = fmaxf(candidate, scores[j]);
        candidate = candidate + FUSED_MAX_RAISE;
    }
    const float old_max = *running_max;
    const float new_max = old_max > candidate ? old_max : candidate;
    // `factor` rescales everything accumulated against the old maximum; moving from 2 to 3 gives
    // e^-1, about 0.368.
    const float factor = expf(old_max - new_max);
    // The output row is rescaled before the caller adds this block's values, so earlier and new
    // contributions share one maximum.
    for (int32_t m = 0; m < head_dimension; m++) output_row[m] = output_row[m] * factor;
    float sum = factor * *running_sum;
    for (int32_t j = 0; j < k; j++) {
        const float difference = scores[j] - new_max;
        // Differences below `FUSED_CUTOFF` become exactly 0 instead of a tiny exponential.
        const float p = difference < FUSED_CUTOFF ? 0.0f : expf(difference);
        // Scores are overwritten in place with their probabilities, which the value pass in
        // `attention_block_update` then reads.
        scores[j] = p;
        sum = p + sum;
    }
    *running_sum = sum;
    *running_max = new_max;
}

// For one q × k tile, this computes scaled scores, optionally adds relative terms, converts each
// query's scores to probabilities against its running state, and accumulates the weighted value
// rows.
void attention_block_update(const float *query, const float *keys, const float *values, float *output,
                            float *scores, float *running_max, float scale, float *running_sum, int32_t q,
                            int32_t k, int32_t q0, int32_t k0, int32_t num_heads, int32_t num_kv_heads,
                            int32_t head, int32_t kv_head, int32_t head_dimension,
                            const attention_rel_pos_rows_t *rel_pos) {
    const int64_t D = head_dimension;
    // `attention_block_rows` supplies the base rows for tile origin (q0, k0) and this head pair,
    // along with the strides between consecutive query and key rows.
    const attention_block_rows_t rows_of =
        attention_block_rows(query, keys, values, output, q0, k0, num_heads, num_kv_heads, head, kv_head, head_dimension);
    const int64_t query_stride = rows_of.query_stride;
    const int64_t key_stride = rows_of.key_stride;
    const float *query_rows = rows_of.query;
    const float *key_rows = rows_of.keys;
    const float *value_rows = rows_of.values;
    float *output_rows = rows_of.output;

    for (int32_t i = 0; i < q; i++) {
        const float *x = query_rows + i * query_stride;
        for (int32_t j = 0; j < k; j++) {
            const float *key = key_rows + j * key_stride;
            float sum = 0.0f;
            for (int64_t m = 0; m < D; m++) sum = sum + x[m] * key[m];
            // The score tile always uses a row stride of `FUSED_BLOCK`, even when fewer than
            // `FUSED_BLOCK` keys are present.
            scores[i * FUSED_BLOCK + j] = sum * scale;
        }
    }
    for (int32_t i = 0; i < q; i++) {
        // Relative terms must go in before the softmax so that they count toward the block
        // maximum.
        if (rel_pos != nullptr) attention_add_rel_pos(scores + i * FUSED_BLOCK, rel_pos, i, k0, k);
        // The softmax has to finish before the value pass, because it rescales the output rows and
        // turns the scores into weights.
        attention_block_softmax(scores + i * FUSED_BLOCK, running_max + i, running_sum + i,
                                output_rows + i * query_stride, k, head_dimension);
    }
    for (int32_t i = 0; i < q; i++) {
        float *out = output_rows + i * query_stride;
        for (int32_t j = 0; j < k; j++) {
            const float p = scores[i * FUSED_BLOCK + j];
            const float *value = value_rows + j * key_stride;
            for (int64_t m = 0; m < D; m++) out[m] = out[m] + p * value[m];
        }
    }
}

// For each batch, head and tile of up to `FUSED_BLOCK` queries, this walks all key tiles and then
// divides each output row by its final running sum.
kr_status_t generic_attention_fused(device_context_t *context, const void *opaque) {
    const attention_args_t *args = static_cast<const attention_args_t *>(opaque);
    attention_shape_t shape;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The scratch block comes from the backend allocator and is released on both the
    // mapping-failure path and the normal exit.
    buffer_t *block = memory_ops.buffer_alloc[context->backend_kind](context->backend, FUSED_SCORE_BLOCK_BYTES, 0);
    if (block == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    const attention_block_bytes_t bytes = attention_block_bytes(&shape, false, 0);
    host_map_t maps[] = {
        {"output", args->output, 0, bytes.output, HOST_MAP_OUTPUT, nullptr},
        {"scores", block, 0, FUSED_SCORE_BLOCK_BYTES, HOST_MAP_SCRATCH, nullptr},
        {"query", args->query, 0, bytes.output, HOST_MAP_INPUT, nullptr},
        {"keys", args->keys, 0, bytes.keys, HOST_MAP_INPUT, nullptr},
        {"values", args->values, 0, bytes.keys, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) {
        memory_ops.buffer_free[context->backend_kind](context->backend, block);
        return status;
    }
    float *output = host_floats(maps[0]);
    float *scores = host_floats(maps[1]);
    const float *query = host_floats(maps[2]);
    const float *keys = host_floats(maps[3]);
    const float *values = host_floats(maps[4]);

    const float scale = 1.0f / sqrtf(static_cast<float>(shape.D));
    // The running state holds one slot per query of the current tile and lives on the stack.
    float running_max[FUSED_BLOCK];
    float running_sum[FUSED_BLOCK];
    for (int64_t b = 0; b < shape.B; b++) {
        // Base pointers are per batch; row offsets later in this loop use batch 0 so that they
        // stay relative to these bases.
        const float *batch_query = query + attention_query_row(&shape, b, 0, 0);
        const float *batch_keys = keys + attention_key_row(&shape, b, 0, 0);
        const float *batch_values = values + attention_key_row(&shape, b, 0, 0);
        float *batch_output = output + attention_query_row(&shape, b, 0, 0);
        for (int64_t h = 0; h < shape.H; h++) {
            const int32_t g = static_cast<int32_t>(h / shape.group);
            for (int64_t q0 = 0; q0 < shape.N; q0 += FUSED_BLOCK) {
                // The last query tile may be short: with N = 600, the tiles are 256, 256 and 88.
                const int32_t q = static_cast<int32_t>(shape.N - q0 < FUSED_BLOCK ? shape.N - q0 : FUSED_BLOCK);
                // Each query tile starts from maximum -infinity, sum 0 and a zeroed output row,
                // because `attention_block_update` only adds into the output.
                for (int32_t i = 0; i < q; i++) {
                    running_max[i] = -INFINITY;
                    running_sum[i] = 0.0f;
                    memset(batch_output + attention_query_row(&shape, 0, q0 + i, h), 0,
                           static_cast<size_t>(shape.D) * sizeof(float));
                }
                // Key tiles run in increasing k0, each carrying the running maximum, running sum
                // and partial output into the next.
                for (int64_t k0 = 0; k0 < shape.K; k0 += FUSED_BLOCK) {
                    const int32_t k = static_cast<int32_t>(shape.K - k0 < FUSED_BLOCK ? shape.K - k0 : FUSED_BLOCK);
                    attention_block_update(batch_query, batch_keys, batch_values, batch_output, scores, running_max,
                                           scale, running_sum, q, k, static_cast<int32_t>(q0),
                                           static_cast<int32_t>(k0), args->num_heads, args->num_kv_heads,
                                           static_cast<int32_t>(h), g, args->head_dimension, nullptr);
                }
                // Without keys the rows stay 0 rather than 0 / 0.
                if (shape.K == 0) continue;
                for (int32_t i = 0; i < q; i++) {
                    float *out = batch_output + attention_query_row(&shape, 0, q0 + i, h);
                    // Dividing by the running sum normalizes the accumulated weighted values into
                    // the softmax average.
                    for (int64_t m = 0; m < shape.D; m++) out[m] = out[m] / running_sum[i];
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    // The scratch block is freed only after every map has been released.
    memory_ops.buffer_free[context->backend_kind](context->backend, block);
    return KR_STATUS_SUCCESS;
}
