// Host implementations of the key-value cache ops (4, 5, 29, 48, 49): they
// map every buffer into host memory, compute on the calling thread with
// float sums in increasing index order, and unmap.
#include <math.h>
#include <string.h>

#include "core/error_stack.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/kv.h"
#include "core/ops/softmax.h"

namespace {

// Argument names of the buffers of ops 4 and 5, in record order.
const char *const KV_ATTENTION_BUFFER_NAMES[8] = {
    "output", "query", "keys", "key_intercepts", "key_slopes", "values", "value_intercepts", "value_slopes"};

// Stops at the first null buffer in array order and returns status 3, so at most one message is
// pushed, and only when report is set; the buffers after it are not examined.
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

// Walks the checks in array order and stops at the first value below its minimum, so when several
// fields are bad only the one listed first is reported, with its name, value and minimum; a value
// equal to its minimum passes.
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

// Stores the row's minimum as intercept and (max - min) / max_code as slope, then codes each
// element as its rounded place in that range. Example with max_code 255: x = {0, 51, 255} gives lo
// 0, hi 255, slope 1, codes 0, 51, 255.
template <typename code_t, int32_t max_code>
void quantize_row(const float *x, int32_t length, code_t *codes, float *slope_out, float *intercept_out) {
    // length must be at least 1, since x[0] is read before any loop.
    float lo = x[0];
    float hi = x[0];
    for (int32_t k = 1; k < length; k++) {
        // fminf and fmaxf return the other operand when one is NaN, so NaN elements do not widen
        // the range unless every element is NaN.
        lo = fminf(lo, x[k]);
        hi = fmaxf(hi, x[k]);
    }
    const float slope = (hi - lo) / static_cast<float>(max_code);
    *slope_out = slope;
    *intercept_out = lo;
    // The slope itself is tested, not hi == lo: a range of a few subnormals
    // divides to 0 as well, and dividing by that would give infinite codes.
    if (slope == 0.0f) {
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
            // lroundf rounds halves away from zero, so a quotient of 0.5 gives code 1.
            code = lroundf(t);
        }
        // By now code lies in 0 .. max_code, which fits code_t for both instantiations.
        codes[k] = static_cast<code_t>(code);
    }
}

// ---- Ops 48 and 49 ---------------------------------------------------------

template <typename code_t, int32_t max_code>
kr_status_t kv_append(device_context_t *context, const kv_append_args_t *args) {
    static const char *const names[4] = {"xq", "slope", "intercept", "xf"};
    buffer_t *const buffers[4] = {args->xq, args->slope, args->intercept, args->xf};
    // Null buffers are reported before any size field, and before any buffer is checked or mapped.
    kr_status_t status = check_not_null(names, buffers, 4, true);
    if (status != KR_STATUS_SUCCESS) return status;
    // n and position may be 0; heads, row length and window need at least 1, so the ring index
    // below never divides by zero.
    const minimum_t minimums[] = {{"num_kv_heads", args->num_kv_heads, 1},
                                  {"n", args->n, 0},
                                  {"head_dimension", args->head_dimension, 1},
                                  {"position", args->position, 0},
                                  {"window_length", args->window_length, 1}};
    status = check_minimums(minimums, 5, true);
    if (status != KR_STATUS_SUCCESS) return status;

    // The sizes are widened so that slot and element indices such as r * d are computed in 64
    // bits.
    const int64_t heads = args->num_kv_heads;
    const int64_t d = args->head_dimension;
    const int64_t window = args->window_length;
    // The cache buffers are written only at the new rows' slots: they are
    // mapped with their contents so the other slots survive a copy mapping.
    host_map_t maps[] = {
        {"xq", args->xq, 0, op_range_bytes({heads, window, d, sizeof(code_t)}), HOST_MAP_UPDATE, nullptr},
        {"slope", args->slope, 0, op_range_bytes({heads, window, sizeof(float)}), HOST_MAP_UPDATE, nullptr},
        {"intercept", args->intercept, 0, op_range_bytes({heads, window, sizeof(float)}), HOST_MAP_UPDATE, nullptr},
        {"xf", args->xf, 0, op_range_bytes({args->n, heads, d, sizeof(float)}), HOST_MAP_INPUT, nullptr},
    };
    // The checks run before the n == 0 return, so an empty append still fails on a record whose
    // buffers do not match.
    status = host_check_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    if (args->n == 0) return KR_STATUS_SUCCESS;
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "5c3e0a1");
    // The code arrays are uint8 or uint16, so they are reached through the raw mapped bytes rather
    // than host_floats.
    code_t *codes = reinterpret_cast<code_t *>(maps[0].data);
    float *slopes = host_floats(maps[1]);
    float *intercepts = host_floats(maps[2]);
    const float *rows = host_floats(maps[3]);

    // Heads outside, positions inside: when n exceeds the window the later
    // of two rows sharing a slot is the one kept.
    for (int64_t h = 0; h < heads; h++) {
        for (int64_t j = 0; j < args->n; j++) {
            // Slot r of head h, example: window 4, position 6, j 0 gives ring slot 2, and for h =
            // 1 the cache row r = 4 + 2 = 6; its codes start at r * d and its slope and intercept
            // sit at index r.
            const int64_t r = h * window + (args->position + j) % window;
            // xf is token-major [n][num_kv_heads][head_dimension], so the new row of head h at
            // token j starts at (j * heads + h) * d.
            quantize_row<code_t, max_code>(rows + (j * heads + h) * d, args->head_dimension, codes + r * d, &slopes[r],
                                           &intercepts[r]);
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// ---- Ops 4 and 5 -----------------------------------------------------------

template <typename code_t>
kr_status_t attention_kv(device_context_t *context, const kv_attention_args_t *args) {
    int64_t bytes[8];
    // The shared checks use the code width of this instantiation and fill the eight byte counts in
    // record order.
    kr_status_t status = kv_attention_check(args, sizeof(code_t), bytes, true);
    if (status != KR_STATUS_SUCCESS) return status;
    // The output is written only in its first n * num_heads * head_dimension
    // floats; the score rows are scratch (entry 8, filled in below).
    buffer_t *buffers[8];
    kv_attention_buffers(args, buffers);
    host_map_t maps[9];
    // Entry 0 is the output; the other seven buffers are read only.
    for (int32_t i = 0; i < 8; i++) {
        maps[i] = {
            KV_ATTENTION_BUFFER_NAMES[i], buffers[i], 0, bytes[i], i == 0 ? HOST_MAP_OUTPUT : HOST_MAP_INPUT, nullptr};
    }
    // Only the eight record buffers are checked here; the scratch entry is filled only after the
    // early return for n == 0.
    status = host_check_all(context, maps, 8);
    if (status != KR_STATUS_SUCCESS) return status;
    if (args->n == 0) return KR_STATUS_SUCCESS;

    const int64_t n = args->n;
    const int64_t window = args->window_length;
    const int64_t heads = args->num_heads;
    // Query heads per key-value head; the division is exact because kv_attention_check refused any
    // other ratio. Example: 8 query heads over 2 key-value heads gives group 4, so query heads 0
    // to 3 read key-value head 0.
    const int64_t group = args->num_heads / args->num_kv_heads;
    const int64_t d = args->head_dimension;
    // A score row never holds more than the window, nor more positions than
    // exist: one row of that many floats per head.
    const int64_t row_length = args->position + n < window ? args->position + n : window;
    const int64_t scratch_bytes = op_range_bytes({row_length, heads, sizeof(float)});
    // A count past 32 bits comes back negative and is treated as an allocation failure.
    if (scratch_bytes < 0) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    buffer_t *scratch = scratch_acquire(context, static_cast<int32_t>(scratch_bytes));
    if (scratch == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    maps[8] = {"scores", scratch, 0, scratch_bytes, HOST_MAP_SCRATCH, nullptr};
    status = host_map_all(context, maps, 9);
    // The scratch is released on this path because no later step would release it.
    if (status != KR_STATUS_SUCCESS) {
        scratch_release(context, scratch);
        KR_TRACE("0d9b6f2");
        return status;
    }
    float *output = host_floats(maps[0]);
    const float *query = host_floats(maps[1]);
    const code_t *keys = reinterpret_cast<const code_t *>(maps[2].data);
    const float *key_intercepts = host_floats(maps[3]);
    const float *key_slopes = host_floats(maps[4]);
    const code_t *values = reinterpret_cast<const code_t *>(maps[5].data);
    const float *value_intercepts = host_floats(maps[6]);
    const float *value_slopes = host_floats(maps[7]);
    float *scores = host_floats(maps[8]);
    // Example: head_dimension 64 gives a scale of 0.125.
    const float scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));

    for (int64_t j = 0; j < n; j++) {
        const int64_t p = args->position + j;
        // The oldest visible position: with window 4, p = 5 gives first 2 and length 4, while p =
        // 1 gives first 0 and length 2.
        const int64_t first = p + 1 - window > 0 ? p + 1 - window : 0;
        const int64_t length = p + 1 - first;
        for (int64_t q = 0; q < heads; q++) {
            // The query is head-major [num_heads][n][head_dimension], unlike the token-major
            // output.
            const float *query_row = query + (q * n + j) * d;
            // Each query head has its own score row of row_length floats, of which only the first
            // length entries are used for this query.
            float *row = scores + q * row_length;
            for (int64_t t = first; t <= p; t++) {
                // Key-value head q / group, ring slot t % window. This reads the row for position
                // t only because the step size was limited to kv_attention_max_step, so no newer
                // row has taken that slot.
                const int64_t r = (q / group) * window + t % window;
                const code_t *key = keys + r * d;
                float sum = 0.0f;
                for (int64_t m = 0; m < d; m++) {
                    // Each key element is dequantised as code * slope + intercept of its cache row
                    // before it is multiplied, and the sum runs in increasing m.
                    sum = sum + (static_cast<float>(key[m]) * key_slopes[r] + key_intercepts[r]) * query_row[m];
                }
                // Index 0 of the score row is the oldest visible position, first.
                row[t - first] = scale * sum;
            }
        }
        // The row softmax of op 45, in place.
        for (int64_t q = 0; q < heads; q++) {
            // Only the length entries of this query are normalised; entries past length are left
            // as they are.
            softmax_row_reference(scores + q * row_length, scores + q * row_length, static_cast<int32_t>(length));
        }
        for (int64_t q = 0; q < heads; q++) {
            const float *probabilities = scores + q * row_length;
            // The output is token-major [n][num_heads][head_dimension].
            float *out = output + (j * heads + q) * d;
            // The output row starts at zero and collects the value rows in increasing t.
            for (int64_t m = 0; m < d; m++) out[m] = 0.0f;
            for (int64_t t = first; t <= p; t++) {
                const int64_t r = (q / group) * window + t % window;
                const code_t *value = values + r * d;
                const float probability = probabilities[t - first];
                for (int64_t m = 0; m < d; m++) {
                    // The values are dequantised like the keys and weighted by the probability of
                    // their position.
                    out[m] =
                        out[m] + (static_cast<float>(value[m]) * value_slopes[r] + value_intercepts[r]) * probability;
                }
            }
        }
    }

    // The buffers are unmapped before the scratch goes back to the context.
    host_unmap_all(context, maps, 9);
    scratch_release(context, scratch);
    return KR_STATUS_SUCCESS;
}

}  // namespace

// Exported uint8 quantiser, with top code 255.
void kv_quantize_row_u8(const float *x, int32_t length, uint8_t *codes, float *slope, float *intercept) {
    quantize_row<uint8_t, 255>(x, length, codes, slope, intercept);
}

// Exported uint16 quantiser, with top code 65535.
void kv_quantize_row_u16(const float *x, int32_t length, uint16_t *codes, float *slope, float *intercept) {
    quantize_row<uint16_t, 65535>(x, length, codes, slope, intercept);
}

// The checks run in this order: null buffers, field minimums, head divisibility, step size, then
// byte counts. bytes is written only on success.
kr_status_t kv_attention_check(const kv_attention_args_t *args, int32_t code_bytes, int64_t bytes[8], bool report) {
    buffer_t *buffers[8];
    kv_attention_buffers(args, buffers);
    kr_status_t status = check_not_null(KV_ATTENTION_BUFFER_NAMES, buffers, 8, report);
    if (status != KR_STATUS_SUCCESS) return status;
    const minimum_t minimums[] = {{"n", args->n, 0},
                                  {"window_length", args->window_length, 1},
                                  {"position", args->position, 0},
                                  {"num_heads", args->num_heads, 1},
                                  {"num_kv_heads", args->num_kv_heads, 1},
                                  {"head_dimension", args->head_dimension, 1}};
    status = check_minimums(minimums, 6, report);
    if (status != KR_STATUS_SUCCESS) return status;
    // Example: 6 query heads over 4 key-value heads is refused, because query heads could not be
    // split into equal groups.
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
        if (report) error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "n", args->n, 0, max_step);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The output and the query hold the same number of floats in different layouts, so one count
    // serves both.
    const int64_t activations = op_range_bytes({args->n, args->num_heads, args->head_dimension, sizeof(float)});
    const int64_t codes = op_range_bytes({args->num_kv_heads, args->window_length, args->head_dimension, code_bytes});
    const int64_t params = op_range_bytes({args->num_kv_heads, args->window_length, sizeof(float)});
    // The counts are in record order, matching KV_ATTENTION_BUFFER_NAMES and kv_attention_buffers.
    const int64_t counts[8] = {activations, activations, codes, params, params, codes, params, params};
    for (int32_t i = 0; i < 8; i++) bytes[i] = counts[i];
    return KR_STATUS_SUCCESS;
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
    const quantize_rows_args_t *args = static_cast<const quantize_rows_args_t *>(opaque);
    static const char *const names[3] = {"codes", "params", "input"};
    buffer_t *const buffers[3] = {args->codes, args->params, args->input};
    kr_status_t status = check_not_null(names, buffers, 3, true);
    if (status != KR_STATUS_SUCCESS) return status;
    // The row length n must be at least 1 because quantize_row reads the first element; every
    // other field may be 0.
    const minimum_t minimums[] = {{"row_stride", args->row_stride, 0},
                                  {"row_start", args->row_start, 0},
                                  {"outer_count", args->outer_count, 0},
                                  {"inner_count", args->inner_count, 0},
                                  {"n", args->n, 1},
                                  {"input_offset", args->input_offset, 0}};
    status = check_minimums(minimums, 6, true);
    if (status != KR_STATUS_SUCCESS) return status;
    // With nothing to quantise the op returns before any buffer is checked or mapped, unlike ops
    // 48 and 49.
    if (args->outer_count == 0 || args->inner_count == 0) return KR_STATUS_SUCCESS;

    const int64_t n = args->n;
    const int64_t inner = args->inner_count;
    // The last output row addressed, and the input rows read.
    const int64_t last_row =
        static_cast<int64_t>(args->outer_count - 1) * args->row_stride + args->row_start + inner - 1;
    // Only the addressed rows of codes and params are written, so both are
    // mapped with their contents.
    host_map_t maps[] = {
        {"codes", args->codes, 0, op_range_bytes({last_row + 1, n}), HOST_MAP_UPDATE, nullptr},
        {"params", args->params, 0, op_range_bytes({last_row + 1, 2 * sizeof(float)}), HOST_MAP_UPDATE, nullptr},
        {"input", args->input, args->input_offset, op_range_bytes({args->outer_count, inner, n, sizeof(float)}),
         HOST_MAP_INPUT, nullptr},
    };
    status = host_check_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "9e41b7c");
    uint8_t *codes = maps[0].data;
    float *params = host_floats(maps[1]);
    const float *input = host_floats(maps[2]);
    for (int64_t i = 0; i < args->outer_count; i++) {
        for (int64_t j = 0; j < inner; j++) {
            const int64_t r = i * args->row_stride + args->row_start + j;
            // The params of output row r are the pair at 2r, holding slope then intercept.
            quantize_row<uint8_t, 255>(input + (i * inner + j) * n, args->n, codes + r * n, &params[2 * r],
                                       &params[2 * r + 1]);
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}
