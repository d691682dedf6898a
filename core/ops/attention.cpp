// Host-only composite attention ops. Each materialises the score matrix in
// temporary device buffers of the context's backend and runs its steps as
// other ops through run_op, so every step runs on the backend when the
// backend implements it.
#include <stdint.h>

#include "core/byte_count.h"
#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"
#include "core/ops/kv.h"
#include "core/ops/softmax.h"

int64_t attention_masked_chunk_budget = 134217728;

namespace {

#define COMPOSITE_MAX_TEMPORARIES 5

// The temporaries of one composite call, freed in reverse order of
// allocation on every path.
struct composite_t {
    device_context_t *context;
    int32_t count;
    buffer_t *buffers[COMPOSITE_MAX_TEMPORARIES];
};

// A temporary of `bytes` bytes, or null with 804 pushed (also for a size
// that does not fit the backend's 32-bit sizes).
buffer_t *composite_alloc(composite_t *composite, int64_t bytes) {
    buffer_t *buffer = nullptr;
    if (bytes >= 0 && bytes <= INT32_MAX && composite->count < COMPOSITE_MAX_TEMPORARIES) {
        device_context_t *context = composite->context;
        buffer = memory_ops.buffer_alloc[context->backend_kind](context->backend, static_cast<int32_t>(bytes), 0);
    }
    if (buffer == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return nullptr;
    }
    composite->buffers[composite->count++] = buffer;
    return buffer;
}

void composite_free_all(composite_t *composite) {
    device_context_t *context = composite->context;
    while (composite->count > 0) {
        composite->count--;
        memory_ops.buffer_free[context->backend_kind](context->backend, composite->buffers[composite->count]);
    }
}

// Runs one step; a failure pushes 801 with "execute" and frees the
// temporaries.
kr_status_t composite_step(composite_t *composite, uint32_t op, const void *args) {
    const kr_status_t status = run_op(composite->context, op, args);
    if (status != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
        composite_free_all(composite);
    }
    return status;
}

kr_status_t composite_fail_alloc(composite_t *composite) {
    composite_free_all(composite);
    return KR_STATUS_OUT_OF_MEMORY;
}

// The score matrix of B * H * N * K floats: its rows and bytes. Fails
// with 804 pushed above `limit` bytes, or when the softmax row count
// B * H * N does not fit its 32-bit field.
bool plan_scores(int64_t B, int64_t N, int64_t K, int64_t H, int64_t limit, int64_t *rows, int64_t *bytes) {
    const int64_t count = op_range_bytes({B, H, N});  // -1 past INT32_MAX
    if (B < 0 || N < 0 || K < 0 || H < 0 || count < 0 || (K > 0 && count > limit / 4 / K)) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return false;
    }
    *rows = count;
    *bytes = count * K * 4;
    return true;
}

#define STEP(composite, op, args)                                            \
    do {                                                                     \
        const kr_status_t step_status_ = composite_step(composite, op, args); \
        if (step_status_ != KR_STATUS_SUCCESS) return step_status_;          \
    } while (0)

// Quantises keys and values to uint8 codes with one (slope, intercept) pair
// per key position over all key-value heads: [B][K][G][D] codes and [B][K]
// pairs, capacity K. Leaves the four buffers in `composite` (key codes, key
// params, value codes, value params).
kr_status_t quantize_keys_values(composite_t *composite, buffer_t *keys, buffer_t *values, int32_t batch_size,
                                 int32_t num_keys, int32_t num_kv_heads, int32_t head_dimension) {
    const int64_t row_length = static_cast<int64_t>(num_kv_heads) * head_dimension;
    const int64_t rows = static_cast<int64_t>(num_keys) * batch_size;
    if (row_length > INT32_MAX || rows < 0 || (row_length > 0 && rows > INT32_MAX / row_length) ||
        rows > INT32_MAX / 8) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return composite_fail_alloc(composite);
    }
    buffer_t *inputs[2] = {keys, values};
    for (buffer_t *input : inputs) {
        buffer_t *codes = composite_alloc(composite, rows * row_length);
        buffer_t *params = codes == nullptr ? nullptr : composite_alloc(composite, rows * 8);
        if (params == nullptr) return composite_fail_alloc(composite);
        const quantize_rows_args_t quantize = {
            /* .codes = */ codes,
            /* .params = */ params,
            /* .input = */ input,
            /* .row_stride = */ num_keys,
            /* .row_start = */ 0,
            /* .outer_count = */ batch_size,
            /* .inner_count = */ num_keys,
            /* .n = */ static_cast<int32_t>(row_length),
            /* .input_offset = */ 0,
        };
        STEP(composite, OP_QUANTIZE_ROWS_U8, &quantize);
    }
    return KR_STATUS_SUCCESS;
}

softmax_args_t softmax_in_place(buffer_t *scores, int64_t rows, int32_t row_length) {
    return {scores, scores, static_cast<int32_t>(rows), row_length, 0, 0};
}

}  // namespace

kr_status_t attention_masked_chunks(int64_t batch_size, int64_t n, int64_t num_heads, int64_t num_keys,
                                    int64_t budget, int64_t *batch_chunk, int64_t *query_chunk,
                                    int64_t *score_bytes) {
    const int64_t row_bytes = num_heads * num_keys * 4;  // one query of all heads
    if (row_bytes > ATTENTION_SCORES_MAX_BYTES) return KR_STATUS_OUT_OF_MEMORY;
    const bool fits = row_bytes == 0 || batch_size * n <= budget / row_bytes;
    if (fits) {
        *batch_chunk = batch_size;
        *query_chunk = n;
        *score_bytes = batch_size * n * row_bytes;
        return KR_STATUS_SUCCESS;
    }
    const int64_t rows = budget / row_bytes;
    // Not even one query fits the budget: no chunk could make progress.
    if (rows < 1) return KR_STATUS_OUT_OF_MEMORY;
    if (rows >= n) {
        *batch_chunk = rows / n;
        *query_chunk = n;
    } else {
        *batch_chunk = 1;
        *query_chunk = rows <= 8 ? rows : rows / 8 * 8;
    }
    *score_bytes = *batch_chunk * *query_chunk * row_bytes;
    return KR_STATUS_SUCCESS;
}

namespace {

// The decomposed relative-position terms of ops 33 and 34 over a
// key_height x key_width key grid. Op 32 adds them whatever the buffers are,
// so a missing one is reported (100) like any other missing buffer.
struct rel_pos_terms_t {
    buffer_t *rel_h;
    buffer_t *rel_w;
    int32_t key_height;
    int32_t key_width;
};

// Scores over uint8 keys, then (optionally) the relative-position terms or
// the range mask, softmax and values over uint8 values: the shared body of
// ops 43, 34 and 38.
struct u8_attention_t {
    buffer_t *output;
    buffer_t *query;
    buffer_t *key_codes;
    buffer_t *key_params;
    buffer_t *value_codes;
    buffer_t *value_params;
    const rel_pos_terms_t *terms;  // op 34 only
    buffer_t *ranges;              // op 38 only
    int32_t batch_size;
    int32_t n;
    int32_t num_keys;
    int32_t capacity;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dimension;
};

kr_status_t run_u8_attention(device_context_t *context, const u8_attention_t *a) {
    composite_t composite = {context, 0, {}};
    int64_t rows = 0, bytes = 0;
    if (!plan_scores(a->batch_size, a->n, a->num_keys, a->num_heads, ATTENTION_SCORES_MAX_BYTES, &rows, &bytes)) {
        return KR_STATUS_OUT_OF_MEMORY;
    }
    buffer_t *scores = composite_alloc(&composite, bytes);
    if (scores == nullptr) return composite_fail_alloc(&composite);
    const attention_scores_u8_args_t score_args = {
        scores,     a->query,     a->key_codes,    a->key_params,     a->batch_size, a->n,
        a->num_keys, a->capacity, a->num_heads, a->num_kv_heads, a->head_dimension};
    STEP(&composite, OP_ATTENTION_SCORES_U8, &score_args);
    if (a->terms != nullptr) {
        const rel_pos_bias_args_t bias = {scores, a->terms->rel_h, a->terms->rel_w, static_cast<int32_t>(rows),
                                          a->terms->key_height, a->terms->key_width};
        STEP(&composite, OP_ADD_REL_POS_BIAS, &bias);
    }
    if (a->ranges != nullptr) {
        const attention_mask_args_t mask = {scores, a->ranges, a->num_heads * a->batch_size, a->n, a->num_keys, 0, 0};
        STEP(&composite, OP_ATTENTION_MASK, &mask);
    }
    const softmax_args_t softmax = softmax_in_place(scores, rows, a->num_keys);
    STEP(&composite, OP_SOFTMAX, &softmax);
    const attention_values_u8_args_t value_args = {
        a->output,  scores,      a->value_codes,  a->value_params,  a->batch_size, a->n,
        a->num_keys, a->capacity, a->num_heads, a->num_kv_heads, a->head_dimension};
    STEP(&composite, OP_ATTENTION_VALUES_U8, &value_args);
    composite_free_all(&composite);
    return KR_STATUS_SUCCESS;
}

// Float scores, the relative-position terms (op 33 only), softmax and
// values over the whole problem: the unquantised body of ops 31 and 33.
kr_status_t run_float_attention(device_context_t *context, const attention_args_t *a, const rel_pos_terms_t *terms) {
    composite_t composite = {context, 0, {}};
    int64_t rows = 0, bytes = 0;
    if (!plan_scores(a->batch_size, a->n, a->num_keys, a->num_heads, ATTENTION_SCORES_MAX_BYTES, &rows, &bytes)) {
        return KR_STATUS_OUT_OF_MEMORY;
    }
    buffer_t *scores = composite_alloc(&composite, bytes);
    if (scores == nullptr) return composite_fail_alloc(&composite);
    const attention_scores_args_t score_args = {scores,       a->query,       a->keys,           a->batch_size,
                                                a->n,         a->num_keys,    a->num_heads,      a->num_kv_heads,
                                                a->head_dimension, 0, 0, 0};
    STEP(&composite, OP_ATTENTION_SCORES, &score_args);
    if (terms != nullptr) {
        const rel_pos_bias_args_t bias = {scores, terms->rel_h, terms->rel_w, static_cast<int32_t>(rows),
                                          terms->key_height, terms->key_width};
        STEP(&composite, OP_ADD_REL_POS_BIAS, &bias);
    }
    const softmax_args_t softmax = softmax_in_place(scores, rows, a->num_keys);
    STEP(&composite, OP_SOFTMAX, &softmax);
    const attention_values_args_t value_args = {a->output,   scores,       a->values,         a->batch_size,
                                                a->n,        a->num_keys,  a->num_heads,      a->num_kv_heads,
                                                a->head_dimension, 0, 0, 0};
    STEP(&composite, OP_ATTENTION_VALUES, &value_args);
    composite_free_all(&composite);
    return KR_STATUS_SUCCESS;
}

// The relative-position terms cover key_height x key_width positions of each
// score row; any other key count would make them reach past the row.
bool rel_pos_shape_ok(int32_t num_keys, int32_t key_height, int32_t key_width) {
    if (key_height < 0 || key_width < 0 ||
        static_cast<int64_t>(key_height) * key_width != static_cast<int64_t>(num_keys)) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "key_height * key_width");
        return false;
    }
    return true;
}

// Runs `op` (a uint8 composite whose record holds key_codes, key_params,
// value_codes and value_params) over uint8 copies of the float keys and
// values made by the row quantiser, capacity K.
template <typename u8_record_t>
kr_status_t run_on_quantised_copies(device_context_t *context, buffer_t *keys, buffer_t *values, uint32_t op,
                                    u8_record_t record) {
    composite_t composite = {context, 0, {}};
    const kr_status_t status = quantize_keys_values(&composite, keys, values, record.batch_size, record.num_keys,
                                                    record.num_kv_heads, record.head_dimension);
    if (status != KR_STATUS_SUCCESS) return status;
    record.key_codes = composite.buffers[0];
    record.key_params = composite.buffers[1];
    record.value_codes = composite.buffers[2];
    record.value_params = composite.buffers[3];
    STEP(&composite, op, &record);
    composite_free_all(&composite);
    return KR_STATUS_SUCCESS;
}

// A backend with its own fused attention runs it at every size: its blocks
// stay in cache, where the composite writes and reads back the whole score
// matrix. A context that runs host implementations only keeps the composite
// up to the threshold (the host fused step is written out, not vectorised).
bool backend_has_fused_attention(const device_context_t *context) {
    if ((context->flags & DEVICE_FLAG_GENERIC_ONLY) != 0) return false;
    backend_op_slots *const slots = backend_op_table[OP_ATTENTION_FUSED];
    return slots != nullptr && (*slots)[context->backend_kind] != nullptr;
}

}  // namespace

kr_status_t generic_attention_u8(device_context_t *context, const void *opaque) {
    const attention_u8_args_t *args = static_cast<const attention_u8_args_t *>(opaque);
    const u8_attention_t a = {args->output,      args->query,        args->key_codes, args->key_params,
                              args->value_codes, args->value_params, nullptr,         nullptr,
                              args->batch_size,  args->n,            args->num_keys,  args->capacity,
                              args->num_heads,   args->num_kv_heads, args->head_dimension};
    return run_u8_attention(context, &a);
}

kr_status_t generic_attention_rel_pos_u8(device_context_t *context, const void *opaque) {
    const attention_rel_pos_u8_args_t *args = static_cast<const attention_rel_pos_u8_args_t *>(opaque);
    if (!rel_pos_shape_ok(args->num_keys, args->key_height, args->key_width)) return KR_STATUS_INVALID_ARGUMENT;
    const rel_pos_terms_t terms = {args->rel_h, args->rel_w, args->key_height, args->key_width};
    const u8_attention_t a = {args->output,      args->query,        args->key_codes, args->key_params,
                              args->value_codes, args->value_params, &terms,          nullptr,
                              args->batch_size,  args->n,            args->num_keys,  args->capacity,
                              args->num_heads,   args->num_kv_heads, args->head_dimension};
    return run_u8_attention(context, &a);
}

kr_status_t generic_attention_masked_u8(device_context_t *context, const void *opaque) {
    const attention_masked_u8_args_t *args = static_cast<const attention_masked_u8_args_t *>(opaque);
    const u8_attention_t a = {args->output,      args->query,        args->key_codes, args->key_params,
                              args->value_codes, args->value_params, nullptr,         args->ranges,
                              args->batch_size,  args->n,            args->num_keys,  args->capacity,
                              args->num_heads,   args->num_kv_heads, args->head_dimension};
    return run_u8_attention(context, &a);
}

kr_status_t generic_attention(device_context_t *context, const void *opaque) {
    const attention_args_t *args = static_cast<const attention_args_t *>(opaque);
    if (args->quantize != 0) {
        const attention_u8_args_t u8 = {args->output,  args->query,       nullptr,       nullptr,
                                        nullptr,       nullptr,           args->batch_size, args->n,
                                        args->num_keys, args->num_keys,   args->num_heads, args->num_kv_heads,
                                        args->head_dimension};
        return run_on_quantised_copies(context, args->keys, args->values, OP_ATTENTION_U8, u8);
    }
    // 128-bit: the product of four 32-bit sizes may not fit 64 bits.
    const __int128 score_bytes = static_cast<__int128>(args->num_heads) * args->batch_size * args->n *
                                 args->num_keys * 4;
    if (score_bytes > ATTENTION_FUSED_THRESHOLD || backend_has_fused_attention(context)) {
        const kr_status_t status = run_op(context, OP_ATTENTION_FUSED, args);
        if (status != KR_STATUS_SUCCESS) error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
        return status;
    }
    return run_float_attention(context, args, nullptr);
}

kr_status_t generic_attention_rel_pos(device_context_t *context, const void *opaque) {
    const attention_rel_pos_args_t *args = static_cast<const attention_rel_pos_args_t *>(opaque);
    if (!rel_pos_shape_ok(args->num_keys, args->key_height, args->key_width)) return KR_STATUS_INVALID_ARGUMENT;
    if (args->quantize != 0) {
        const attention_rel_pos_u8_args_t u8 = {
            args->output,   args->query,    nullptr,          nullptr,      nullptr,         nullptr,
            args->rel_h,    args->rel_w,    args->batch_size, args->n,      args->num_keys,  args->num_keys,
            args->num_heads, args->num_kv_heads, args->head_dimension, args->key_height, args->key_width};
        return run_on_quantised_copies(context, args->keys, args->values, OP_ATTENTION_REL_POS_U8, u8);
    }
    const attention_args_t a = {args->output,  args->query,     args->keys,      args->values,
                                args->batch_size, args->n,      args->num_keys,  args->num_heads,
                                args->num_kv_heads, args->head_dimension, 0};
    const rel_pos_terms_t terms = {args->rel_h, args->rel_w, args->key_height, args->key_width};
    return run_float_attention(context, &a, &terms);
}

kr_status_t generic_attention_masked(device_context_t *context, const void *opaque) {
    const attention_masked_args_t *args = static_cast<const attention_masked_args_t *>(opaque);
    composite_t composite = {context, 0, {}};
    if (args->quantize != 0) {
        const attention_masked_u8_args_t u8 = {
            args->output,   args->query,    nullptr,          nullptr, nullptr,        nullptr,
            args->ranges,   args->batch_size, args->n,        args->num_keys, args->num_keys, args->num_heads,
            args->num_kv_heads, args->head_dimension};
        return run_on_quantised_copies(context, args->keys, args->values, OP_ATTENTION_MASKED_U8, u8);
    }

    const int64_t B = args->batch_size, N = args->n, K = args->num_keys, H = args->num_heads;
    const int64_t G = args->num_kv_heads, D = args->head_dimension;
    int64_t batch_chunk = 0, query_chunk = 0, bytes = 0;
    if (B < 0 || N < 0 || K < 0 || H < 0 ||
        attention_masked_chunks(B, N, H, K, attention_masked_chunk_budget, &batch_chunk, &query_chunk, &bytes) !=
            KR_STATUS_SUCCESS ||
        batch_chunk * H * query_chunk > INT32_MAX) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    buffer_t *scores = composite_alloc(&composite, bytes);
    if (scores == nullptr) return composite_fail_alloc(&composite);
    for (int64_t b0 = 0; b0 < B; b0 += batch_chunk) {
        const int64_t cb = batch_chunk < B - b0 ? batch_chunk : B - b0;
        for (int64_t q0 = 0; q0 < N; q0 += query_chunk) {
            const int64_t cq = query_chunk < N - q0 ? query_chunk : N - q0;
            // Byte offsets of the chunk's first query row (also its first
            // output row), key row and range pair. They lie inside buffers
            // of 32-bit sizes when the buffers hold the layouts.
            const int64_t query_offset = (b0 * N + q0) * H * D * 4;
            const int64_t key_offset = b0 * K * G * D * 4;
            const int64_t range_offset = q0 * 8;
            if (query_offset > INT32_MAX || key_offset > INT32_MAX || range_offset > INT32_MAX) {
                error_stack_push(&ERROR_BUFFER_ALLOC);
                return composite_fail_alloc(&composite);
            }
            const attention_scores_args_t score_args = {
                scores, args->query, args->keys, static_cast<int32_t>(cb), static_cast<int32_t>(cq),
                args->num_keys, args->num_heads, args->num_kv_heads, args->head_dimension, 0,
                static_cast<int32_t>(query_offset), static_cast<int32_t>(key_offset)};
            STEP(&composite, OP_ATTENTION_SCORES, &score_args);
            const attention_mask_args_t mask = {scores,
                                                args->ranges,
                                                static_cast<int32_t>(cb * H),
                                                static_cast<int32_t>(cq),
                                                args->num_keys,
                                                0,
                                                static_cast<int32_t>(range_offset)};
            STEP(&composite, OP_ATTENTION_MASK, &mask);
            const softmax_args_t softmax = softmax_in_place(scores, cb * H * cq, args->num_keys);
            STEP(&composite, OP_SOFTMAX, &softmax);
            const attention_values_args_t value_args = {
                args->output, scores, args->values, static_cast<int32_t>(cb), static_cast<int32_t>(cq),
                args->num_keys, args->num_heads, args->num_kv_heads, args->head_dimension,
                static_cast<int32_t>(query_offset), 0, static_cast<int32_t>(key_offset)};
            STEP(&composite, OP_ATTENTION_VALUES, &value_args);
        }
    }
    composite_free_all(&composite);
    return KR_STATUS_SUCCESS;
}
