// CPU implementations of the attention score ops (float and uint8 keys):
// the drivers, which split (batch, head) pairs over the pool and pick the
// member from isa_flags, and the baseline members.
#include <math.h>

#include "core/ops/attention_shape.h"
#include "core/cpu/attention/attention_kernels.h"
#include "core/cpu/attention/attention_pairs.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"

// For each of the n query rows, each key's dot product is summed in component order from 0 and
// then multiplied by scale once. Query and key rows step by their own strides in floats, and the
// output rows are num_keys floats apart.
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

// Each key k has two floats in params, slope at 2k and intercept at 2k + 1.
// attention_scores_u8_tail gets the code row, those two values and the query over components 0 to
// head_dimension with a starting sum of 0.0f, and its result is then scaled.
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

// What every (batch, head) pair of one call shares.
struct scores_context_t {
    attention_shape_t shape;
    int64_t capacity;       // uint8 keys: positions per batch
    const float *query;
    const float *keys;      // float keys
    const uint8_t *codes;   // uint8 keys
    const float *params;
    float *output;
    float scale;
    // Only the member matching the call's key type is set; the driver's value-initialised context
    // leaves the other null.
    void (*member)(const attention_scores_item_t *item);
    void (*member_u8)(const attention_scores_u8_item_t *item);
};

void scores_pair(const void *opaque, int64_t b, int64_t h) {
    const scores_context_t *c = static_cast<const scores_context_t *>(opaque);
    const attention_shape_t *s = &c->shape;
    // Query head h reads key-value head h / group, so with group 4, query heads 4 to 7 share head
    // 1. Successive query positions are H * D floats apart and successive key positions G * D,
    // which puts the heads of one position next to each other.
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

void scores_u8_pair(const void *opaque, int64_t b, int64_t h) {
    const scores_context_t *c = static_cast<const scores_context_t *>(opaque);
    const attention_shape_t *s = &c->shape;
    // Each batch owns a block of capacity positions of G * D codes, so batch b starts at b *
    // capacity * G * D and head h / group sits D codes further per head. The params block of batch
    // b starts at 2 * b * capacity, so capacity, not K, fixes the layout, and only the first K
    // positions are read.
    const attention_scores_u8_item_t item = {
        /* .query = */ c->query + attention_query_row(s, b, 0, h),
        /* .query_stride = */ s->H * s->D,
        /* .codes = */ c->codes + (b * c->capacity * s->G + h / s->group) * s->D,
        /* .code_stride = */ s->G * s->D,
        /* .params = */ c->params + 2 * b * c->capacity,
        /* .output = */ c->output + attention_score_row(s, b, h, 0),
        /* .n = */ static_cast<int32_t>(s->N),
        /* .num_keys = */ static_cast<int32_t>(s->K),
        /* .head_dimension = */ static_cast<int32_t>(s->D),
        /* .scale = */ c->scale,
    };
    c->member_u8(&item);
}

}  // namespace

kr_status_t cpu_attention_scores(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const attention_scores_args_t *args = static_cast<const attention_scores_args_t *>(opaque);
    scores_context_t context = {};
    // A shape attention_shape_make rejects returns an error before any buffer is read or written.
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &context.shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Ranges past a buffer are declined: the host implementation reports them.
    const attention_block_bytes_t bytes = attention_block_bytes(&context.shape, true, 0);
    if (!cpu_range_inside(args->output, args->output_offset, bytes.output) ||
        !cpu_range_inside(args->query, args->query_offset, bytes.input) ||
        !cpu_range_inside(args->keys, args->keys_offset, bytes.keys)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    context.query = reinterpret_cast<const float *>(cpu_buffer_bytes(args->query, args->query_offset));
    context.keys = reinterpret_cast<const float *>(cpu_buffer_bytes(args->keys, args->keys_offset));
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, args->output_offset));
    // The scale is 1 / sqrt(D); for D 64 it is 0.125.
    context.scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    context.member = attention_scores_baseline;
    // Later checks overwrite earlier picks, so the highest level the device reports wins: AVX2,
    // then SSE4.1, then the baseline.
    if ((device->isa_flags & ISA_SSE4_1) != 0) context.member = attention_scores_sse41;
    if ((device->isa_flags & ISA_AVX2) != 0) context.member = attention_scores_avx2;
    attention_run_pairs_by_item(device, context.shape.B, context.shape.H, scores_pair, &context);
    return KR_STATUS_SUCCESS;
}

kr_status_t cpu_attention_scores_u8(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const attention_scores_u8_args_t *args = static_cast<const attention_scores_u8_args_t *>(opaque);
    scores_context_t context = {};
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &context.shape) ||
        args->capacity < args->num_keys) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Ranges past a buffer are declined: the host implementation reports them.
    const attention_block_bytes_t bytes = attention_block_bytes(&context.shape, true, args->capacity);
    // This op takes no offsets, so every buffer is checked and read from byte 0, with the code and
    // params sizes taken from capacity.
    if (!cpu_range_inside(args->output, 0, bytes.output) || !cpu_range_inside(args->query, 0, bytes.input) ||
        !cpu_range_inside(args->key_codes, 0, bytes.codes) || !cpu_range_inside(args->key_params, 0, bytes.params)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    context.capacity = args->capacity;
    context.query = reinterpret_cast<const float *>(cpu_buffer_bytes(args->query, 0));
    context.codes = cpu_buffer_bytes(args->key_codes, 0);
    context.params = reinterpret_cast<const float *>(cpu_buffer_bytes(args->key_params, 0));
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0));
    context.scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    context.member_u8 = attention_scores_u8_baseline;
    if ((device->isa_flags & ISA_SSE4_1) != 0) context.member_u8 = attention_scores_u8_sse41;
    if ((device->isa_flags & ISA_AVX2) != 0) context.member_u8 = attention_scores_u8_avx2;
    // Unlike the float scores, which make one pool item per pair, the uint8 scores split the pairs
    // as a grid of batch and head slices.
    attention_run_pairs_by_grid(device, context.shape.B, context.shape.H, scores_u8_pair, &context);
    return KR_STATUS_SUCCESS;
}
