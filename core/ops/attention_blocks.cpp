// Host implementations of the attention building blocks: scores and values
// over float or uint8 keys and values, the range mask and the decomposed
// relative-position terms. Sums start at 0 and run in increasing index
// order, each product rounded before it is added.
#include <math.h>
#include <string.h>

#include "core/ops/attention_shape.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"

namespace {

// Checks the shape of a uint8-cache op (both records share their layout)
// and maps its buffers in record order: the output, the float input and the
// codes and parameters of the first K keys of every batch. The scores
// ([B][H][N][K]) are the output of the score op and the input of the value
// op; the other float buffer has the query layout. Nothing is read when
// nothing is written. Status 3 without a message for an impossible shape.
template <typename args_t>
kr_status_t map_u8_op(device_context_t *context, const args_t *args, bool scores_out, buffer_t *input,
                      buffer_t *codes, buffer_t *params, const char *const names[4], attention_shape_t *shape,
                      host_map_t *maps) {
    // The capacity check keeps every key index below `num_keys` inside its batch's `capacity`
    // slots, because the loops address codes and parameters at `b * capacity + k`.
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, shape) ||
        args->capacity < args->num_keys) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The byte counts are derived from `capacity` rather than `num_keys`, so the code and
    // parameter maps cover every batch's full slot range, including slots beyond the first K.
    const attention_block_bytes_t bytes = attention_block_bytes(shape, scores_out, args->capacity);
    // These maps all start at offset 0, unlike the float ops, which take a per-buffer offset from
    // their arguments.
    maps[0] = {names[0], args->output, 0, bytes.output, HOST_MAP_OUTPUT, nullptr};
    maps[1] = {names[1], input, 0, bytes.input, HOST_MAP_INPUT, nullptr};
    maps[2] = {names[2], codes, 0, bytes.codes, HOST_MAP_INPUT, nullptr};
    maps[3] = {names[3], params, 0, bytes.params, HOST_MAP_INPUT, nullptr};
    // When mapping fails, the status goes straight back to the caller, which then returns before
    // reading any pointer.
    return host_map_all(context, maps, 4);
}

}  // namespace

// Each output score is the dot product of one query row with one key row, scaled by 1/sqrt(D), for
// every batch, head, query and key.
kr_status_t generic_attention_scores(device_context_t *context, const void *opaque) {
    const attention_scores_args_t *args = static_cast<const attention_scores_args_t *>(opaque);
    attention_shape_t shape;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // `true` sizes the output in the [B][H][N][K] score layout; capacity 0 is passed because float
    // keys have no slot capacity.
    const attention_block_bytes_t bytes = attention_block_bytes(&shape, true, 0);
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, bytes.output, HOST_MAP_OUTPUT, nullptr},
        {"query", args->query, args->query_offset, bytes.input, HOST_MAP_INPUT, nullptr},
        {"keys", args->keys, args->keys_offset, bytes.keys, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *output = host_floats(maps[0]);
    const float *query = host_floats(maps[1]);
    const float *keys = host_floats(maps[2]);
    // The scale multiplies the finished sum rather than each product; with D = 64 it is 0.125.
    const float scale = 1.0f / sqrtf(static_cast<float>(shape.D));
    for (int64_t b = 0; b < shape.B; b++) {
        for (int64_t h = 0; h < shape.H; h++) {
            // Query heads share key heads in consecutive runs: with `group` 4, heads 0 to 3 read
            // key head 0 and heads 4 to 7 read key head 1.
            const int64_t g = h / shape.group;
            for (int64_t i = 0; i < shape.N; i++) {
                const float *q = query + attention_query_row(&shape, b, i, h);
                float *scores = output + attention_score_row(&shape, b, h, i);
                for (int64_t k = 0; k < shape.K; k++) {
                    const float *key = keys + attention_key_row(&shape, b, k, g);
                    float sum = 0.0f;
                    for (int64_t m = 0; m < shape.D; m++) sum = sum + key[m] * q[m];
                    scores[k] = sum * scale;
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_attention_scores_u8(device_context_t *context, const void *opaque) {
    const attention_scores_u8_args_t *args = static_cast<const attention_scores_u8_args_t *>(opaque);
    static const char *const names[4] = {"output", "query", "key_codes", "key_params"};
    attention_shape_t shape;
    host_map_t maps[4];
    const kr_status_t status =
        map_u8_op(context, args, true, args->query, args->key_codes, args->key_params, names, &shape, maps);
    if (status != KR_STATUS_SUCCESS) return status;
    float *output = host_floats(maps[0]);
    const float *query = host_floats(maps[1]);
    const uint8_t *codes = maps[2].data;
    const float *params = host_floats(maps[3]);
    const float scale = 1.0f / sqrtf(static_cast<float>(shape.D));
    const int64_t capacity = args->capacity;
    for (int64_t b = 0; b < shape.B; b++) {
        for (int64_t h = 0; h < shape.H; h++) {
            const int64_t g = h / shape.group;
            for (int64_t i = 0; i < shape.N; i++) {
                const float *q = query + attention_query_row(&shape, b, i, h);
                float *scores = output + attention_score_row(&shape, b, h, i);
                for (int64_t k = 0; k < shape.K; k++) {
                    // Each batch owns `capacity` consecutive key slots, so with capacity 16 the
                    // key b = 1, k = 3 sits at position 19.
                    const int64_t position = b * capacity + k;
                    // Codes are laid out as [position][G][D] bytes; position 19, key head g and G
                    // key heads start at byte (19 * G + g) * D.
                    const uint8_t *key = codes + (position * shape.G + g) * shape.D;
                    // Each position carries two floats, a slope and an intercept, and these apply
                    // to every key head and every dimension at that position.
                    const float slope = params[2 * position];
                    const float intercept = params[2 * position + 1];
                    float sum = 0.0f;
                    for (int64_t m = 0; m < shape.D; m++) {
                        // Each code is dequantized as code * slope + intercept before it meets the
                        // query; code 200 with slope 0.01 and intercept -1 gives 1.0.
                        sum = sum + (static_cast<float>(key[m]) * slope + intercept) * q[m];
                    }
                    scores[k] = sum * scale;
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Each output element is the probability-weighted sum over all K value rows of one dimension,
// written back in the query layout.
kr_status_t generic_attention_values(device_context_t *context, const void *opaque) {
    const attention_values_args_t *args = static_cast<const attention_values_args_t *>(opaque);
    attention_shape_t shape;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // `false` sizes the output in the query layout and the input in the score layout; the value
    // buffer reuses the key byte count because both share a layout.
    const attention_block_bytes_t bytes = attention_block_bytes(&shape, false, 0);
    host_map_t maps[] = {
        {"output", args->output, args->output_offset, bytes.output, HOST_MAP_OUTPUT, nullptr},
        {"probs", args->probs, args->probs_offset, bytes.input, HOST_MAP_INPUT, nullptr},
        {"values", args->values, args->values_offset, bytes.keys, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *output = host_floats(maps[0]);
    const float *probs = host_floats(maps[1]);
    const float *values = host_floats(maps[2]);
    for (int64_t b = 0; b < shape.B; b++) {
        for (int64_t i = 0; i < shape.N; i++) {
            for (int64_t h = 0; h < shape.H; h++) {
                const int64_t g = h / shape.group;
                // `p` is the row of K probabilities for batch b, head h and query i, the same row
                // that the score op writes.
                const float *p = probs + attention_score_row(&shape, b, h, i);
                float *out = output + attention_query_row(&shape, b, i, h);
                for (int64_t m = 0; m < shape.D; m++) {
                    float sum = 0.0f;
                    // The sum for one dimension runs over keys in increasing k, stepping one value
                    // row at a time.
                    for (int64_t k = 0; k < shape.K; k++) {
                        sum = sum + p[k] * values[attention_key_row(&shape, b, k, g) + m];
                    }
                    out[m] = sum;
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

kr_status_t generic_attention_values_u8(device_context_t *context, const void *opaque) {
    const attention_values_u8_args_t *args = static_cast<const attention_values_u8_args_t *>(opaque);
    static const char *const names[4] = {"output", "probs", "value_codes", "value_params"};
    attention_shape_t shape;
    host_map_t maps[4];
    const kr_status_t status =
        map_u8_op(context, args, false, args->probs, args->value_codes, args->value_params, names, &shape, maps);
    if (status != KR_STATUS_SUCCESS) return status;
    float *output = host_floats(maps[0]);
    const float *probs = host_floats(maps[1]);
    const uint8_t *codes = maps[2].data;
    const float *params = host_floats(maps[3]);
    // As in the score op, value slots are addressed through the batch capacity, not through
    // `num_keys`.
    const int64_t capacity = args->capacity;
    for (int64_t b = 0; b < shape.B; b++) {
        for (int64_t i = 0; i < shape.N; i++) {
            for (int64_t h = 0; h < shape.H; h++) {
                const int64_t g = h / shape.group;
                const float *p = probs + attention_score_row(&shape, b, h, i);
                float *out = output + attention_query_row(&shape, b, i, h);
                for (int64_t m = 0; m < shape.D; m++) {
                    float sum = 0.0f;
                    for (int64_t k = 0; k < shape.K; k++) {
                        const int64_t position = b * capacity + k;
                        const float code = static_cast<float>(codes[(position * shape.G + g) * shape.D + m]);
                        // Each value element is dequantized with its position's slope and
                        // intercept first, then weighted by that key's probability.
                        sum = sum + (code * params[2 * position] + params[2 * position + 1]) * p[k];
                    }
                    out[m] = sum;
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Every score outside its row's inclusive key range is set to -infinity in place; scores inside
// the range keep their values.
kr_status_t generic_attention_mask(device_context_t *context, const void *opaque) {
    const attention_mask_args_t *args = static_cast<const attention_mask_args_t *>(opaque);
    // Each row's range is read even when the rows are empty.
    const int64_t outer = args->outer_count > 0 ? args->outer_count : 0;
    const int64_t rows = args->rows > 0 ? args->rows : 0;
    const int64_t length = args->row_length > 0 ? args->row_length : 0;
    // The scores are mapped for update because unmasked entries must keep their existing values.
    host_map_t maps[] = {
        {"scores", args->scores, args->scores_offset, op_range_bytes({outer, rows, length, 4}), HOST_MAP_UPDATE,
         nullptr},
        {"ranges", args->ranges, args->ranges_offset, outer > 0 ? rows * 8 : 0, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *scores = host_floats(maps[0]);
    const int32_t *ranges = reinterpret_cast<const int32_t *>(maps[1].data);
    // These loops use the raw counts, and a negative count simply runs no iterations.
    for (int64_t o = 0; o < args->outer_count; o++) {
        for (int64_t r = 0; r < args->rows; r++) {
            float *row = scores + (o * args->rows + r) * length;
            // The range is inclusive: with first 2, last 4 and length 6, positions 0, 1 and 5
            // become -infinity. When first > last, the whole row is masked.
            const int64_t first = ranges[2 * r];
            const int64_t last = ranges[2 * r + 1];
            // A test per position: ranges reaching outside the row (or empty
            // ones) never widen the written span beyond the row.
            for (int64_t k = 0; k < length; k++) {
                if (k < first || k > last) row[k] = -INFINITY;
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Fills a [q_size][k_size] grid of rows, each a copy of one table row chosen by relative position.
kr_status_t generic_rel_pos_gather(device_context_t *context, const void *opaque) {
    const rel_pos_gather_args_t *args = static_cast<const rel_pos_gather_args_t *>(opaque);
    // When either size is non-positive there is nothing to produce, so the op succeeds without
    // mapping any buffer.
    if (args->q_size <= 0 || args->k_size <= 0) return KR_STATUS_SUCCESS;
    const int64_t length = args->row_length > 0 ? args->row_length : 0;
    const int64_t output_bytes = op_range_bytes({args->q_size, args->k_size, length, 4});
    host_map_t maps[] = {
        {"output", args->output, 0, output_bytes, HOST_MAP_OUTPUT, nullptr},
        {"table", args->table, 0,
         output_bytes != 0 ? op_range_bytes({args->table_rows > 0 ? args->table_rows : 0, length, 4}) : 0,
         HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    // The rows are moved as 32-bit words, so the bit patterns are copied exactly.
    uint32_t *output = reinterpret_cast<uint32_t *>(maps[0].data);
    const uint32_t *table = reinterpret_cast<const uint32_t *>(maps[1].data);
    // `a` is max(1, k_size / q_size) and `c` is max(1, q_size / k_size), using integer division.
    // With q_size 2 and k_size 4, a = 2 and c = 1.
    const int64_t a = args->k_size / args->q_size > 1 ? args->k_size / args->q_size : 1;
    const int64_t c = args->q_size / args->k_size > 1 ? args->q_size / args->k_size : 1;
    for (int64_t i = 0; i < args->q_size; i++) {
        for (int64_t j = 0; j < args->k_size; j++) {
            uint32_t *row = output + (i * args->k_size + j) * length;
            if (args->table_rows <= 0) {
                // No table row to copy: the row reads as zeros.
                memset(row, 0, static_cast<size_t>(length) * sizeof(uint32_t));
                continue;
            }
            // With q_size 2 and k_size 4: i = 0, j = 3 gives t = 0, and i = 1, j = 0 gives t = 2 +
            // 3 = 5, so six table rows cover every pair.
            int64_t t = i * a - j * c + (args->k_size - 1) * c;
            // Indices outside the table are clamped to the first or last row instead of being
            // rejected.
            if (t < 0) t = 0;
            if (t > args->table_rows - 1) t = args->table_rows - 1;
            memcpy(row, table + t * length, static_cast<size_t>(length) * sizeof(uint32_t));
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Adds rel_h[r][kh] + rel_w[r][kw] to every score [r][kh][kw] of a rows × height × width block.
kr_status_t generic_add_rel_pos_bias(device_context_t *context, const void *opaque) {
    const rel_pos_bias_args_t *args = static_cast<const rel_pos_bias_args_t *>(opaque);
    const int64_t height = args->key_height > 0 ? args->key_height : 0;
    const int64_t width = args->key_width > 0 ? args->key_width : 0;
    const int64_t rows = args->rows > 0 ? args->rows : 0;
    const int64_t scores_bytes = op_range_bytes({rows, height, width, 4});
    // When there are no scores, the two relative tables are mapped with zero bytes.
    const bool reads = scores_bytes != 0;
    host_map_t maps[] = {
        {"scores", args->scores, 0, scores_bytes, HOST_MAP_UPDATE, nullptr},
        {"rel_h", args->rel_h, 0, reads ? op_range_bytes({rows, height, 4}) : 0, HOST_MAP_INPUT, nullptr},
        {"rel_w", args->rel_w, 0, reads ? op_range_bytes({rows, width, 4}) : 0, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *scores = host_floats(maps[0]);
    const float *rel_h = host_floats(maps[1]);
    const float *rel_w = host_floats(maps[2]);
    for (int64_t r = 0; r < rows; r++) {
        // Each row holds height * width scores; with width 3, the entry kh = 1, kw = 2 is at index
        // 5.
        float *row = scores + r * height * width;
        for (int64_t kh = 0; kh < height; kh++) {
            for (int64_t kw = 0; kw < width; kw++) {
                // The two relative terms are added together first, and only then added to the
                // stored score.
                row[kh * width + kw] = (rel_h[r * height + kh] + rel_w[r * width + kw]) + row[kh * width + kw];
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}
