// Host implementations of the key-value cache ops (4, 5, 29, 48, 49): they
// map every buffer into host memory, compute on the calling thread with
// float sums in increasing index order, and unmap.
#include <math.h>
#include <string.h>

#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops_kv.h"

namespace {

// The message arguments are the argument name, the bytes the buffer holds and the bytes required,
// in that order.
constexpr error_descriptor_t ERROR_KV_BUFFER_TOO_SMALL = {
    ERROR_CODE_INVALID_ARGUMENT, "Argument `%s` holds %lld bytes, fewer than the %lld bytes the op uses."};

// a * b for non-negative operands, saturating at INT64_MAX so that a size
// too large to represent can never pass a buffer-size check.
int64_t size_product(int64_t a, int64_t b) {
    int64_t result = 0;
    // On overflow the result is INT64_MAX, which exceeds any real buffer size, so check_sizes
    // refuses it.
    if (__builtin_mul_overflow(a, b, &result)) return INT64_MAX;
    return result;
}

// A saturated partial product stays INT64_MAX for any later factor of 1 or more. A later factor of
// 0 gives 0, which is the true product.
int64_t size_product(int64_t a, int64_t b, int64_t c) { return size_product(size_product(a, b), c); }
int64_t size_product(int64_t a, int64_t b, int64_t c, int64_t d) { return size_product(size_product(a, b, c), d); }

// One buffer-size requirement; `have` < 0 means the backend cannot tell.
struct size_need_t {
    const char *name;
    int64_t have;
    int64_t need;
};

// Only the first failing requirement is reported. A `have` below 0 is skipped, so a backend
// without a size query passes every size check. With report false, nothing is pushed but the
// status is the same.
kr_status_t check_sizes(const size_need_t *needs, int32_t count, bool report) {
    for (int32_t i = 0; i < count; i++) {
        if (needs[i].have >= 0 && needs[i].need > needs[i].have) {
            if (report) {
                error_stack_push(&ERROR_KV_BUFFER_TOO_SMALL, needs[i].name, static_cast<long long>(needs[i].have),
                                 static_cast<long long>(needs[i].need));
            }
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    return KR_STATUS_SUCCESS;
}

// Stops at the first null buffer. Its name, taken from the same index in `names`, is the argument
// reported.
kr_status_t check_not_null(const char *const *names, buffer_t *const *buffers, int32_t count, bool report) {
    for (int32_t i = 0; i < count; i++) {
        if (buffers[i] == nullptr) {
            if (report) error_stack_push(&ERROR_ARGUMENT_NULL, names[i]);
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    return KR_STATUS_SUCCESS;
}

// One lower bound on an integer field.
struct minimum_t {
    const char *name;
    int32_t value;
    int32_t minimum;
};

// Stops at the first value below its minimum. The message carries the name, the value and the
// minimum.
kr_status_t check_minimums(const minimum_t *checks, int32_t count, bool report) {
    for (int32_t i = 0; i < count; i++) {
        if (checks[i].value < checks[i].minimum) {
            if (report)
                error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, checks[i].name, checks[i].value, checks[i].minimum);
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    return KR_STATUS_SUCCESS;
}

int64_t buffer_bytes(device_context_t *context, buffer_t *buffer) {
    // The size query comes from the backend's entry in memory_ops. A missing entry gives -1, which
    // check_sizes treats as unknown.
    buffer_size_fn size = memory_ops.buffer_size[context->backend_kind];
    return size == nullptr ? -1 : size(context->backend, buffer);
}

// Maps `count` buffers; on failure unmaps the ones already mapped (clean),
// pushes 803 and returns status 1.
kr_status_t map_buffers(device_context_t *context, buffer_t *const *buffers, const bool *read, int32_t count,
                        void **views) {
    const uint32_t kind = context->backend_kind;
    for (int32_t i = 0; i < count; i++) {
        // read[i] is passed to the backend's map call for each buffer in turn.
        views[i] = memory_ops.buffer_map[kind](context->backend, buffers[i], read[i]);
        if (views[i] == nullptr) {
            // Buffers mapped before the failure are unmapped in reverse order and marked clean,
            // since nothing was written to them yet.
            for (int32_t k = i - 1; k >= 0; k--) memory_ops.buffer_unmap[kind](context->backend, buffers[k], false);
            error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    return KR_STATUS_SUCCESS;
}

void unmap_buffers(device_context_t *context, buffer_t *const *buffers, const bool *dirty, int32_t count) {
    const uint32_t kind = context->backend_kind;
    // Buffers are unmapped in the reverse of their mapping order, each with its own dirty flag.
    for (int32_t i = count - 1; i >= 0; i--) memory_ops.buffer_unmap[kind](context->backend, buffers[i], dirty[i]);
}

// Min/max affine quantization: the slope is (hi - lo) / max_code, the intercept is lo, and each
// code is round((x - lo) / slope). For x = {1, 2, 3.5} and max_code 255, the slope is 2.5/255, and
// 2 maps to code 102, which reads back as 2. Length must be at least 1, since x[0] is read.
template <typename code_t, int32_t max_code>
void quantize_row(const float *x, int32_t length, code_t *codes, float *slope_out, float *intercept_out) {
    float lo = x[0];
    float hi = x[0];
    for (int32_t k = 1; k < length; k++) {
        // fminf and fmaxf return the other operand when one is NaN, so NaN elements after the
        // first never set lo or hi.
        lo = fminf(lo, x[k]);
        hi = fmaxf(hi, x[k]);
    }
    const float slope = (hi - lo) / static_cast<float>(max_code);
    *slope_out = slope;
    *intercept_out = lo;
    // The slope itself is tested, not hi == lo: a range of a few subnormals
    // divides to 0 as well, and dividing by that would give infinite codes.
    if (slope == 0.0f) {
        // Every code 0 reads back as the intercept, which is the row's minimum.
        memset(codes, 0, sizeof(code_t) * static_cast<size_t>(length));
        return;
    }
    for (int32_t k = 0; k < length; k++) {
        float t = (x[k] - lo) / slope;
        // Negative and NaN quotients (NaN elements, an infinite range) give
        // code 0, larger ones clamp to the top code: lroundf only ever sees
        // values in the code range.
        long code = 0;
        if (t > 0.0f) {
            if (t > static_cast<float>(max_code)) t = static_cast<float>(max_code);
            // lroundf rounds halves away from zero, so a quotient of 101.5 gives code 102.
            code = lroundf(t);
        }
        codes[k] = static_cast<code_t>(code);
    }
}

// ---- Ops 48 and 49 ---------------------------------------------------------

template <typename code_t, int32_t max_code>
kr_status_t kv_append(device_context_t *context, const kv_append_args_t *args) {
    // The checks run in order: null buffers, then field minimums, then buffer sizes. The first
    // failure is the status returned.
    static const char *const names[4] = {"xq", "slope", "intercept", "xf"};
    buffer_t *const buffers[4] = {args->xq, args->slope, args->intercept, args->xf};
    kr_status_t status = check_not_null(names, buffers, 4, true);
    if (status != KR_STATUS_SUCCESS) return status;
    const minimum_t minimums[] = {{"num_kv_heads", args->num_kv_heads, 1},
                                  {"n", args->n, 0},
                                  {"head_dimension", args->head_dimension, 1},
                                  {"position", args->position, 0},
                                  {"window_length", args->window_length, 1}};
    status = check_minimums(minimums, 5, true);
    if (status != KR_STATUS_SUCCESS) return status;

    const int64_t heads = args->num_kv_heads;
    const int64_t d = args->head_dimension;
    const int64_t window = args->window_length;
    // The cache buffers hold window rows per KV head, while xf holds n new rows of heads × d
    // floats each.
    const size_need_t needs[4] = {
        {"xq", buffer_bytes(context, args->xq), size_product(heads, window, d, sizeof(code_t))},
        {"slope", buffer_bytes(context, args->slope), size_product(heads, window, sizeof(float))},
        {"intercept", buffer_bytes(context, args->intercept), size_product(heads, window, sizeof(float))},
        {"xf", buffer_bytes(context, args->xf), size_product(args->n, heads, d, sizeof(float))},
    };
    status = check_sizes(needs, 4, true);
    if (status != KR_STATUS_SUCCESS) return status;
    // With n = 0 the arguments are still validated, but nothing is mapped or written.
    if (args->n == 0) return KR_STATUS_SUCCESS;

    // The cache buffers are written only at the new rows' slots: they are
    // mapped with their contents so the other slots survive a copy mapping.
    const bool read[4] = {true, true, true, true};
    const bool dirty[4] = {true, true, true, true};
    void *views[4];
    KR_RETURN_IF_ERROR(map_buffers(context, buffers, read, 4, views), "5c3e0a1");
    code_t *codes = static_cast<code_t *>(views[0]);
    float *slopes = static_cast<float *>(views[1]);
    float *intercepts = static_cast<float *>(views[2]);
    const float *rows = static_cast<const float *>(views[3]);

    // Heads outside, positions inside: when n exceeds the window the later
    // of two rows sharing a slot is the one kept.
    for (int64_t h = 0; h < heads; h++) {
        for (int64_t j = 0; j < args->n; j++) {
            // The cache is a ring of window slots per head. With window 4 and position 6, rows j =
            // 0, 1, 2 land in slots 2, 3 and 0. The input rows are laid out by token then head,
            // and the cache by head then slot.
            const int64_t r = h * window + (args->position + j) % window;
            quantize_row<code_t, max_code>(rows + (j * heads + h) * d, args->head_dimension, codes + r * d, &slopes[r],
                                           &intercepts[r]);
        }
    }
    unmap_buffers(context, buffers, dirty, 4);
    return KR_STATUS_SUCCESS;
}

// ---- Ops 4 and 5 -----------------------------------------------------------

// Softmax of one row in place: fmaxf maximum, expf, float sum in order,
// multiplication by the reciprocal of the sum.
void softmax_row(float *row, int64_t length) {
    // One element takes the same operations as the general path, so a finite input gives exactly
    // 1. Callers pass a length of at least 1, since row[0] is read.
    if (length == 1) {
        row[0] = expf(row[0] - row[0]);
        row[0] = row[0] * (1.0f / (row[0] + 0.0f));
        return;
    }
    float maximum = row[0];
    // Subtracting the maximum keeps every expf at 1 or below for finite rows. The maximum's own
    // term is 1, so the sum is at least 1.
    for (int64_t i = 1; i < length; i++) maximum = fmaxf(maximum, row[i]);
    float sum = 0.0f;
    for (int64_t i = 0; i < length; i++) {
        row[i] = expf(row[i] - maximum);
        sum = sum + row[i];
    }
    const float reciprocal = 1.0f / sum;
    for (int64_t i = 0; i < length; i++) row[i] = row[i] * reciprocal;
}

template <typename code_t>
kr_status_t attention_kv(device_context_t *context, const kv_attention_args_t *args) {
    buffer_t *buffers[8];
    kv_attention_buffers(args, buffers);
    int64_t sizes[8];
    // Null buffers get -1 instead of a size query. kv_attention_check reports them as null before
    // any size is compared.
    for (int32_t i = 0; i < 8; i++) sizes[i] = buffers[i] == nullptr ? -1 : buffer_bytes(context, buffers[i]);
    kr_status_t status = kv_attention_check(args, sizeof(code_t), sizes, true);
    if (status != KR_STATUS_SUCCESS) return status;
    if (args->n == 0) return KR_STATUS_SUCCESS;

    const int64_t n = args->n;
    const int64_t window = args->window_length;
    const int64_t heads = args->num_heads;
    // This division is exact: kv_attention_check refuses num_heads that num_kv_heads does not
    // divide.
    const int64_t group = args->num_heads / args->num_kv_heads;
    const int64_t d = args->head_dimension;
    // A score row never holds more than the window, nor more positions than
    // exist: one row of that many floats per head.
    const int64_t row_length = args->position + n < window ? args->position + n : window;
    const int64_t scratch_bytes = size_product(row_length, heads, sizeof(float));
    // scratch_acquire takes an int32 size, so a larger scratch is refused as an allocation failure
    // instead of being truncated.
    if (scratch_bytes > INT32_MAX) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    buffer_t *scratch = scratch_acquire(context, static_cast<int32_t>(scratch_bytes));
    if (scratch == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The scratch is mapped without its contents, since every score is written before it is read,
    // and it is unmapped clean.
    float *scores =
        static_cast<float *>(memory_ops.buffer_map[context->backend_kind](context->backend, scratch, false));
    if (scores == nullptr) {
        scratch_release(context, scratch);
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // Every buffer is mapped with its contents; the output is written only
    // in its first n * num_heads * head_dimension floats.
    const bool read[8] = {true, true, true, true, true, true, true, true};
    const bool dirty[8] = {true, true, true, true, true, true, true, true};
    void *views[8];
    status = map_buffers(context, buffers, read, 8, views);
    // The scratch is already mapped at this point, so it is unmapped and released before the
    // status is passed up.
    if (status != KR_STATUS_SUCCESS) {
        memory_ops.buffer_unmap[context->backend_kind](context->backend, scratch, false);
        scratch_release(context, scratch);
        KR_TRACE("0d9b6f2");
        return status;
    }
    float *output = static_cast<float *>(views[0]);
    const float *query = static_cast<const float *>(views[1]);
    const code_t *keys = static_cast<const code_t *>(views[2]);
    const float *key_intercepts = static_cast<const float *>(views[3]);
    const float *key_slopes = static_cast<const float *>(views[4]);
    const code_t *values = static_cast<const code_t *>(views[5]);
    const float *value_intercepts = static_cast<const float *>(views[6]);
    const float *value_slopes = static_cast<const float *>(views[7]);
    const float scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));

    for (int64_t j = 0; j < n; j++) {
        const int64_t p = args->position + j;
        // Query p sees the last min(p + 1, window) positions. With window 4 and p = 6, first is 3
        // and the length is 4, covering positions 3..6 in slots 3, 0, 1 and 2.
        const int64_t first = p + 1 - window > 0 ? p + 1 - window : 0;
        const int64_t length = p + 1 - first;
        for (int64_t q = 0; q < heads; q++) {
            // The query rows are laid out by head then token, while the output rows below are laid
            // out by token then head.
            const float *query_row = query + (q * n + j) * d;
            float *row = scores + q * row_length;
            for (int64_t t = first; t <= p; t++) {
                // r is the ring slot of position t in query head q's KV head, the same formula
                // kv_append used to write it.
                const int64_t r = (q / group) * window + t % window;
                const code_t *key = keys + r * d;
                float sum = 0.0f;
                for (int64_t m = 0; m < d; m++) {
                    sum = sum + (static_cast<float>(key[m]) * key_slopes[r] + key_intercepts[r]) * query_row[m];
                }
                row[t - first] = scale * sum;
            }
        }
        // Each head's softmax covers only the `length` scores just written, not the whole
        // row_length.
        for (int64_t q = 0; q < heads; q++) softmax_row(scores + q * row_length, length);
        for (int64_t q = 0; q < heads; q++) {
            const float *probabilities = scores + q * row_length;
            float *out = output + (j * heads + q) * d;
            // The output row is zeroed and then accumulated over the positions in increasing
            // order.
            for (int64_t m = 0; m < d; m++) out[m] = 0.0f;
            for (int64_t t = first; t <= p; t++) {
                const int64_t r = (q / group) * window + t % window;
                const code_t *value = values + r * d;
                const float probability = probabilities[t - first];
                for (int64_t m = 0; m < d; m++) {
                    out[m] =
                        out[m] + (static_cast<float>(value[m]) * value_slopes[r] + value_intercepts[r]) * probability;
                }
            }
        }
    }

    // The data buffers are unmapped dirty first, then the scratch clean, and then the scratch is
    // released.
    unmap_buffers(context, buffers, dirty, 8);
    memory_ops.buffer_unmap[context->backend_kind](context->backend, scratch, false);
    scratch_release(context, scratch);
    return KR_STATUS_SUCCESS;
}

}  // namespace

void kv_quantize_row_u8(const float *x, int32_t length, uint8_t *codes, float *slope, float *intercept) {
    quantize_row<uint8_t, 255>(x, length, codes, slope, intercept);
}

void kv_quantize_row_u16(const float *x, int32_t length, uint16_t *codes, float *slope, float *intercept) {
    quantize_row<uint16_t, 65535>(x, length, codes, slope, intercept);
}

// Validation shared by the attention op, which calls it with report true. The report flag lets
// other callers test arguments silently. The checks run in order: nulls, minimums, head
// divisibility, step limit, sizes.
kr_status_t kv_attention_check(const kv_attention_args_t *args, int32_t code_bytes, const int64_t sizes[8],
                               bool report) {
    static const char *const names[8] = {
        "output", "query", "keys", "key_intercepts", "key_slopes", "values", "value_intercepts", "value_slopes"};
    buffer_t *buffers[8];
    kv_attention_buffers(args, buffers);
    kr_status_t status = check_not_null(names, buffers, 8, report);
    if (status != KR_STATUS_SUCCESS) return status;
    const minimum_t minimums[] = {{"n", args->n, 0},
                                  {"window_length", args->window_length, 1},
                                  {"position", args->position, 0},
                                  {"num_heads", args->num_heads, 1},
                                  {"num_kv_heads", args->num_kv_heads, 1},
                                  {"head_dimension", args->head_dimension, 1}};
    status = check_minimums(minimums, 6, report);
    if (status != KR_STATUS_SUCCESS) return status;
    // For example, 8 heads over 3 KV heads is refused, because every KV head must serve the same
    // whole number of query heads.
    if (args->num_heads % args->num_kv_heads != 0) {
        if (report) error_stack_push(&ERROR_ARGUMENT_INVALID, "num_kv_heads");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // All new rows are appended before any new query attends: once a later
    // row's slot is one an earlier query still sees, that query would read
    // the newer row. Such a step cannot give the right result, so it is
    // refused rather than computed.
    const int32_t max_step = kv_attention_max_step(args->position, args->window_length);
    if (args->n > max_step) {
        // The message gives 0 and max_step as the allowed range for n.
        if (report) error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "n", args->n, 0, max_step);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Output and query each need n × num_heads × head_dimension floats. Each code buffer needs one
    // row of head_dimension codes per slot, and each parameter buffer needs one float per slot.
    const int64_t cache_rows = size_product(args->num_kv_heads, args->window_length);
    const int64_t activations = size_product(args->n, args->num_heads, args->head_dimension, sizeof(float));
    const int64_t codes = size_product(cache_rows, args->head_dimension, code_bytes);
    const int64_t params = size_product(cache_rows, sizeof(float));
    const size_need_t needs[8] = {{names[0], sizes[0], activations}, {names[1], sizes[1], activations},
                                  {names[2], sizes[2], codes},       {names[3], sizes[3], params},
                                  {names[4], sizes[4], params},      {names[5], sizes[5], codes},
                                  {names[6], sizes[6], params},      {names[7], sizes[7], params}};
    return check_sizes(needs, 8, report);
}

kr_status_t generic_kv_append_u8(device_context_t *context, const void *args) {
    return kv_append<uint8_t, 255>(context, static_cast<const kv_append_args_t *>(args));
}

kr_status_t generic_kv_append_u16(device_context_t *context, const void *args) {
    return kv_append<uint16_t, 65535>(context, static_cast<const kv_append_args_t *>(args));
}

kr_status_t generic_attention_kv_u8(device_context_t *context, const void *args) {
    return attention_kv<uint8_t>(context, static_cast<const kv_attention_args_t *>(args));
}

kr_status_t generic_attention_kv_u16(device_context_t *context, const void *args) {
    return attention_kv<uint16_t>(context, static_cast<const kv_attention_args_t *>(args));
}

// ---- Op 29 -----------------------------------------------------------------

kr_status_t generic_quantize_rows_u8(device_context_t *context, const void *opaque) {
    // Quantizes outer_count × inner_count input rows of n floats each. Input row (i, j) goes to
    // output row i * row_stride + row_start + j, with its slope and intercept stored as a pair in
    // params.
    const quantize_rows_args_t *args = static_cast<const quantize_rows_args_t *>(opaque);
    static const char *const names[3] = {"codes", "params", "input"};
    buffer_t *const buffers[3] = {args->codes, args->params, args->input};
    kr_status_t status = check_not_null(names, buffers, 3, true);
    if (status != KR_STATUS_SUCCESS) return status;
    const minimum_t minimums[] = {{"row_stride", args->row_stride, 0},
                                  {"row_start", args->row_start, 0},
                                  {"outer_count", args->outer_count, 0},
                                  {"inner_count", args->inner_count, 0},
                                  {"n", args->n, 1},
                                  {"input_offset", args->input_offset, 0}};
    status = check_minimums(minimums, 6, true);
    if (status != KR_STATUS_SUCCESS) return status;
    // Zero counts return success after the field checks but before the size checks, with nothing
    // mapped.
    if (args->outer_count == 0 || args->inner_count == 0) return KR_STATUS_SUCCESS;

    const int64_t n = args->n;
    const int64_t inner = args->inner_count;
    // The last output row addressed, and the input rows read.
    const int64_t last_row =
        static_cast<int64_t>(args->outer_count - 1) * args->row_stride + args->row_start + inner - 1;
    const int64_t input_bytes = size_product(args->outer_count, inner, n, sizeof(float));
    const size_need_t needs[3] = {
        {"codes", buffer_bytes(context, args->codes), size_product(last_row + 1, n)},
        {"params", buffer_bytes(context, args->params), size_product(last_row + 1, 2 * sizeof(float))},
        {"input", buffer_bytes(context, args->input),
         input_bytes > INT64_MAX - args->input_offset ? INT64_MAX : args->input_offset + input_bytes},
    };
    status = check_sizes(needs, 3, true);
    if (status != KR_STATUS_SUCCESS) return status;

    // Only the addressed rows of codes and params are written, so both are
    // mapped with their contents.
    const bool read[3] = {true, true, true};
    // The input is only read, so only codes and params are unmapped dirty.
    const bool dirty[3] = {true, true, false};
    void *views[3];
    KR_RETURN_IF_ERROR(map_buffers(context, buffers, read, 3, views), "9e41b7c");
    uint8_t *codes = static_cast<uint8_t *>(views[0]);
    float *params = static_cast<float *>(views[1]);
    // input_offset counts bytes and is applied to the byte view before the cast to float.
    const float *input = reinterpret_cast<const float *>(static_cast<const uint8_t *>(views[2]) + args->input_offset);
    for (int64_t i = 0; i < args->outer_count; i++) {
        for (int64_t j = 0; j < inner; j++) {
            const int64_t r = i * args->row_stride + args->row_start + j;
            quantize_row<uint8_t, 255>(input + (i * inner + j) * n, args->n, codes + r * n, &params[2 * r],
                                       &params[2 * r + 1]);
        }
    }
    unmap_buffers(context, buffers, dirty, 3);
    return KR_STATUS_SUCCESS;
}
