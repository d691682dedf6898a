// The Metal op implementations, their pipeline states, and the installation
// of the backend into the tables of the compute core.
//
// Every op with an extent of 0 returns 0 without encoding anything (Metal
// refuses empty grids). Ops decline (status 3, the host implementation then
// runs on the shared buffers and reports what is wrong) where their kernels or
// blits cannot express the call: negative extents or byte offsets, byte
// offsets into float or int32 buffers that are not whole 4-byte words, shapes
// the host implementation refuses, byte copies not aligned to 4, cropping pad
// copies, axis swaps between overlapping ranges of one buffer, overlapping
// quantiser rows, and threadgroups or threadgroup memory
// beyond the pipeline's or device's limits.
#include <math.h>
#include <stdlib.h>

#include <initializer_list>

#include "backends/metal/metal_backend.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "core/ops/activation.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "core/ops/kv.h"
#include "core/ops/matmul.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "core/ops/softmax.h"
#include "core/ops/topk.h"
#include "qmatmul/qmatmul.h"

namespace {

// Capacity of a generic op state: create_state stops at this many names, and destroy_state walks
// every slot, relying on the unused slots being zeroed.
#define METAL_MAX_PIPELINES 9

// The pipelines of one op, in the order of its kernel names.
struct metal_op_state_t {
    // Entry i holds the pipeline for the i-th kernel name given to METAL_HOOKS; pipeline_of(state,
    // i) reads it.
    metal_pipeline_t *pipelines[METAL_MAX_PIPELINES];
};

// Destroys the `count` pipelines of a state record (null entries skipped)
// and frees it.
void destroy_pipelines(void *backend, void *opaque, int32_t count) {
    // Treats any state record as a plain array of pipeline pointers, whatever its declared type.
    // Null entries go to metal_pipeline_destroy, which ignores them.
    if (opaque == nullptr) return;
    metal_pipeline_t **pipelines = static_cast<metal_pipeline_t **>(opaque);
    for (int32_t i = 0; i < count; i++) metal_pipeline_destroy(static_cast<metal_device_t *>(backend), pipelines[i]);
    free(opaque);
}

// A state record of `record_bytes` (an array of pipeline entries) whose first
// `count` entries are made from `names` in order (null names leave their
// entry empty).
kr_status_t create_pipelines(void *backend, const char *const *names, int32_t count, size_t record_bytes,
                             void **out) {
    // The record is zeroed, so entries for null names, and entries not reached after a failure,
    // stay null for destroy_pipelines.
    void *state = metal_record_alloc(1, record_bytes);
    if (state == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    metal_pipeline_t **pipelines = static_cast<metal_pipeline_t **>(state);
    for (int32_t i = 0; i < count; i++) {
        // Null names leave a slot empty; the repack table uses this for widths that have no
        // kernel.
        if (names[i] == nullptr) continue;
        const kr_status_t status = metal_pipeline_create(static_cast<metal_device_t *>(backend), names[i], &pipelines[i]);
        if (status != KR_STATUS_SUCCESS) {
            // The generic device error is pushed on top of the pipeline error, and every pipeline
            // made so far is destroyed with the record.
            error_stack_push(&ERROR_DEVICE_FAILED);
            destroy_pipelines(backend, state, count);
            return status;
        }
    }
    *out = state;
    return KR_STATUS_SUCCESS;
}

void destroy_state(void *backend, void *opaque) { destroy_pipelines(backend, opaque, METAL_MAX_PIPELINES); }

// Counts names up to the null that METAL_HOOKS appends, capped at METAL_MAX_PIPELINES. Names
// beyond the cap are ignored.
kr_status_t create_state(void *backend, const char *const *names, void **out) {
    int32_t count = 0;
    while (count < METAL_MAX_PIPELINES && names[count] != nullptr) count++;
    return create_pipelines(backend, names, count, sizeof(metal_op_state_t), out);
}

metal_device_t *dev(void *backend) { return static_cast<metal_device_t *>(backend); }
metal_pipeline_t *pipeline_of(void *state, int32_t index = 0) {
    // index follows the order of the kernel names in the op's METAL_HOOKS line, for example 0 for
    // scores, 1 for softmax and 2 for values in attention_kv.
    return static_cast<metal_op_state_t *>(state)->pipelines[index];
}

// Passes a 4-byte scalar by setBytes at the given argument index; the value is copied at encode
// time.
void set_int(metal_device_t *device, int32_t value, int32_t index) { metal_set_bytes(device, &value, 4, index); }
void set_float(metal_device_t *device, float value, int32_t index) { metal_set_bytes(device, &value, 4, index); }

// Declines counts below 0; reports whether there is anything to do.
bool any_negative(std::initializer_list<int64_t> values) {
    for (int64_t v : values) {
        if (v < 0) return true;
    }
    return false;
}
// True when any extent is 0. METAL_EXTENTS uses it to return success without encoding. Values are
// widened to int64, so int32 extents compare exactly.
bool any_zero(std::initializer_list<int64_t> values) {
    for (int64_t v : values) {
        if (v == 0) return true;
    }
    return false;
}
// Negative byte offsets must never reach setBuffer:offset: (an NSUInteger).
#define METAL_OFFSETS(...)                                                   \
    do {                                                                     \
        if (any_negative({__VA_ARGS__})) return KR_STATUS_INVALID_ARGUMENT; \
    } while (0)
// Byte offsets into float and int32 buffers: Metal binds a buffer only at an
// offset aligned for the type the kernel reads it as (a GPU faults or reads
// the wrong words otherwise), so anything but a whole 4-byte word, negative
// ones included, goes to the host implementation.
bool whole_words(std::initializer_list<int64_t> offsets) {
    // For example, offsets 0 and 8 pass, while 6 and -4 fail and send the call to the host
    // implementation.
    for (int64_t offset : offsets) {
        if (offset < 0 || offset % 4 != 0) return false;
    }
    return true;
}
#define METAL_WORD_OFFSETS(...)                                                \
    do {                                                                       \
        if (!whole_words({__VA_ARGS__})) return KR_STATUS_INVALID_ARGUMENT;   \
    } while (0)
// The sign check comes before the zero check, so extents {0, -1} decline instead of returning
// success.
#define METAL_EXTENTS(...)                                                   \
    do {                                                                     \
        if (any_negative({__VA_ARGS__})) return KR_STATUS_INVALID_ARGUMENT; \
        if (any_zero({__VA_ARGS__})) return KR_STATUS_SUCCESS;             \
    } while (0)

// A grid dimension of the dispatch must fit the 32-bit counts the encoders
// take here.
bool fits(int64_t value) { return value <= INT32_MAX; }

// ---- Elementwise ----
kr_status_t binary(void *backend, void *state, const void *opaque) {
    // Shared by add and mul. The count goes at index 0, output at 1, lhs at 2 and rhs at 3, with
    // one thread per element; the two ops differ only in the kernel their state holds.
    const elementwise_args_t *a = static_cast<const elementwise_args_t *>(opaque);
    METAL_EXTENTS(a->n);
    METAL_WORD_OFFSETS(a->lhs_offset, a->output_offset, a->rhs_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->n, 0);
    metal_set_buffer(d, a->output, a->output_offset, 1);
    metal_set_buffer(d, a->lhs, a->lhs_offset, 2);
    metal_set_buffer(d, a->rhs, a->rhs_offset, 3);
    return metal_dispatch_threads(d, p, a->n, 1, 1);
}

kr_status_t row_broadcast(void *backend, void *state, const void *opaque) {
    // Shared by add_row, add_row_scalar and mul_add_row, which differ only in their kernel. The
    // grid is m along x by n along y, with y at index 2 and lhs and rhs at 3 and 4.
    const row_broadcast_args_t *a = static_cast<const row_broadcast_args_t *>(opaque);
    METAL_EXTENTS(a->m, a->n);
    METAL_WORD_OFFSETS(a->lhs_offset, a->rhs_offset, a->y_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->m, 0);
    set_int(d, a->n, 1);
    metal_set_buffer(d, a->y, a->y_offset, 2);
    metal_set_buffer(d, a->lhs, a->lhs_offset, 3);
    metal_set_buffer(d, a->rhs, a->rhs_offset, 4);
    return metal_dispatch_threads(d, p, a->m, a->n, 1);
}

kr_status_t unary(void *backend, void *state, const void *opaque, bool input_first) {
    const unary_args_t *a = static_cast<const unary_args_t *>(opaque);
    METAL_EXTENTS(a->n);
    METAL_WORD_OFFSETS(a->input_offset, a->output_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->n, 0);
    // input_first is true only for silu, whose kernel takes input at index 1 and output at 2; the
    // gelu kernels take output first.
    metal_set_buffer(d, input_first ? a->input : a->output, input_first ? a->input_offset : a->output_offset, 1);
    metal_set_buffer(d, input_first ? a->output : a->input, input_first ? a->output_offset : a->input_offset, 2);
    return metal_dispatch_threads(d, p, a->n, 1, 1);
}

template <class code_t>
kr_status_t kv_append(void *backend, void *state, const void *opaque) {
    // Appends n new rows per KV head at position into the quantised window. The grid is
    // num_kv_heads by n, and the u8 and u16 entries differ only in the kernel their state holds.
    const kv_append_args_t *a = static_cast<const kv_append_args_t *>(opaque);
    // Unlike METAL_EXTENTS, heads, head dimension and window must each be at least 1, so 0
    // declines; only n may be 0.
    if (a->num_kv_heads < 1 || a->head_dimension < 1 || a->window_length < 1 || a->position < 0 || a->n < 0) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (a->n == 0) return KR_STATUS_SUCCESS;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->num_kv_heads, 0);
    set_int(d, a->n, 1);
    set_int(d, a->head_dimension, 2);
    // All four buffers are bound at offset 0; this record carries no byte offsets.
    metal_set_buffer(d, a->xf, 0, 3);
    metal_set_buffer(d, a->xq, 0, 4);
    metal_set_buffer(d, a->intercept, 0, 5);
    metal_set_buffer(d, a->slope, 0, 6);
    set_int(d, a->window_length, 7);
    set_int(d, a->position, 8);
    return metal_dispatch_threads(d, p, a->num_kv_heads, a->n, 1);
}

// Attention of each new query over the ring: scores, softmax and values, one
// query at a time, with a score buffer made for the call.
kr_status_t attention_kv(void *backend, void *state, const void *opaque) {
    const kv_attention_args_t *a = static_cast<const kv_attention_args_t *>(opaque);
    // num_heads must be a whole multiple of num_kv_heads, and n may not exceed the step limit
    // kv_attention_max_step gives for this position and window.
    if (a->n < 0 || a->window_length < 1 || a->position < 0 || a->num_kv_heads < 1 || a->head_dimension < 1 ||
        a->num_heads < a->num_kv_heads || a->num_heads % a->num_kv_heads != 0 ||
        a->n > kv_attention_max_step(a->position, a->window_length)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (a->n == 0) return KR_STATUS_SUCCESS;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *scores_pipeline = pipeline_of(state, 0);
    metal_pipeline_t *softmax_pipeline = pipeline_of(state, 1);
    metal_pipeline_t *values_pipeline = pipeline_of(state, 2);
    // The values kernel runs one thread per element of a head.
    if (a->head_dimension > metal_max_threads_per_threadgroup(d, values_pipeline)) return KR_STATUS_INVALID_ARGUMENT;
    // One float per head per window slot. For example, 8 heads x 512 slots x 4 bytes = 16384
    // bytes.
    const int64_t score_bytes = (int64_t)a->num_heads * a->window_length * 4;
    if (!fits(score_bytes)) return KR_STATUS_INVALID_ARGUMENT;
    buffer_t *scores = metal_buffer_alloc(d, (int32_t)score_bytes, BUFFER_FLAG_WORK);
    if (scores == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // Scores are scaled by 1 / sqrt(head_dimension); for a head dimension of 64 the scale is
    // 0.125.
    const float scale = 1.0f / sqrtf((float)a->head_dimension);
    const int32_t window = a->window_length;
    const int32_t w = metal_thread_execution_width(d, softmax_pipeline);
    const int32_t t_max = metal_max_threads_per_threadgroup(d, softmax_pipeline);
    kr_status_t status = KR_STATUS_SUCCESS;
    // Each new query is a separate pass of three dispatches (scores, softmax, values), and the
    // loop stops at the first failure.
    for (int32_t q = 0; q < a->n && status == KR_STATUS_SUCCESS; q++) {
        const int32_t p = a->position + q;
        // For a window of 4 and p = 5: visible = min(5, 3) + 1 = 4, start = 2 and end = 1. Because
        // end < start, the live slots wrap: first = 4 - 2 = 2 (slots 2 and 3) and second = 1 + 1 =
        // 2 (slots 0 and 1). For p = 1: visible = 2, start = 0, end = 1, first = 2 and second = 0.
        const int32_t visible = (p < window - 1 ? p : window - 1) + 1;
        const int32_t start = (p - (window - 1) > 0 ? p - (window - 1) : 0) % window;
        const int32_t end = p % window;
        const int32_t first = (end < start ? window : end + 1) - start;
        const int32_t second = end < start ? end + 1 : 0;

        metal_compute_begin(d, scores_pipeline);
        metal_set_buffer(d, a->query, 0, 0);
        metal_set_buffer(d, a->keys, 0, 1);
        metal_set_buffer(d, a->key_intercepts, 0, 2);
        metal_set_buffer(d, a->key_slopes, 0, 3);
        // These eight values take argument indices 4 to 11, after the four buffers at 0 to 3.
        const int32_t ints[] = {a->n, q, a->head_dimension, a->num_heads, a->num_kv_heads, window, start, end};
        for (int32_t i = 0; i < 8; i++) set_int(d, ints[i], 4 + i);
        set_float(d, scale, 12);
        set_int(d, first, 13);
        set_int(d, second, 14);
        set_int(d, visible, 15);
        metal_set_buffer(d, scores, 0, 16);
        const int32_t sw = metal_thread_execution_width(d, scores_pipeline);
        // One SIMD-wide threadgroup for each head and each visible slot.
        status = metal_dispatch_threadgroups(d, scores_pipeline, sw, 1, 1, a->num_heads, visible, 1);
        if (status != KR_STATUS_SUCCESS) break;

        // The threadgroup doubles while the scores fill it and it stays
        // within the pipeline's limit.
        int32_t v = w < t_max ? w : t_max;
        while (v <= visible - 1 && 2 * v <= t_max) v *= 2;
        metal_compute_begin(d, softmax_pipeline);
        metal_set_buffer(d, scores, 0, 0);
        set_float(d, scale, 1);
        set_int(d, visible, 2);
        // One float per thread, rounded up to a multiple of 16 bytes: v = 128 gives 512 bytes.
        metal_set_threadgroup_memory(d, ((4 * v + 15) / 16) * 16, 0);
        status = metal_dispatch_threadgroups(d, softmax_pipeline, v, 1, 1, a->num_heads, 1, 1);
        if (status != KR_STATUS_SUCCESS) break;

        metal_compute_begin(d, values_pipeline);
        metal_set_buffer(d, a->values, 0, 0);
        metal_set_buffer(d, a->value_intercepts, 0, 1);
        metal_set_buffer(d, a->value_slopes, 0, 2);
        // These nine values take argument indices 3 to 11, between the value buffers and the score
        // buffer at 12.
        const int32_t value_ints[] = {first, second, q, a->head_dimension, a->num_heads, a->num_kv_heads,
                                      window, start, end};
        for (int32_t i = 0; i < 9; i++) set_int(d, value_ints[i], 3 + i);
        metal_set_buffer(d, scores, 0, 12);
        metal_set_buffer(d, a->output, 0, 13);
        // One threadgroup per head, with one thread per element of the head; the check before the
        // loop keeps this within the pipeline's limit.
        status = metal_dispatch_threadgroups(d, values_pipeline, a->head_dimension, 1, 1, a->num_heads, 1, 1);
    }
    // Command buffers keep the buffers they use alive until they finish.
    metal_buffer_free(d, scores);
    return status;
}

}  // namespace

// ---- Op implementations ----
kr_status_t metal_add(void *b, void *s, const void *a) { return binary(b, s, a); }
// Each entry point forwards to a shared helper. The u8 and u16 pairs run the same code and differ
// only in the kernels their states hold.
kr_status_t metal_mul(void *b, void *s, const void *a) { return binary(b, s, a); }
kr_status_t metal_add_row(void *b, void *s, const void *a) { return row_broadcast(b, s, a); }
kr_status_t metal_add_row_scalar(void *b, void *s, const void *a) { return row_broadcast(b, s, a); }
kr_status_t metal_mul_add_row(void *b, void *s, const void *a) { return row_broadcast(b, s, a); }
kr_status_t metal_gelu_tanh(void *b, void *s, const void *a) { return unary(b, s, a, false); }
kr_status_t metal_gelu_erf(void *b, void *s, const void *a) { return unary(b, s, a, false); }
kr_status_t metal_silu(void *b, void *s, const void *a) { return unary(b, s, a, true); }
kr_status_t metal_kv_append_u8(void *b, void *s, const void *a) { return kv_append<uint8_t>(b, s, a); }
kr_status_t metal_kv_append_u16(void *b, void *s, const void *a) { return kv_append<uint16_t>(b, s, a); }
kr_status_t metal_attention_kv_u8(void *b, void *s, const void *a) { return attention_kv(b, s, a); }
kr_status_t metal_attention_kv_u16(void *b, void *s, const void *a) { return attention_kv(b, s, a); }

kr_status_t metal_add_scalar(void *backend, void *state, const void *opaque) {
    // The scalar is bound by value at index 1; there is one thread per element.
    const scalar_args_t *a = static_cast<const scalar_args_t *>(opaque);
    METAL_EXTENTS(a->n);
    METAL_WORD_OFFSETS(a->input_offset, a->output_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->n, 0);
    set_float(d, a->value, 1);
    metal_set_buffer(d, a->output, a->output_offset, 2);
    metal_set_buffer(d, a->input, a->input_offset, 3);
    return metal_dispatch_threads(d, p, a->n, 1, 1);
}

kr_status_t metal_mean_rows(void *backend, void *state, const void *opaque) {
    const mean_rows_args_t *a = static_cast<const mean_rows_args_t *>(opaque);
    // No rows still writes every column: the mean of nothing, 0 / 0.
    if (a->m < 0) return KR_STATUS_INVALID_ARGUMENT;
    // One thread per output column, each reading m rows; m = 0 still dispatches so every column is
    // written.
    METAL_EXTENTS(a->n);
    METAL_WORD_OFFSETS(a->input_offset, a->output_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->m, 0);
    set_int(d, a->n, 1);
    metal_set_buffer(d, a->output, a->output_offset, 2);
    metal_set_buffer(d, a->input, a->input_offset, 3);
    return metal_dispatch_threads(d, p, a->n, 1, 1);
}

kr_status_t metal_swap_axes(void *backend, void *state, const void *opaque) {
    const swap_axes_args_t *a = static_cast<const swap_axes_args_t *>(opaque);
    METAL_EXTENTS(a->b, a->m, a->n, a->k);
    // The kernel moves elements byte by byte: any offset binds.
    METAL_OFFSETS(a->input_offset, a->output_offset);
    // Threads run in no set order: a swap between overlapping ranges of one
    // buffer would read elements already overwritten.
    const int64_t bytes = static_cast<int64_t>(a->b) * a->m * a->n * a->k;
    if (a->output == a->input && a->output_offset < a->input_offset + bytes &&
        a->input_offset < a->output_offset + bytes) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    const int32_t ints[] = {a->b, a->m, a->n, a->k};
    // b, m, n and k go to indices 0 to 3. The grid is b by m by n, and k reaches the kernel only
    // as an argument.
    for (int32_t i = 0; i < 4; i++) set_int(d, ints[i], i);
    metal_set_buffer(d, a->output, a->output_offset, 4);
    metal_set_buffer(d, a->input, a->input_offset, 5);
    return metal_dispatch_threads(d, p, a->b, a->m, a->n);
}

kr_status_t metal_matmul(void *backend, void *state, const void *opaque) {
    const matmul_args_t *a = static_cast<const matmul_args_t *>(opaque);
    METAL_EXTENTS(a->m, a->n);
    METAL_WORD_OFFSETS(a->output_offset, a->w_offset, a->x_offset);
    // k = 0 is allowed, making every output an empty sum; only a negative k declines.
    if (a->k < 0) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->m, 0);
    set_int(d, a->n, 1);
    set_int(d, a->k, 2);
    metal_set_buffer(d, a->output, a->output_offset, 3);
    metal_set_buffer(d, a->x, a->x_offset, 4);
    metal_set_buffer(d, a->w, a->w_offset, 5);
    // The x extent is 1, so m and n lie along y and z, with one thread per output element.
    return metal_dispatch_threads(d, p, 1, a->m, a->n);
}

kr_status_t metal_softmax(void *backend, void *state, const void *opaque) {
    const softmax_args_t *a = static_cast<const softmax_args_t *>(opaque);
    METAL_EXTENTS(a->m, a->n);
    METAL_WORD_OFFSETS(a->input_offset, a->output_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->n, 0);
    metal_set_buffer(d, a->output, a->output_offset, 1);
    metal_set_buffer(d, a->input, a->input_offset, 2);
    // The x extent equals the execution width, so each of the m rows gets exactly one SIMD-wide
    // run of threads.
    return metal_dispatch_threads(d, p, metal_thread_execution_width(d, p), a->m, 1);
}

kr_status_t metal_rms_norm(void *backend, void *state, const void *opaque) {
    const rms_norm_args_t *a = static_cast<const rms_norm_args_t *>(opaque);
    METAL_EXTENTS(a->m, a->n);
    METAL_WORD_OFFSETS(a->input_offset, a->output_offset, a->weight_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    // 512 threads per row, or the largest power of two the pipeline allows.
    const int32_t limit = metal_max_threads_per_threadgroup(d, p);
    int32_t threads = 512;
    while (threads > limit) threads /= 2;
    metal_compute_begin(d, p);
    set_int(d, a->n, 0);
    set_float(d, a->eps, 1);
    metal_set_buffer(d, a->weight, a->weight_offset, 2);
    set_int(d, a->m, 3);
    metal_set_buffer(d, a->input, a->input_offset, 4);
    metal_set_buffer(d, a->output, a->output_offset, 5);
    return metal_dispatch_threadgroups(d, p, threads, 1, 1, a->m, 1, 1);
}

kr_status_t metal_layer_norm(void *backend, void *state, const void *opaque) {
    const layer_norm_args_t *a = static_cast<const layer_norm_args_t *>(opaque);
    METAL_EXTENTS(a->m, a->n);
    METAL_WORD_OFFSETS(a->bias_offset, a->input_offset, a->output_offset, a->weight_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    // One SIMD group per row in a one-dimensional grid. For width 32 and m = 100 that is 3200
    // threads, and the product must fit in 32 bits.
    const int64_t threads = (int64_t)metal_thread_execution_width(d, p) * a->m;
    if (!fits(threads)) return KR_STATUS_INVALID_ARGUMENT;
    metal_compute_begin(d, p);
    set_int(d, a->m, 0);
    set_int(d, a->n, 1);
    set_float(d, a->eps, 2);
    metal_set_buffer(d, a->output, a->output_offset, 3);
    metal_set_buffer(d, a->input, a->input_offset, 4);
    metal_set_buffer(d, a->weight, a->weight_offset, 5);
    metal_set_buffer(d, a->bias, a->bias_offset, 6);
    return metal_dispatch_threads(d, p, (int32_t)threads, 1, 1);
}

kr_status_t metal_rope_apply(void *backend, void *state, const void *opaque) {
    const rope_args_t *a = static_cast<const rope_args_t *>(opaque);
    // The interleaved layout requires rotating the whole head; the halves layout may rotate only
    // the first rope_dimension elements.
    if (a->head_dimension % 2 != 0 || a->rope_dimension > a->head_dimension || a->position < 0 ||
        (a->interleaved != 0 && a->rope_dimension != a->head_dimension)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Pairs rotated per head. For head dimension 64 and rope dimension 32, the halves layout
    // rotates 16 pairs and the interleaved layout 32; 0 pairs returns success.
    const int32_t pairs = a->interleaved != 0 ? a->head_dimension / 2 : a->rope_dimension / 2;
    METAL_EXTENTS(a->batch_size, a->n, a->num_heads, pairs);
    metal_device_t *d = dev(backend);
    // Index 0 is the halves kernel and index 1 the interleaved kernel, following the names in its
    // METAL_HOOKS line.
    metal_pipeline_t *p = pipeline_of(state, a->interleaved != 0 ? 1 : 0);
    metal_compute_begin(d, p);
    metal_set_buffer(d, a->x, 0, 0);
    const int32_t ints[] = {a->batch_size, a->n, a->num_heads, a->head_dimension, a->rope_dimension, a->position};
    for (int32_t i = 0; i < 6; i++) set_int(d, ints[i], 1 + i);
    metal_set_buffer(d, a->encoding, 0, 7);
    // x is rotated in place at offset 0, with one SIMD-wide threadgroup for each batch, token and
    // head triple.
    return metal_dispatch_threadgroups(d, p, metal_thread_execution_width(d, p), 1, 1, a->batch_size, a->n,
                                       a->num_heads);
}

kr_status_t metal_layer_norm_strided(void *backend, void *state, const void *opaque) {
    const layer_norm_strided_args_t *a = static_cast<const layer_norm_strided_args_t *>(opaque);
    // stride is an extent too: 0 returns success and a negative value declines. The grid spans
    // stride columns by m rows.
    METAL_EXTENTS(a->m, a->n, a->stride);
    METAL_WORD_OFFSETS(a->bias_offset, a->input_offset, a->output_offset, a->weight_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->m, 0);
    set_int(d, a->n, 1);
    set_int(d, a->stride, 2);
    set_float(d, a->eps, 3);
    metal_set_buffer(d, a->output, a->output_offset, 4);
    metal_set_buffer(d, a->input, a->input_offset, 5);
    metal_set_buffer(d, a->weight, a->weight_offset, 6);
    metal_set_buffer(d, a->bias, a->bias_offset, 7);
    return metal_dispatch_threads(d, p, a->stride, a->m, 1);
}

kr_status_t metal_quantize_rows_u8(void *backend, void *state, const void *opaque) {
    const quantize_rows_args_t *a = static_cast<const quantize_rows_args_t *>(opaque);
    // n must be at least 1, and the sign checks come before the zero-extent return.
    if (a->row_stride < 0 || a->row_start < 0 || a->outer_count < 0 || a->inner_count < 0 || a->n < 1) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    METAL_WORD_OFFSETS(a->input_offset);
    if (a->outer_count == 0 || a->inner_count == 0) return KR_STATUS_SUCCESS;
    // Overlapping output rows would race; the host implementation keeps the
    // last one written.
    if (a->outer_count > 1 && a->row_stride < a->inner_count) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    // These five values take indices 0 to 4; codes and params are bound at offset 0.
    const int32_t ints[] = {a->row_stride, a->row_start, a->outer_count, a->inner_count, a->n};
    for (int32_t i = 0; i < 5; i++) set_int(d, ints[i], i);
    metal_set_buffer(d, a->codes, 0, 5);
    metal_set_buffer(d, a->params, 0, 6);
    metal_set_buffer(d, a->input, a->input_offset, 7);
    return metal_dispatch_threads(d, p, a->inner_count, a->outer_count, 1);
}

kr_status_t metal_rope_table_sections(void *backend, void *state, const void *opaque) {
    const rope_sections_args_t *a = static_cast<const rope_sections_args_t *>(opaque);
    // Nothing to write without steps or without a pair: dimension 1 has no pair to rotate.
    if (a->steps <= 0 || a->dimension <= 1) return KR_STATUS_SUCCESS;
    METAL_WORD_OFFSETS(a->encoding_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->section_limit_1, 0);
    set_int(d, a->section_limit_2, 1);
    set_float(d, a->theta, 2);
    set_int(d, a->steps, 3);
    set_int(d, a->dimension, 4);
    metal_set_buffer(d, a->encoding, a->encoding_offset, 5);
    metal_set_buffer(d, a->positions, 0, 6);
    // dimension / 2 rounds down, so a dimension of 5 gives 2 columns per step.
    return metal_dispatch_threads(d, p, a->dimension / 2, a->steps, 1);
}

kr_status_t metal_rope_table_scaled(void *backend, void *state, const void *opaque) {
    const rope_table_args_t *a = static_cast<const rope_table_args_t *>(opaque);
    if (a->steps <= 0 || a->dimension <= 0) return KR_STATUS_SUCCESS;
    // Here an odd dimension declines, while the sections table above accepts one.
    if (a->dimension % 2 != 0) return KR_STATUS_INVALID_ARGUMENT;
    METAL_WORD_OFFSETS(a->encoding_offset, a->rope_scales_offset);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    metal_set_buffer(d, a->encoding, a->encoding_offset, 0);
    metal_set_buffer(d, a->rope_scales, a->rope_scales_offset, 1);
    set_int(d, a->dimension, 2);
    set_int(d, a->steps, 3);
    set_float(d, a->theta, 4);
    set_float(d, a->rope_scale, 5);
    // One single-thread threadgroup per step, so each step's row is filled by one thread.
    return metal_dispatch_threadgroups(d, p, 1, 1, 1, a->steps, 1, 1);
}

kr_status_t metal_batch_matmul(void *backend, void *state, const void *opaque) {
    const batch_matmul_args_t *a = static_cast<const batch_matmul_args_t *>(opaque);
    // Any non-positive extent, negative included, returns success here instead of declining.
    if (a->batch <= 0 || a->d1 <= 0 || a->d2 <= 0 || a->w_rows <= 0) return KR_STATUS_SUCCESS;
    const int64_t items = (int64_t)a->batch * a->d1 * a->d2;
    if (!fits(items)) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    // A negative k is passed as 0.
    const int32_t ints[] = {a->w_per_d1, a->batch, a->d1, a->d2, a->w_rows, a->k > 0 ? a->k : 0};
    for (int32_t i = 0; i < 6; i++) set_int(d, ints[i], i);
    metal_set_buffer(d, a->output, 0, 6);
    metal_set_buffer(d, a->x, 0, 7);
    metal_set_buffer(d, a->w, 0, 8);
    // The x extent is w_rows and y is batch * d1 * d2. For example, batch 2, d1 3 and d2 4 give 24
    // rows of threads.
    return metal_dispatch_threads(d, p, a->w_rows, (int32_t)items, 1);
}

// The quantised product. One input row: the permuted input gathered once, y
// cleared, then per width one matrix-vector dispatch whose threads add their
// partial sums of 4 block columns into y atomically. Several rows: the inputs
// gathered block column by block column, an accumulator of n x m floats
// cleared, per width one dispatch of threadgroups covering 16 block rows by
// 32 input rows, then the accumulator copied into y. The kernels read widths
// 3, 5, 6 and 7 in the layout the repack op leaves, so the product never
// declines a record whose buffers hold it (the host implementation could not
// read those blocks). The exception is an input or output offset that is not
// a whole float: the kernels bind those buffers as floats, which must be
// aligned, and the host implementation refuses such a record before it
// reads a block.
kr_status_t metal_qmatmul(void *backend, void *state, const void *opaque) {
    const qmatmul_args_t *a = static_cast<const qmatmul_args_t *>(opaque);
    if (a->n <= 0 || a->nbr <= 0) return KR_STATUS_SUCCESS;
    // Sixteen outputs per block row, so 10 block rows give 160 outputs per input row.
    const int64_t columns = qmatmul_block_columns(a->nbc), outputs = 16 * (int64_t)a->nbr;
    if (a->x_offset < 0 || a->y_offset < 0 || a->x_offset % 4 != 0 || a->y_offset % 4 != 0) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    metal_device_t *d = dev(backend);
    // Every byte the kernels read or write must lie in its buffer, counted as
    // the host implementation counts it (-1 past what a buffer holds, so
    // every extent below fits the kernels' 32-bit counts); anything else is
    // left to the host implementation, which refuses it.
    const int64_t cols = 8 * columns, n = a->n;
    const int64_t bytes[5] = {op_range_bytes({n, outputs, 4}), op_range_bytes({n, cols, 4}), op_range_bytes({cols, 4}),
                              op_range_bytes({a->nbr, columns, 4}), qmatmul_block_bytes(a->nbr, a->nbc)};
    const int64_t offsets[5] = {a->y_offset, a->x_offset, 0, 0, 0};
    buffer_t *const buffers[5] = {a->y, a->x, a->indices, a->metas, a->blocks};
    for (int i = 0; i < 5; i++) {
        // A null buffer, an extent the helper marks negative, or a range past the buffer's
        // recorded size all decline.
        if (buffers[i] == nullptr || bytes[i] < 0 || offsets[i] + bytes[i] > metal_buffer_size(d, buffers[i])) {
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    metal_qmatmul_state_t *s = static_cast<metal_qmatmul_state_t *>(state);
    if (columns == 0) {
        // No inputs: every output is an empty sum.
        metal_pipeline_t *zero = s->pipelines[METAL_QMATMUL_ZERO];
        metal_compute_begin(d, zero);
        metal_set_buffer(d, a->y, a->y_offset, 0);
        set_int(d, (int32_t)(outputs * n), 1);
        // One zeroing thread per 16 floats. For 32 outputs and n = 2 that is 64 floats and 4
        // threads.
        return metal_dispatch_threads(d, zero, (int32_t)((outputs * n + 15) / 16), 1, 1);
    }
    const bool one_row = n == 1;
    // Scratch buffers hold the gathered inputs (4 * cols * n bytes) and, for several rows, the n x
    // outputs accumulator. Both are freed once everything is encoded.
    buffer_t *gathered = metal_buffer_alloc(d, (int32_t)(4 * cols * n), BUFFER_FLAG_WORK);
    buffer_t *acc = one_row ? nullptr : metal_buffer_alloc(d, (int32_t)(4 * outputs * n), BUFFER_FLAG_WORK);
    // Whichever allocation succeeded is freed before the call reports out of memory.
    if (gathered == nullptr || (!one_row && acc == nullptr)) {
        if (gathered != nullptr) metal_buffer_free(d, gathered);
        if (acc != nullptr) metal_buffer_free(d, acc);
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }

    metal_pipeline_t *p = s->pipelines[one_row ? METAL_QMATMUL_GATHER : METAL_QMATMUL_GATHER_COLUMNS];
    metal_compute_begin(d, p);
    metal_set_buffer(d, a->x, a->x_offset, 0);
    metal_set_buffer(d, a->indices, 0, 1);
    if (one_row) {
        set_int(d, (int32_t)cols, 2);
        metal_set_buffer(d, gathered, 0, 3);
    } else {
        set_int(d, a->n, 2);
        set_int(d, (int32_t)cols, 3);
        metal_set_buffer(d, gathered, 0, 4);
    }
    // One thread per gathered input column per input row; the two gather kernels differ in the
    // layout they write.
    kr_status_t status = metal_dispatch_threads(d, p, (int32_t)cols, a->n, 1);

    if (status == KR_STATUS_SUCCESS) {
        p = s->pipelines[METAL_QMATMUL_ZERO];
        metal_compute_begin(d, p);
        // With one row the product kernels add straight into y, so y is cleared; with several rows
        // the accumulator is cleared instead.
        metal_set_buffer(d, one_row ? a->y : acc, one_row ? a->y_offset : 0, 0);
        set_int(d, (int32_t)(outputs * n), 1);
        status = metal_dispatch_threads(d, p, (int32_t)((outputs * n + 15) / 16), 1, 1);
    }
    for (int b = 1; b <= QMATMUL_MAX_BITS && status == KR_STATUS_SUCCESS; b++) {
        const int32_t count = a->nbc[b - 1];
        // Widths with no block columns encode nothing.
        if (count <= 0) continue;
        const qmatmul_region_t region = qmatmul_region(a->nbr, a->nbc, b);
        p = s->pipelines[one_row ? b - 1 : METAL_QMATMUL_TILE + b - 1];
        metal_compute_begin(d, p);
        // Width b's slice of the gathered inputs starts 32 * n bytes in for each earlier block
        // column, which is 8 floats per row for each.
        metal_set_buffer(d, gathered, (int32_t)(32 * n * region.column), 0);
        // metas hold 4 bytes per entry; region gives each width's first meta entry and the byte
        // offset of its blocks.
        metal_set_buffer(d, a->metas, (int32_t)(4 * region.meta_index), 1);
        metal_set_buffer(d, a->blocks, (int32_t)region.block_byte, 2);
        set_int(d, count, 3);
        set_int(d, a->nbr, 4);
        if (one_row) {
            metal_set_buffer(d, a->y, a->y_offset, 5);
            // Each thread covers 4 block columns, so 10 columns give a y extent of 3.
            status = metal_dispatch_threads(d, p, (int32_t)outputs, (count + 3) / 4, 1);
        } else {
            set_int(d, a->n, 5);
            metal_set_buffer(d, acc, 0, 6);
            // 256 threads cover a tile of 16 block rows; a pipeline that
            // allows fewer takes the tile's outputs in turns.
            const int32_t limit = metal_max_threads_per_threadgroup(d, p);
            // Tiles cover 16 block rows by 32 input rows. For example, 40 block rows and 70 inputs
            // give 3 x 3 threadgroups.
            status = metal_dispatch_threadgroups(d, p, limit < 256 ? limit : 256, 1, 1, (a->nbr + 15) / 16,
                                                 (a->n + 31) / 32, 1);
        }
    }
    if (status == KR_STATUS_SUCCESS && !one_row) {
        p = s->pipelines[METAL_QMATMUL_UNTILE];
        metal_compute_begin(d, p);
        metal_set_buffer(d, acc, 0, 0);
        set_int(d, a->n, 1);
        set_int(d, (int32_t)outputs, 2);
        metal_set_buffer(d, a->y, a->y_offset, 3);
        // Copies the accumulator into y, at y_offset, one thread per output per input row.
        status = metal_dispatch_threads(d, p, (int32_t)outputs, a->n, 1);
    }
    // The command buffers keep the scratch buffers alive until they finish.
    metal_buffer_free(d, gathered);
    if (acc != nullptr) metal_buffer_free(d, acc);
    return status;
}

// Converts the 3-, 5-, 6- and 7-bit regions of a matrix in place into the
// layout the product kernels read, one thread per block; the other widths
// keep the stored layout and dispatch nothing. Run once per matrix.
kr_status_t metal_repack_weights(void *backend, void *state, const void *opaque) {
    const repack_args_t *a = static_cast<const repack_args_t *>(opaque);
    if (a->nbr <= 0) return KR_STATUS_SUCCESS;
    metal_device_t *d = dev(backend);
    const metal_repack_state_t *s = static_cast<const metal_repack_state_t *>(state);
    // A piece of a matrix is a CPU loader's record; this backend repacks
    // whole matrices only. A piece outside the matrix, or blocks past the
    // end of their buffer, go to the host implementation, which refuses
    // them. A piece inside the matrix fails here: the host implementation
    // would accept it and leave blocks stored that the product reads as
    // repacked.
    const int64_t block_bytes = qmatmul_block_bytes(a->nbr, a->nbc);
    if (repack_piece_outside(a) != nullptr || a->blocks == nullptr || block_bytes < 0 ||
        block_bytes > metal_buffer_size(d, a->blocks)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (a->width != 0) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "width");
        return KR_STATUS_RUNTIME_ERROR;
    }
    // Only widths 3, 5, 6 and 7 have a pipeline; the null slots are skipped.
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        metal_pipeline_t *p = s->pipelines[b - 1];
        if (p == nullptr || a->nbc[b - 1] <= 0) continue;
        metal_compute_begin(d, p);
        metal_set_buffer(d, a->blocks, 0, 0);
        set_int(d, (int32_t)qmatmul_region(a->nbr, a->nbc, b).block_byte, 1);
        set_int(d, a->nbc[b - 1], 2);
        set_int(d, a->nbr, 3);
        // One thread per block, nbr by the width's column count, each using the width's byte
        // offset into the blocks.
        const kr_status_t status = metal_dispatch_threads(d, p, a->nbr, a->nbc[b - 1], 1);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    return KR_STATUS_SUCCESS;
}

// ---- Images ----
namespace {

kr_status_t resize(void *backend, void *state, const void *opaque) {
    const resize_args_t *a = static_cast<const resize_args_t *>(opaque);
    if (any_negative({a->output_height, a->output_width, a->input_height, a->input_width, a->channels})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // An empty output has nothing to write and returns success; an empty input with a non-empty
    // output declines, because there is nothing to sample.
    if (any_zero({a->output_height, a->output_width, a->channels})) return KR_STATUS_SUCCESS;
    if (a->input_height == 0 || a->input_width == 0) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    const int32_t ints[] = {a->output_height, a->output_width, a->input_height, a->input_width, a->channels};
    for (int32_t i = 0; i < 5; i++) set_int(d, ints[i], i);
    metal_set_buffer(d, a->output, 0, 5);
    metal_set_buffer(d, a->input, 0, 6);
    // One thread per output pixel; channels go to the kernel as an argument. Bicubic and bilinear
    // share this code and differ only in their kernel.
    return metal_dispatch_threads(d, p, a->output_width, a->output_height, 1);
}

kr_status_t topk(void *backend, void *state, const void *opaque) {
    const topk_args_t *a = static_cast<const topk_args_t *>(opaque);
    if (a->n <= 0) return KR_STATUS_SUCCESS;
    if (a->k < 1 || a->k > a->num_experts) return KR_STATUS_INVALID_ARGUMENT;
    // Sort space of 8 bytes per expert per row. For example, 4 rows and 64 experts give 2048
    // bytes.
    const int64_t space_bytes = (int64_t)a->n * a->num_experts * 8;
    if (!fits(space_bytes)) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    buffer_t *space = metal_buffer_alloc(d, (int32_t)space_bytes, BUFFER_FLAG_WORK);
    if (space == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->n, 0);
    set_int(d, a->k, 1);
    set_int(d, a->num_experts, 2);
    metal_set_buffer(d, a->y, 0, 3);
    metal_set_buffer(d, space, 0, 4);
    metal_set_buffer(d, a->indices, 0, 5);
    metal_set_buffer(d, a->weights, 0, 6);
    // One thread per row; topk and topk_softmax differ only in their kernel.
    const kr_status_t status = metal_dispatch_threads(d, p, a->n, 1, 1);
    // The command buffer keeps the sort space alive until it has run.
    metal_buffer_free(d, space);
    return status;
}

}  // namespace

kr_status_t metal_resize_bicubic(void *b, void *s, const void *a) { return resize(b, s, a); }
kr_status_t metal_resize_bilinear(void *b, void *s, const void *a) { return resize(b, s, a); }
kr_status_t metal_topk_softmax(void *b, void *s, const void *a) { return topk(b, s, a); }
kr_status_t metal_topk(void *b, void *s, const void *a) { return topk(b, s, a); }

kr_status_t metal_resize_linear(void *backend, void *state, const void *opaque) {
    const resize_linear_args_t *a = static_cast<const resize_linear_args_t *>(opaque);
    if (any_negative({a->output_rows, a->input_rows, a->row_length})) return KR_STATUS_INVALID_ARGUMENT;
    // An empty output returns success; an empty input with rows to fill declines.
    if (any_zero({a->output_rows, a->row_length})) return KR_STATUS_SUCCESS;
    if (a->input_rows == 0) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->output_rows, 0);
    set_int(d, a->input_rows, 1);
    set_int(d, a->row_length, 2);
    metal_set_buffer(d, a->output, 0, 3);
    metal_set_buffer(d, a->input, 0, 4);
    // One thread per element of each output row.
    return metal_dispatch_threads(d, p, a->row_length, a->output_rows, 1);
}

kr_status_t metal_conv2d(void *backend, void *state, const void *opaque) {
    const conv2d_args_t *a = static_cast<const conv2d_args_t *>(opaque);
    conv2d_shape_t shape;
    const char *field = nullptr;
    // The shape helper's checks are reused; any shape it refuses declines, so the host
    // implementation reports the field.
    if (conv2d_shape(a, &shape, &field) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    const int64_t pixels = shape.out_height * shape.out_width;
    if (pixels == 0 || a->out_channels == 0 || a->batch == 0) return KR_STATUS_SUCCESS;
    if (!fits(pixels)) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    const int32_t ints[] = {a->stride, a->pad, a->batch, a->out_channels, a->in_channels,
                            a->height, a->width, a->kernel_height, a->kernel_width};
    for (int32_t i = 0; i < 9; i++) set_int(d, ints[i], i);
    metal_set_buffer(d, a->output, 0, 9);
    metal_set_buffer(d, a->input, 0, 10);
    metal_set_buffer(d, a->weights, 0, 11);
    // The x extent is the output pixels (height times width), y is the output channels and z the
    // batch.
    return metal_dispatch_threads(d, p, (int32_t)pixels, a->out_channels, a->batch);
}

// ---- Attention building blocks ----
namespace {

// The shape checks of the host implementation; anything it would refuse is
// declined, so the host reports it.
bool attention_shape_ok(int32_t b, int32_t n, int32_t k, int32_t h, int32_t g, int32_t d) {
    // For example, 32 heads over 8 KV heads pass, while 32 over 6 decline.
    return b >= 0 && n >= 0 && k >= 0 && h >= 1 && g >= 1 && d >= 1 && h % g == 0;
}

template <class Args>
kr_status_t scores_or_values(void *backend, void *state, const Args *a, bool scores, bool codes, int32_t capacity,
                             buffer_t *output, buffer_t *input, buffer_t *data, buffer_t *params,
                             int32_t output_offset, int32_t input_offset, int32_t data_offset) {
    // Quantised keys or values need a capacity of at least num_keys.
    if (!attention_shape_ok(a->batch_size, a->n, a->num_keys, a->num_heads, a->num_kv_heads, a->head_dimension) ||
        (codes && capacity < a->num_keys)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    METAL_WORD_OFFSETS(output_offset, input_offset, data_offset);
    // Scores have one thread per batch, head, query and key: 1 x 8 x 4 x 100 gives 3200. Values
    // have one thread per output element.
    const int64_t total = scores ? (int64_t)a->batch_size * a->num_heads * a->n * a->num_keys
                                 : (int64_t)a->batch_size * a->n * a->num_heads * a->head_dimension;
    if (total == 0) return KR_STATUS_SUCCESS;
    if (!fits(total)) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    // Argument indices run in sequence, and the optional ones shift the rest. For float scores:
    // batch 0, n 1, keys 2, heads 3, KV heads 4, group 5, dimension 6, scale 7, output 8, query 9,
    // keys 10. With codes, capacity takes 3, the others move up by one, and params ends at 12.
    int32_t index = 0;
    set_int(d, a->batch_size, index++);
    set_int(d, a->n, index++);
    set_int(d, a->num_keys, index++);
    if (codes) set_int(d, capacity, index++);
    set_int(d, a->num_heads, index++);
    set_int(d, a->num_kv_heads, index++);
    // Query heads per KV head, for example 32 / 8 = 4.
    set_int(d, a->num_heads / a->num_kv_heads, index++);
    set_int(d, a->head_dimension, index++);
    if (scores) {
        set_float(d, 1.0f / sqrtf((float)a->head_dimension), index++);
        metal_set_buffer(d, output, output_offset, index++);
        metal_set_buffer(d, input, input_offset, index++);
    } else {
        metal_set_buffer(d, input, input_offset, index++);
        metal_set_buffer(d, output, output_offset, index++);
    }
    metal_set_buffer(d, data, data_offset, index++);
    if (codes) metal_set_buffer(d, params, 0, index++);
    // The x extent is 1, so all threads lie along y.
    return metal_dispatch_threads(d, p, 1, (int32_t)total, 1);
}

}  // namespace

kr_status_t metal_attention_scores(void *backend, void *state, const void *opaque) {
    const attention_scores_args_t *a = static_cast<const attention_scores_args_t *>(opaque);
    return scores_or_values(backend, state, a, true, false, 0, a->output, a->query, a->keys, nullptr, a->output_offset,
                            a->query_offset, a->keys_offset);
}

kr_status_t metal_attention_scores_u8(void *backend, void *state, const void *opaque) {
    const attention_scores_u8_args_t *a = static_cast<const attention_scores_u8_args_t *>(opaque);
    // The quantised variants carry no byte offsets; every buffer binds at 0.
    return scores_or_values(backend, state, a, true, true, a->capacity, a->output, a->query, a->key_codes,
                            a->key_params, 0, 0, 0);
}

kr_status_t metal_attention_values(void *backend, void *state, const void *opaque) {
    const attention_values_args_t *a = static_cast<const attention_values_args_t *>(opaque);
    return scores_or_values(backend, state, a, false, false, 0, a->output, a->probs, a->values, nullptr,
                            a->output_offset, a->probs_offset, a->values_offset);
}

kr_status_t metal_attention_values_u8(void *backend, void *state, const void *opaque) {
    const attention_values_u8_args_t *a = static_cast<const attention_values_u8_args_t *>(opaque);
    return scores_or_values(backend, state, a, false, true, a->capacity, a->output, a->probs, a->value_codes,
                            a->value_params, 0, 0, 0);
}

// Declines when the 32 output rows of a block do not fit the device's
// threadgroup memory (head dimensions above 256 on 32 KB devices).
kr_status_t metal_attention_fused(void *backend, void *state, const void *opaque) {
    const attention_args_t *a = static_cast<const attention_args_t *>(opaque);
    if (!attention_shape_ok(a->batch_size, a->n, a->num_keys, a->num_heads, a->num_kv_heads, a->head_dimension)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (a->batch_size == 0 || a->n == 0) return KR_STATUS_SUCCESS;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    // Thirty-two output rows of head_dimension floats: 256 x 128 = 32768 bytes, which is the whole
    // of a 32 KB limit.
    const int64_t memory = (int64_t)a->head_dimension * 128;
    const int32_t w = metal_thread_execution_width(d, p), t = metal_max_threads_per_threadgroup(d, p);
    // Up to 8 SIMD groups: width 32 with a limit of 1024 gives 8, and a limit of 128 gives 4.
    const int32_t simd_groups = t / w < 8 ? t / w : 8;
    const int64_t groups = (int64_t)a->num_heads * a->batch_size;
    if (memory > (int64_t)d->threadgroup_memory_limit || simd_groups < 1 || !fits(groups)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    metal_compute_begin(d, p);
    const int32_t ints[] = {a->batch_size, a->n, a->num_keys, a->num_heads, a->num_kv_heads, a->head_dimension,
                            simd_groups};
    for (int32_t i = 0; i < 7; i++) set_int(d, ints[i], i);
    metal_set_buffer(d, a->output, 0, 7);
    metal_set_buffer(d, a->query, 0, 8);
    metal_set_buffer(d, a->keys, 0, 9);
    metal_set_buffer(d, a->values, 0, 10);
    metal_set_threadgroup_memory(d, (int32_t)memory, 0);
    // Each threadgroup covers 32 query rows of one head and batch pair: 1 x ceil(n / 32) x (heads
    // x batch).
    return metal_dispatch_threadgroups(d, p, w * simd_groups, 1, 1, 1, (a->n + 31) / 32, (int32_t)groups);
}

kr_status_t metal_attention_mask(void *backend, void *state, const void *opaque) {
    const attention_mask_args_t *a = static_cast<const attention_mask_args_t *>(opaque);
    METAL_EXTENTS(a->outer_count, a->rows, a->row_length);
    METAL_WORD_OFFSETS(a->ranges_offset, a->scores_offset);
    // Outer blocks and their rows fold into one grid dimension, which must fit in 32 bits.
    const int64_t rows = (int64_t)a->outer_count * a->rows;
    if (!fits(rows)) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->rows, 0);
    set_int(d, a->row_length, 1);
    metal_set_buffer(d, a->scores, a->scores_offset, 2);
    metal_set_buffer(d, a->ranges, a->ranges_offset, 3);
    return metal_dispatch_threads(d, p, a->row_length, (int32_t)rows, 1);
}

kr_status_t metal_rel_pos_gather(void *backend, void *state, const void *opaque) {
    const rel_pos_gather_args_t *a = static_cast<const rel_pos_gather_args_t *>(opaque);
    // Any non-positive extent returns success, and the buffers bind at offset 0.
    if (a->q_size <= 0 || a->k_size <= 0 || a->row_length <= 0) return KR_STATUS_SUCCESS;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    const int32_t ints[] = {a->q_size, a->k_size, a->row_length, a->table_rows};
    for (int32_t i = 0; i < 4; i++) set_int(d, ints[i], i);
    metal_set_buffer(d, a->output, 0, 4);
    metal_set_buffer(d, a->table, 0, 5);
    // Grid of row_length by k_size by q_size; table_rows reaches the kernel only as an argument.
    return metal_dispatch_threads(d, p, a->row_length, a->k_size, a->q_size);
}

kr_status_t metal_add_rel_pos_bias(void *backend, void *state, const void *opaque) {
    const rel_pos_bias_args_t *a = static_cast<const rel_pos_bias_args_t *>(opaque);
    METAL_EXTENTS(a->rows, a->key_height, a->key_width);
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    set_int(d, a->rows, 0);
    set_int(d, a->key_height, 1);
    set_int(d, a->key_width, 2);
    metal_set_buffer(d, a->scores, 0, 3);
    metal_set_buffer(d, a->rel_h, 0, 4);
    metal_set_buffer(d, a->rel_w, 0, 5);
    // Adds the row and column biases to the scores in place, with one thread per key position per
    // row.
    return metal_dispatch_threads(d, p, a->key_width, a->key_height, a->rows);
}

kr_status_t metal_rope_2d(void *backend, void *state, const void *opaque) {
    const rope_2d_args_t *a = static_cast<const rope_2d_args_t *>(opaque);
    if (a->rows <= 0 || a->num_heads <= 0 || a->head_dimension <= 0) return KR_STATUS_SUCCESS;
    // Extents are checked for emptiness before the shape helper, so empty calls return success
    // without reaching it.
    if (rope_2d_check(a, true) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_pipeline_t *p = pipeline_of(state);
    metal_compute_begin(d, p);
    const int32_t ints[] = {a->rows, a->num_heads, a->head_dimension};
    for (int32_t i = 0; i < 3; i++) set_int(d, ints[i], i);
    set_float(d, a->theta, 3);
    set_int(d, a->merge_size, 4);
    set_int(d, a->merge_rows, 5);
    set_int(d, a->merge_cols, 6);
    metal_set_buffer(d, a->output, 0, 7);
    metal_set_buffer(d, a->input, 0, 8);
    // The x extent is head_dimension / 2 + 1, so a head dimension of 64 gives 33.
    return metal_dispatch_threads(d, p, a->head_dimension / 2 + 1, a->num_heads, a->rows);
}

// ---- Blit ops ----
kr_status_t metal_copy(void *backend, void *, const void *opaque) {
    const unary_args_t *a = static_cast<const unary_args_t *>(opaque);
    // n is a byte count. Signs are checked before the zero test, so a negative offset declines
    // even when n is 0.
    if (a->n < 0 || a->input_offset < 0 || a->output_offset < 0) return KR_STATUS_INVALID_ARGUMENT;
    if (a->n == 0) return KR_STATUS_SUCCESS;
    // Blit copies take offsets and sizes in multiples of 4 bytes.
    if (a->n % 4 != 0 || a->input_offset % 4 != 0 || a->output_offset % 4 != 0) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_blit_begin(d);
    msg<void>(metal_blit_encoder(d), sel("copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:"),
              metal_buffer_handle(a->input), (NSUInteger)a->input_offset, metal_buffer_handle(a->output),
              (NSUInteger)a->output_offset, (NSUInteger)a->n);
    // Ending the blit encoder counts it towards the next commit, like a compute dispatch.
    return metal_blit_end(d);
}

kr_status_t metal_zero(void *backend, void *, const void *opaque) {
    const fill_args_t *a = static_cast<const fill_args_t *>(opaque);
    if (a->n < 0 || a->y_offset < 0) return KR_STATUS_INVALID_ARGUMENT;
    if (a->n == 0) return KR_STATUS_SUCCESS;
    // Zero-fills n bytes from y_offset; both must be multiples of 4, so n = 10 declines.
    if (a->n % 4 != 0 || a->y_offset % 4 != 0) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_blit_begin(d);
    const NSRange range = {(NSUInteger)a->y_offset, (NSUInteger)a->n};
    msg<void>(metal_blit_encoder(d), sel("fillBuffer:range:value:"), metal_buffer_handle(a->y), range, (uint8_t)0);
    return metal_blit_end(d);
}

namespace {

void blit_copy(metal_device_t *d, buffer_t *from, int64_t from_offset, buffer_t *to, int64_t to_offset, int64_t size) {
    // Skipping empty copies lets callers pass sizes of 0, for example rows that need no padding.
    if (size == 0) return;
    msg<void>(metal_blit_encoder(d), sel("copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:"),
              metal_buffer_handle(from), (NSUInteger)from_offset, metal_buffer_handle(to), (NSUInteger)to_offset,
              (NSUInteger)size);
}
void blit_zero(metal_device_t *d, buffer_t *to, int64_t offset, int64_t size) {
    if (size == 0) return;  // a fill must not be empty
    const NSRange range = {(NSUInteger)offset, (NSUInteger)size};
    msg<void>(metal_blit_encoder(d), sel("fillBuffer:range:value:"), metal_buffer_handle(to), range, (uint8_t)0);
}

}  // namespace

// Input rows copied into the larger output, the rest of each row and of each
// block zero-filled, all in one blit encoder. Cropping is left to the host
// implementation.
kr_status_t metal_pad_copy(void *backend, void *, const void *opaque) {
    const pad_copy_args_t *a = static_cast<const pad_copy_args_t *>(opaque);
    // Only growing is handled here; any input dimension larger than the output declines.
    if (any_negative({a->outer, a->output_rows, a->output_cols, a->input_rows, a->input_cols, a->inner}) ||
        a->input_rows > a->output_rows || a->input_cols > a->output_cols) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (any_zero({a->outer, a->output_rows, a->output_cols, a->inner})) return KR_STATUS_SUCCESS;
    // h is an input row and e an output row in bytes. For 3 input columns, 5 output columns and
    // inner 2: h = 24 and e = 40.
    const int64_t h = (int64_t)a->input_cols * a->inner * 4, e = (int64_t)a->output_cols * a->inner * 4;
    // The whole output must fit in 32-bit byte counts.
    if ((int64_t)a->outer * a->output_rows * e > INT32_MAX) return KR_STATUS_INVALID_ARGUMENT;
    metal_device_t *d = dev(backend);
    metal_blit_begin(d);
    for (int64_t i = 0; i < a->outer; i++) {
        for (int64_t j = 0; j < a->input_rows; j++) {
            const int64_t to = (i * a->output_rows + j) * e;
            // Each input row is copied to the start of its output row, then the e - h bytes after
            // it (16 in the example) are zero-filled.
            blit_copy(d, a->input, (i * a->input_rows + j) * h, a->output, to, h);
            blit_zero(d, a->output, to + h, e - h);
        }
        // The output rows past the input rows in each outer block are cleared in one fill.
        blit_zero(d, a->output, (i * a->output_rows + a->input_rows) * e, (int64_t)(a->output_rows - a->input_rows) * e);
    }
    return metal_blit_end(d);
}

// Crops [outer][input_rows][input_cols] to [outer][output_rows][output_cols]
// columns of `inner` floats: one copy per kept row.
kr_status_t metal_strided_copy(void *backend, void *, const void *opaque) {
    const strided_copy_args_t *a = static_cast<const strided_copy_args_t *>(opaque);
    if (any_negative({a->outer, a->output_rows, a->output_cols, a->input_rows, a->input_cols, a->inner})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (any_zero({a->outer, a->output_rows, a->output_cols, a->inner})) return KR_STATUS_SUCCESS;
    // Rows and columns past an input block read on into the next one, as the
    // host implementation does; every copy must lie inside both buffers.
    const int64_t row_in = (int64_t)a->input_cols * a->inner * 4, row_out = (int64_t)a->output_cols * a->inner * 4;
    // For 2 outer blocks, 5 input rows, 3 output rows, a 40-byte input row and a 24-byte output
    // row: (1 x 5 + 2) x 40 + 24 = 304 bytes read and 2 x 3 x 24 = 144 bytes written.
    const int64_t last_read = ((int64_t)(a->outer - 1) * a->input_rows + a->output_rows - 1) * row_in + row_out;
    const int64_t last_write = (int64_t)a->outer * a->output_rows * row_out;
    metal_device_t *d = dev(backend);
    if (last_read > metal_buffer_size(d, a->input) || last_write > metal_buffer_size(d, a->output)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    metal_blit_begin(d);
    for (int64_t i = 0; i < a->outer; i++) {
        for (int64_t r = 0; r < a->output_rows; r++) {
            // Row r of block i is read from input row i * input_rows + r and written densely into
            // the output.
            blit_copy(d, a->input, (i * a->input_rows + r) * row_in, a->output, (i * a->output_rows + r) * row_out,
                      row_out);
        }
    }
    return metal_blit_end(d);
}

// ---- State hooks ----
#define METAL_HOOKS(stem, ...)                                                         \
    kr_status_t metal_##stem##_state_create(void *backend, void **state) {             \
        static const char *const names[] = {__VA_ARGS__, nullptr};                     \
        return create_state(backend, names, state);                                    \
    }                                                                                  \
    void metal_##stem##_state_destroy(void *backend, void *state) { destroy_state(backend, state); }

// Each line defines an op's state create and destroy pair. The kernel names become static arrays
// with a null terminator, and their order fixes the pipeline indices.
METAL_HOOKS(add, "add_kernel")
METAL_HOOKS(mul, "mul_kernel")
METAL_HOOKS(add_row, "add_row_kernel")
METAL_HOOKS(add_row_scalar, "add_row_scalar_kernel")
METAL_HOOKS(mul_add_row, "mul_add_row_kernel")
METAL_HOOKS(add_scalar, "add_scalar_kernel")
METAL_HOOKS(mean_rows, "mean_rows_kernel")
METAL_HOOKS(swap_axes, "swap_axes_kernel")
METAL_HOOKS(gelu_tanh, "gelu_tanh_kernel")
METAL_HOOKS(gelu_erf, "gelu_erf_kernel")
METAL_HOOKS(silu, "silu_kernel")
METAL_HOOKS(matmul, "matmul_kernel")
METAL_HOOKS(softmax, "softmax_kernel")
METAL_HOOKS(rms_norm, "rms_norm_kernel")
METAL_HOOKS(layer_norm, "layer_norm_kernel")
METAL_HOOKS(kv_append_u8, "kv_append_u8_kernel")
METAL_HOOKS(kv_append_u16, "kv_append_u16_kernel")
METAL_HOOKS(attention_kv_u8, "attention_kv_u8_scores_kernel", "attention_kv_softmax_kernel",
            "attention_kv_u8_values_kernel")
METAL_HOOKS(attention_kv_u16, "attention_kv_u16_scores_kernel", "attention_kv_softmax_kernel",
            "attention_kv_u16_values_kernel")
METAL_HOOKS(rope_apply, "rope_apply_halves_kernel", "rope_apply_interleaved_kernel")
METAL_HOOKS(layer_norm_strided, "layer_norm_strided_kernel")
METAL_HOOKS(resize_bicubic, "resize_bicubic_kernel")
METAL_HOOKS(resize_bilinear, "resize_bilinear_kernel")
METAL_HOOKS(resize_linear, "resize_linear_kernel")
METAL_HOOKS(conv2d, "conv2d_kernel")
METAL_HOOKS(topk_softmax, "topk_softmax_kernel")
METAL_HOOKS(topk, "topk_kernel")
kr_status_t metal_qmatmul_state_create(void *backend, void **state) {
    // The order must match the indices metal_qmatmul uses: the matrix-vector kernel for width b at
    // b - 1, the tile kernels from METAL_QMATMUL_TILE, then gather, gather columns, untile and
    // zero.
    static const char *const names[METAL_QMATMUL_PIPELINES] = {
        "qmatmul_matvec_b1_kernel", "qmatmul_matvec_b2_kernel", "qmatmul_matvec_b3_kernel",
        "qmatmul_matvec_b4_kernel", "qmatmul_matvec_b5_kernel", "qmatmul_matvec_b6_kernel",
        "qmatmul_matvec_b7_kernel", "qmatmul_matvec_b8_kernel", "qmatmul_tile_b1_kernel",
        "qmatmul_tile_b2_kernel",   "qmatmul_tile_b3_kernel",   "qmatmul_tile_b4_kernel",
        "qmatmul_tile_b5_kernel",   "qmatmul_tile_b6_kernel",   "qmatmul_tile_b7_kernel",
        "qmatmul_tile_b8_kernel",   "qmatmul_gather_input_kernel", "qmatmul_gather_input_columns_kernel",
        "qmatmul_untile_output_kernel", "qmatmul_zero_output_kernel"};
    return create_pipelines(backend, names, METAL_QMATMUL_PIPELINES, sizeof(metal_qmatmul_state_t), state);
}
void metal_qmatmul_state_destroy(void *backend, void *state) {
    destroy_pipelines(backend, state, METAL_QMATMUL_PIPELINES);
}
kr_status_t metal_repack_weights_state_create(void *backend, void **state) {
    // Entry b - 1 is the kernel for width b. The null entries leave those slots empty, and
    // metal_repack_weights skips them.
    static const char *const names[8] = {nullptr, nullptr, "repack_weights_b3_kernel", nullptr,
                                         "repack_weights_b5_kernel", "repack_weights_b6_kernel",
                                         "repack_weights_b7_kernel", nullptr};
    return create_pipelines(backend, names, 8, sizeof(metal_repack_state_t), state);
}
// Walks all eight slots; the empty ones hold null and are skipped.
void metal_repack_weights_state_destroy(void *backend, void *state) { destroy_pipelines(backend, state, 8); }
METAL_HOOKS(quantize_rows_u8, "quantize_rows_u8_kernel")
METAL_HOOKS(rope_table_sections, "rope_table_sections_kernel")
METAL_HOOKS(rope_table_scaled, "rope_table_scaled_kernel")
METAL_HOOKS(batch_matmul, "batch_matmul_kernel")
METAL_HOOKS(attention_scores, "attention_scores_kernel")
METAL_HOOKS(attention_scores_u8, "attention_scores_u8_kernel")
METAL_HOOKS(attention_values, "attention_values_kernel")
METAL_HOOKS(attention_values_u8, "attention_values_u8_kernel")
METAL_HOOKS(attention_mask, "attention_mask_kernel")
METAL_HOOKS(attention_fused, "attention_fused_kernel")
METAL_HOOKS(rope_2d, "rope_2d_kernel")
METAL_HOOKS(rel_pos_gather, "rel_pos_gather_kernel")
METAL_HOOKS(add_rel_pos_bias, "add_rel_pos_bias_kernel")

// ---- Installation ----
namespace {

// Creates the device for the requested index and hands it out as the opaque backend handle. The
// output is written only on success.
kr_status_t create_hook(int32_t index, void **out) {
    metal_device_t *device = nullptr;
    const kr_status_t status = metal_device_create(index, &device);
    if (status == KR_STATUS_SUCCESS) *out = device;
    return status;
}

}  // namespace

void metal_backend_install(void) {
    // The tables start zeroed, so any op not set below stays null for this backend.
    backend_op_fn ops[OP_COUNT] = {};
    op_state_create_fn creates[OP_COUNT] = {};
    op_state_destroy_fn destroys[OP_COUNT] = {};
#define METAL_OP(NAME, stem)                            \
    ops[OP_##NAME] = metal_##stem;                      \
    creates[OP_##NAME] = metal_##stem##_state_create;   \
    destroys[OP_##NAME] = metal_##stem##_state_destroy;
    // The X-macro list sets the op, state create and state destroy slots for every op defined
    // through METAL_HOOKS.
    METAL_PIPELINE_OPS(METAL_OP)
#undef METAL_OP
    ops[OP_COPY] = metal_copy;
    ops[OP_ZERO] = metal_zero;
    ops[OP_PAD_COPY] = metal_pad_copy;
    ops[OP_STRIDED_COPY] = metal_strided_copy;
    // Repacking uses its own width-indexed state, not the generic one.
    ops[OP_REPACK_WEIGHTS] = metal_repack_weights;
    creates[OP_REPACK_WEIGHTS] = metal_repack_weights_state_create;
    destroys[OP_REPACK_WEIGHTS] = metal_repack_weights_state_destroy;
    backend_install_op_slots(BACKEND_METAL, ops, creates, destroys);

    memory_ops.free_device_list[BACKEND_METAL] = metal_free_device_list;
    memory_ops.list_devices[BACKEND_METAL] = metal_list_devices;
    memory_ops.buffer_alloc[BACKEND_METAL] = metal_buffer_alloc;
    memory_ops.buffer_write[BACKEND_METAL] = metal_buffer_write;
    memory_ops.buffer_map[BACKEND_METAL] = metal_buffer_map;
    memory_ops.buffer_unmap[BACKEND_METAL] = metal_buffer_unmap;
    memory_ops.buffer_read[BACKEND_METAL] = metal_buffer_read;
    memory_ops.buffer_free[BACKEND_METAL] = metal_buffer_free;
    memory_ops.host_alloc[BACKEND_METAL] = metal_host_alloc;
    memory_ops.host_free[BACKEND_METAL] = metal_host_free;
    memory_ops.backend_destroy[BACKEND_METAL] = metal_device_destroy;
    memory_ops.buffer_size[BACKEND_METAL] = metal_buffer_size;
    // The generic GPU hooks create the device through create_hook and destroy it with the same
    // function the memory table uses.
    gpu_backend_hooks = {BACKEND_METAL, create_hook, metal_device_destroy};
}
