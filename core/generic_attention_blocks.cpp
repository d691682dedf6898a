// Host implementations of the attention building blocks: scores and values
// over float or uint8 keys and values, the range mask and the decomposed
// relative-position terms. Sums start at 0 and run in increasing index
// order, each product rounded before it is added.
#include <math.h>
#include <string.h>

#include "core/attention_shape.h"
#include "core/mapped_buffers.h"
#include "core/op_impls.h"
#include "core/ops_attention.h"

namespace {

// Maps `count` buffers: buffers[0] is the output (mapped with its contents,
// since the ops write only their own rows, and unmapped dirty); the others
// are read and unmapped clean. Null views mean failure (803 pushed).
bool map_all(mapped_buffers_t *maps, buffer_t *const *buffers, int32_t count, uint8_t **views) {
    // Buffers are mapped in order, and the loop stops at the first null view.
    // `mapped_buffers_unmap_all` then releases everything already mapped through `maps`, so a
    // caller that sees false only has to return.
    for (int32_t i = 0; i < count; i++) {
        views[i] = static_cast<uint8_t *>(mapped_buffers_map(maps, buffers[i], true, i == 0));
        if (views[i] == nullptr) {
            mapped_buffers_unmap_all(maps);
            return false;
        }
    }
    return true;
}

}  // namespace

// Each score is the dot product of one query row with one key row, times 1/sqrt(D). Head h reads
// key group h / shape.group. With shape.group = 4, heads 0–3 read group 0 and heads 4–7 read group
// 1.
kr_status_t generic_attention_scores(device_context_t *context, const void *opaque) {
    const attention_scores_args_t *args = static_cast<const attention_scores_args_t *>(opaque);
    attention_shape_t shape;
    // A shape that `attention_shape_make` rejects returns before any buffer is mapped, so there is
    // nothing to unmap.
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    buffer_t *buffers[3] = {args->output, args->query, args->keys};
    uint8_t *views[3];
    if (!map_all(&maps, buffers, 3, views)) return KR_STATUS_OUT_OF_MEMORY;
    // The offsets count bytes. They are added to the byte view before the cast to float, not
    // counted in floats.
    float *output = reinterpret_cast<float *>(views[0] + args->output_offset);
    const float *query = reinterpret_cast<const float *>(views[1] + args->query_offset);
    const float *keys = reinterpret_cast<const float *>(views[2] + args->keys_offset);
    // For D = 64 the scale is 1/8 = 0.125. It multiplies the finished sum, not each product.
    const float scale = 1.0f / sqrtf(static_cast<float>(shape.D));
    for (int64_t b = 0; b < shape.B; b++) {
        for (int64_t h = 0; h < shape.H; h++) {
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
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}

// The keys are byte codes with a (slope, intercept) pair for each position, and a key element
// reads as code * slope + intercept. A batch spans `capacity` positions, of which only the first
// num_keys are read. A capacity below num_keys is refused because batch b's keys would then run
// into batch b + 1's.
kr_status_t generic_attention_scores_u8(device_context_t *context, const void *opaque) {
    const attention_scores_u8_args_t *args = static_cast<const attention_scores_u8_args_t *>(opaque);
    attention_shape_t shape;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &shape) ||
        args->capacity < args->num_keys) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    buffer_t *buffers[4] = {args->output, args->query, args->key_codes, args->key_params};
    uint8_t *views[4];
    if (!map_all(&maps, buffers, 4, views)) return KR_STATUS_OUT_OF_MEMORY;
    // Unlike the float variant, these buffers are read from their start; no offsets are applied.
    float *output = reinterpret_cast<float *>(views[0]);
    const float *query = reinterpret_cast<const float *>(views[1]);
    const uint8_t *codes = views[2];
    const float *params = reinterpret_cast<const float *>(views[3]);
    const float scale = 1.0f / sqrtf(static_cast<float>(shape.D));
    const int64_t capacity = args->capacity;
    for (int64_t b = 0; b < shape.B; b++) {
        for (int64_t h = 0; h < shape.H; h++) {
            const int64_t g = h / shape.group;
            for (int64_t i = 0; i < shape.N; i++) {
                const float *q = query + attention_query_row(&shape, b, i, h);
                float *scores = output + attention_score_row(&shape, b, h, i);
                for (int64_t k = 0; k < shape.K; k++) {
                    // With capacity 16, b = 1 and k = 3, the position is 19. Its codes start at
                    // (19 * G + g) * D, and its slope and intercept are params[38] and params[39].
                    const int64_t position = b * capacity + k;
                    const uint8_t *key = codes + (position * shape.G + g) * shape.D;
                    const float slope = params[2 * position];
                    const float intercept = params[2 * position + 1];
                    float sum = 0.0f;
                    for (int64_t m = 0; m < shape.D; m++) {
                        // Each element is dequantized, rounded, then multiplied by the query
                        // element before it is added to the sum.
                        sum = sum + (static_cast<float>(key[m]) * slope + intercept) * q[m];
                    }
                    scores[k] = sum * scale;
                }
            }
        }
    }
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}

// Each output element is the sum over k of p[k] times the value at the same row layout as the
// keys. Output rows follow the query layout, so this op reads one score row per (b, h, i) and
// writes one query-shaped row.
kr_status_t generic_attention_values(device_context_t *context, const void *opaque) {
    const attention_values_args_t *args = static_cast<const attention_values_args_t *>(opaque);
    attention_shape_t shape;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    buffer_t *buffers[3] = {args->output, args->probs, args->values};
    uint8_t *views[3];
    if (!map_all(&maps, buffers, 3, views)) return KR_STATUS_OUT_OF_MEMORY;
    float *output = reinterpret_cast<float *>(views[0] + args->output_offset);
    const float *probs = reinterpret_cast<const float *>(views[1] + args->probs_offset);
    const float *values = reinterpret_cast<const float *>(views[2] + args->values_offset);
    for (int64_t b = 0; b < shape.B; b++) {
        for (int64_t i = 0; i < shape.N; i++) {
            for (int64_t h = 0; h < shape.H; h++) {
                const int64_t g = h / shape.group;
                const float *p = probs + attention_score_row(&shape, b, h, i);
                float *out = output + attention_query_row(&shape, b, i, h);
                for (int64_t m = 0; m < shape.D; m++) {
                    float sum = 0.0f;
                    // k is the innermost loop, so each output element has its own sum, starting at
                    // 0 and running over the keys in increasing order.
                    for (int64_t k = 0; k < shape.K; k++) {
                        sum = sum + p[k] * values[attention_key_row(&shape, b, k, g) + m];
                    }
                    out[m] = sum;
                }
            }
        }
    }
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}

// The values use the same code and parameter layout as the keys in generic_attention_scores_u8,
// with the same capacity rule.
kr_status_t generic_attention_values_u8(device_context_t *context, const void *opaque) {
    const attention_values_u8_args_t *args = static_cast<const attention_values_u8_args_t *>(opaque);
    attention_shape_t shape;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &shape) ||
        args->capacity < args->num_keys) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    buffer_t *buffers[4] = {args->output, args->probs, args->value_codes, args->value_params};
    uint8_t *views[4];
    if (!map_all(&maps, buffers, 4, views)) return KR_STATUS_OUT_OF_MEMORY;
    float *output = reinterpret_cast<float *>(views[0]);
    const float *probs = reinterpret_cast<const float *>(views[1]);
    const uint8_t *codes = views[2];
    const float *params = reinterpret_cast<const float *>(views[3]);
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
                        // The value is dequantized first and then weighted by the probability, the
                        // mirror of the order used in the u8 scores.
                        sum = sum + (code * params[2 * position] + params[2 * position + 1]) * p[k];
                    }
                    out[m] = sum;
                }
            }
        }
    }
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}

// The op writes -INFINITY to every position outside the inclusive range [first, last] of the row.
// Positions inside keep their scores. One table of `rows` ranges is shared by all outer_count
// blocks.
kr_status_t generic_attention_mask(device_context_t *context, const void *opaque) {
    const attention_mask_args_t *args = static_cast<const attention_mask_args_t *>(opaque);
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    buffer_t *buffers[2] = {args->scores, args->ranges};
    uint8_t *views[2];
    if (!map_all(&maps, buffers, 2, views)) return KR_STATUS_OUT_OF_MEMORY;
    float *scores = reinterpret_cast<float *>(views[0] + args->scores_offset);
    const int32_t *ranges = reinterpret_cast<const int32_t *>(views[1] + args->ranges_offset);
    const int64_t length = args->row_length;
    for (int64_t o = 0; o < args->outer_count; o++) {
        for (int64_t r = 0; r < args->rows; r++) {
            float *row = scores + (o * args->rows + r) * length;
            const int64_t first = ranges[2 * r];
            const int64_t last = ranges[2 * r + 1];
            // A test per position: ranges reaching outside the row (or empty
            // ones) never widen the written span beyond the row.
            for (int64_t k = 0; k < length; k++) {
                // For row_length 6 and range (2, 4), positions 0, 1 and 5 become -INFINITY. For an
                // empty range such as (4, 2), every position does.
                if (k < first || k > last) row[k] = -INFINITY;
            }
        }
    }
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}

// For each query i and key j, the op copies one table row of row_length 32-bit words to output row
// i * k_size + j.
kr_status_t generic_rel_pos_gather(device_context_t *context, const void *opaque) {
    const rel_pos_gather_args_t *args = static_cast<const rel_pos_gather_args_t *>(opaque);
    // An empty side returns before mapping. It would also make k_size / q_size or q_size / k_size
    // below divide by zero.
    if (args->q_size <= 0 || args->k_size <= 0) return KR_STATUS_SUCCESS;
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    buffer_t *buffers[2] = {args->output, args->table};
    uint8_t *views[2];
    if (!map_all(&maps, buffers, 2, views)) return KR_STATUS_OUT_OF_MEMORY;
    uint32_t *output = reinterpret_cast<uint32_t *>(views[0]);
    const uint32_t *table = reinterpret_cast<const uint32_t *>(views[1]);
    // a and c are the whole-number ratios k/q and q/k, floored at 1. For q = 2 and k = 4: a = 2
    // and c = 1.
    const int64_t a = args->k_size / args->q_size > 1 ? args->k_size / args->q_size : 1;
    const int64_t c = args->q_size / args->k_size > 1 ? args->q_size / args->k_size : 1;
    // A negative row_length becomes 0, so every memset and memcpy below copies nothing.
    const int64_t length = args->row_length > 0 ? args->row_length : 0;
    for (int64_t i = 0; i < args->q_size; i++) {
        for (int64_t j = 0; j < args->k_size; j++) {
            uint32_t *row = output + (i * args->k_size + j) * length;
            // Without this case, the clamp below would set t to -1 and read a row before the
            // table.
            if (args->table_rows <= 0) {
                // No table row to copy: the row reads as zeros.
                memset(row, 0, static_cast<size_t>(length) * sizeof(uint32_t));
                continue;
            }
            // For q = k = 4, t = i - j + 3, which spans 0..6, so 7 table rows. For q = 2 and k =
            // 4, t = 2i - j + 3: (i 0, j 3) gives 0 and (i 1, j 0) gives 5.
            int64_t t = i * a - j * c + (args->k_size - 1) * c;
            if (t < 0) t = 0;
            if (t > args->table_rows - 1) t = args->table_rows - 1;
            memcpy(row, table + t * length, static_cast<size_t>(length) * sizeof(uint32_t));
        }
    }
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}

// Each score row r is a key_height × key_width grid. Element (kh, kw) gains rel_h[r, kh] +
// rel_w[r, kw]. With height 2 and width 3, element 5 of row r gains rel_h[2r + 1] + rel_w[3r + 2].
kr_status_t generic_add_rel_pos_bias(device_context_t *context, const void *opaque) {
    const rel_pos_bias_args_t *args = static_cast<const rel_pos_bias_args_t *>(opaque);
    mapped_buffers_t maps;
    mapped_buffers_init(&maps, context);
    buffer_t *buffers[3] = {args->scores, args->rel_h, args->rel_w};
    uint8_t *views[3];
    if (!map_all(&maps, buffers, 3, views)) return KR_STATUS_OUT_OF_MEMORY;
    float *scores = reinterpret_cast<float *>(views[0]);
    const float *rel_h = reinterpret_cast<const float *>(views[1]);
    const float *rel_w = reinterpret_cast<const float *>(views[2]);
    // Negative extents clamp to 0, and then no element is written. The rows still advance by
    // height * width.
    const int64_t height = args->key_height > 0 ? args->key_height : 0;
    const int64_t width = args->key_width > 0 ? args->key_width : 0;
    for (int64_t r = 0; r < args->rows; r++) {
        float *row = scores + r * height * width;
        for (int64_t kh = 0; kh < height; kh++) {
            for (int64_t kw = 0; kw < width; kw++) {
                // The two bias terms are summed and rounded first, and only then added to the
                // existing score.
                row[kh * width + kw] = (rel_h[r * height + kh] + rel_w[r * width + kw]) + row[kh * width + kw];
            }
        }
    }
    mapped_buffers_unmap_all(&maps);
    return KR_STATUS_SUCCESS;
}
