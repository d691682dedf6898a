// CPU implementations of the attention score ops (float and uint8 keys):
// the drivers, which split (batch, head) pairs over the pool and pick the
// member from isa_flags, and the baseline members.
#include <math.h>

#include "core/attention_shape.h"
#include "core/cpu/attention_kernels.h"
#include "core/cpu/parallel_run.h"
#include "core/op_impls.h"
#include "core/ops_attention.h"

// Each query row gets one score per key, the dot product summed in component order into a single
// float and then multiplied by scale. Output rows are num_keys floats apart. Query and key rows
// use the item's own strides.
void attention_scores_baseline(const attention_scores_item_t *item) {
    for (int64_t i = 0; i < item->n; i++) {
        const float *q = item->query + i * item->query_stride;
        float *out = item->output + i * item->num_keys;
        for (int64_t k = 0; k < item->num_keys; k++) {
            const float *key = item->keys + k * item->key_stride;
            float sum = 0.0f;
            for (int32_t m = 0; m < item->head_dimension; m++) sum = sum + key[m] * q[m];
            out[k] = sum * item->scale;
        }
    }
}

// Each key's params sit in pairs, slope at 2k and intercept at 2k + 1. The dot product with the
// uint8 code row is taken by attention_scores_u8_tail, and its result is then scaled.
void attention_scores_u8_baseline(const attention_scores_u8_item_t *item) {
    for (int64_t i = 0; i < item->n; i++) {
        const float *q = item->query + i * item->query_stride;
        float *out = item->output + i * item->num_keys;
        for (int64_t k = 0; k < item->num_keys; k++) {
            const uint8_t *code = item->codes + k * item->code_stride;
            const float slope = item->params[2 * k];
            const float intercept = item->params[2 * k + 1];
            out[k] = attention_scores_u8_tail(code, slope, intercept, q, 0, item->head_dimension, 0.0f) * item->scale;
        }
    }
}

namespace {

typedef void (*scores_member_fn)(const attention_scores_item_t *item);
typedef void (*scores_u8_member_fn)(const attention_scores_u8_item_t *item);

// Filled once per call by cpu_attention_scores and only read by the tasks. member has already been
// chosen for the device.
struct scores_context_t {
    attention_shape_t shape;
    const float *query;
    const float *keys;
    float *output;
    float scale;
    scores_member_fn member;
};

// Item t: batch t / H, head t mod H.
void scores_task(void *opaque, size_t t) {
    const scores_context_t *c = static_cast<const scores_context_t *>(opaque);
    const attention_shape_t *s = &c->shape;
    // With H = 8, item 19 gives batch 2 and head 3. The items B * H cover each (batch, head) pair
    // exactly once.
    const int64_t b = static_cast<int64_t>(t) / s->H;
    const int64_t h = static_cast<int64_t>(t) % s->H;
    // Query rows for successive positions are H * D floats apart, and key rows G * D apart. Heads
    // share a key head by integer division: with group 4, heads 0 to 3 read key head 0.
    const attention_scores_item_t item = {
        /* .query = */ c->query + attention_query_row(s, b, 0, h),
        /* .query_stride = */ s->H * s->D,
        /* .keys = */ c->keys + attention_key_row(s, b, 0, h / s->group),
        /* .key_stride = */ s->G * s->D,
        /* .output = */ c->output + attention_score_row(s, b, h, 0),
        /* .n = */ static_cast<int32_t>(s->N),
        /* .num_keys = */ static_cast<int32_t>(s->K),
        /* .head_dimension = */ static_cast<int32_t>(s->D),
        /* .scale = */ c->scale,
    };
    c->member(&item);
}

// capacity is the number of cache slots per batch. batch_slices and head_slices give the size of
// the task grid.
struct scores_u8_context_t {
    attention_shape_t shape;
    int64_t capacity;
    const float *query;
    const uint8_t *codes;
    const float *params;
    float *output;
    float scale;
    int64_t batch_slices;
    int64_t head_slices;
    scores_u8_member_fn member;
};

void scores_u8_task(void *opaque, size_t batch_slice, size_t head_slice) {
    const scores_u8_context_t *c = static_cast<const scores_u8_context_t *>(opaque);
    const attention_shape_t *s = &c->shape;
    int64_t b_begin, b_end, h_begin, h_end;
    // Each task covers a range of batches crossed with a range of heads, both taken from
    // threadpool_slice.
    threadpool_slice(s->B, c->batch_slices, static_cast<int64_t>(batch_slice), &b_begin, &b_end);
    threadpool_slice(s->H, c->head_slices, static_cast<int64_t>(head_slice), &h_begin, &h_end);
    for (int64_t b = b_begin; b < b_end; b++) {
        for (int64_t h = h_begin; h < h_end; h++) {
            const int64_t g = h / s->group;
            // The code cache is addressed as [batch][capacity][G][D], so key row k of key head g
            // is G * D bytes past row k - 1. params holds 2 * capacity floats per batch, one pair
            // per slot. Only the first K slots are read.
            const attention_scores_u8_item_t item = {
                /* .query = */ c->query + attention_query_row(s, b, 0, h),
                /* .query_stride = */ s->H * s->D,
                /* .codes = */ c->codes + (b * c->capacity * s->G + g) * s->D,
                /* .code_stride = */ s->G * s->D,
                /* .params = */ c->params + 2 * b * c->capacity,
                /* .output = */ c->output + attention_score_row(s, b, h, 0),
                /* .n = */ static_cast<int32_t>(s->N),
                /* .num_keys = */ static_cast<int32_t>(s->K),
                /* .head_dimension = */ static_cast<int32_t>(s->D),
                /* .scale = */ c->scale,
            };
            c->member(&item);
        }
    }
}

}  // namespace

// A shape that attention_shape_make rejects returns invalid argument before any buffer is touched.
// The scale is 1 / sqrt(D): D = 64 gives 0.125.
kr_status_t cpu_attention_scores(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const attention_scores_args_t *args = static_cast<const attention_scores_args_t *>(opaque);
    scores_context_t context;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &context.shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    context.query = reinterpret_cast<const float *>(cpu_buffer_bytes(args->query, args->query_offset));
    context.keys = reinterpret_cast<const float *>(cpu_buffer_bytes(args->keys, args->keys_offset));
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, args->output_offset));
    context.scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    context.member = attention_scores_baseline;
    if ((device->isa_flags & ISA_SSE4_1) != 0) context.member = attention_scores_sse41;
    // This test comes after the SSE4.1 one, so a device with both flags runs the AVX2 member.
    if ((device->isa_flags & ISA_AVX2) != 0) context.member = attention_scores_avx2;
    // Runs one task per (batch, head) pair.
    parallel_run_1d(device, scores_task, &context, static_cast<size_t>(context.shape.B * context.shape.H));
    return KR_STATUS_SUCCESS;
}

kr_status_t cpu_attention_scores_u8(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const attention_scores_u8_args_t *args = static_cast<const attention_scores_u8_args_t *>(opaque);
    scores_u8_context_t context;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &context.shape) ||
        args->capacity < args->num_keys) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    context.capacity = args->capacity;
    context.query = reinterpret_cast<const float *>(cpu_buffer_bytes(args->query, 0));
    context.codes = cpu_buffer_bytes(args->key_codes, 0);
    context.params = reinterpret_cast<const float *>(cpu_buffer_bytes(args->key_params, 0));
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0));
    context.scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    // Without a pool, threads is 1 and the grid is 1 by 1. With B = 1, H = 32 and 8 threads, the
    // grid is 1 by 8.
    const int64_t threads = device->threadpool != nullptr ? device->thread_count : 1;
    context.batch_slices = context.shape.B < threads ? context.shape.B : threads;
    context.head_slices = context.shape.H < threads ? context.shape.H : threads;
    context.member = attention_scores_u8_baseline;
    if ((device->isa_flags & ISA_SSE4_1) != 0) context.member = attention_scores_u8_sse41;
    if ((device->isa_flags & ISA_AVX2) != 0) context.member = attention_scores_u8_avx2;
    parallel_run_2d(device, scores_u8_task, &context, static_cast<size_t>(context.batch_slices),
                    static_cast<size_t>(context.head_slices));
    return KR_STATUS_SUCCESS;
}
