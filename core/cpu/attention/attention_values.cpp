// CPU implementations of the attention value ops (float and uint8 values):
// the drivers, which split (batch, head) pairs over the pool and pick the
// member from isa_flags, and the baseline members. Lanes are output
// components and keys are summed in order with a multiply and an add, so
// the baseline members equal the host implementation bit for bit.
#include <emmintrin.h>

#include "core/ops/attention_shape.h"
#include "core/cpu/attention/attention_kernels.h"
#include "core/cpu/attention/attention_pairs.h"
#include "core/cpu/attention/code_widen.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"

// Keys outer, components inner: the output row accumulates in place, each
// component still summing its keys in order from 0, as the host does, while
// the value rows are read contiguously.
void attention_values_baseline(const attention_values_item_t *item) {
    for (int64_t i = 0; i < item->n; i++) {
        const float *p = item->probs + i * item->num_keys;
        float *out = item->output + i * item->output_stride;
        for (int32_t m = 0; m < item->head_dimension; m++) out[m] = 0.0f;
        for (int64_t k = 0; k < item->num_keys; k++) {
            const float *value = item->values + k * item->value_stride;
            for (int32_t m = 0; m < item->head_dimension; m++) out[m] = out[m] + p[k] * value[m];
        }
    }
}

// One query row by 64 components (sixteen four-lane sums); the last D mod 64
// components one at a time.
void attention_values_u8_baseline(const attention_values_u8_item_t *item) {
    const int32_t d = item->head_dimension;
    const int32_t block_end = d / 64 * 64;
    for (int64_t i = 0; i < item->n; i++) {
        const float *p = item->probs + i * item->num_keys;
        float *out = item->output + i * item->output_stride;
        for (int32_t m0 = 0; m0 < block_end; m0 += 64) {
            __m128 acc[16];
            for (int v = 0; v < 16; v++) acc[v] = _mm_setzero_ps();
            for (int64_t k = 0; k < item->num_keys; k++) {
                const uint8_t *code = item->codes + k * item->code_stride + m0;
                const __m128 slope = _mm_set1_ps(item->params[2 * k]);
                const __m128 intercept = _mm_set1_ps(item->params[2 * k + 1]);
                const __m128 probability = _mm_set1_ps(p[k]);
                for (int part = 0; part < 4; part++) {
                    __m128 values[4];
                    widen_u8x16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(code + 16 * part)), values);
                    for (int v = 0; v < 4; v++) {
                        const __m128 value = _mm_add_ps(_mm_mul_ps(values[v], slope), intercept);
                        acc[4 * part + v] = _mm_add_ps(acc[4 * part + v], _mm_mul_ps(value, probability));
                    }
                }
            }
            for (int v = 0; v < 16; v++) _mm_storeu_ps(out + m0 + 4 * v, acc[v]);
        }
        for (int32_t m = block_end; m < d; m++) out[m] = attention_values_u8_component(item, i, m);
    }
}

namespace {

// What every (batch, head) pair of one call shares.
struct values_context_t {
    attention_shape_t shape;
    int64_t capacity;      // uint8 values: positions per batch
    const float *probs;
    const float *values;   // float values
    const uint8_t *codes;  // uint8 values
    const float *params;
    float *output;
    void (*member)(const attention_values_item_t *item);
    void (*member_u8)(const attention_values_u8_item_t *item);
};

void values_pair(const void *opaque, int64_t b, int64_t h) {
    const values_context_t *c = static_cast<const values_context_t *>(opaque);
    const attention_shape_t *s = &c->shape;
    const attention_values_item_t item = {
        /* .probs = */ c->probs + attention_score_row(s, b, h, 0),
        /* .values = */ c->values + attention_key_row(s, b, 0, h / s->group),
        /* .value_stride = */ s->G * s->D,
        /* .output = */ c->output + attention_query_row(s, b, 0, h),
        /* .output_stride = */ s->H * s->D,
        /* .n = */ static_cast<int32_t>(s->N),
        /* .num_keys = */ static_cast<int32_t>(s->K),
        /* .head_dimension = */ static_cast<int32_t>(s->D),
    };
    c->member(&item);
}

void values_u8_pair(const void *opaque, int64_t b, int64_t h) {
    const values_context_t *c = static_cast<const values_context_t *>(opaque);
    const attention_shape_t *s = &c->shape;
    const attention_values_u8_item_t item = {
        /* .probs = */ c->probs + attention_score_row(s, b, h, 0),
        /* .codes = */ c->codes + (b * c->capacity * s->G + h / s->group) * s->D,
        /* .code_stride = */ s->G * s->D,
        /* .params = */ c->params + 2 * b * c->capacity,
        /* .output = */ c->output + attention_query_row(s, b, 0, h),
        /* .output_stride = */ s->H * s->D,
        /* .n = */ static_cast<int32_t>(s->N),
        /* .num_keys = */ static_cast<int32_t>(s->K),
        /* .head_dimension = */ static_cast<int32_t>(s->D),
    };
    c->member_u8(&item);
}

}  // namespace

kr_status_t cpu_attention_values(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const attention_values_args_t *args = static_cast<const attention_values_args_t *>(opaque);
    values_context_t context = {};
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &context.shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Ranges past a buffer are declined: the host implementation reports them.
    const attention_block_bytes_t bytes = attention_block_bytes(&context.shape, false, 0);
    if (!cpu_range_inside(args->output, args->output_offset, bytes.output) ||
        !cpu_range_inside(args->probs, args->probs_offset, bytes.input) ||
        !cpu_range_inside(args->values, args->values_offset, bytes.keys)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    context.probs = reinterpret_cast<const float *>(cpu_buffer_bytes(args->probs, args->probs_offset));
    context.values = reinterpret_cast<const float *>(cpu_buffer_bytes(args->values, args->values_offset));
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, args->output_offset));
    context.member = attention_values_baseline;
    if ((device->isa_flags & ISA_SSE4_1) != 0) context.member = attention_values_sse41;
    if ((device->isa_flags & ISA_AVX2) != 0) context.member = attention_values_avx2;
    attention_run_pairs_by_item(device, context.shape.B, context.shape.H, values_pair, &context);
    return KR_STATUS_SUCCESS;
}

kr_status_t cpu_attention_values_u8(void *backend, void *, const void *opaque) {
    const cpu_device_t *device = static_cast<const cpu_device_t *>(backend);
    const attention_values_u8_args_t *args = static_cast<const attention_values_u8_args_t *>(opaque);
    values_context_t context = {};
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &context.shape) ||
        args->capacity < args->num_keys) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Ranges past a buffer are declined: the host implementation reports them.
    const attention_block_bytes_t bytes = attention_block_bytes(&context.shape, false, args->capacity);
    if (!cpu_range_inside(args->output, 0, bytes.output) || !cpu_range_inside(args->probs, 0, bytes.input) ||
        !cpu_range_inside(args->value_codes, 0, bytes.codes) ||
        !cpu_range_inside(args->value_params, 0, bytes.params)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    context.capacity = args->capacity;
    context.probs = reinterpret_cast<const float *>(cpu_buffer_bytes(args->probs, 0));
    context.codes = cpu_buffer_bytes(args->value_codes, 0);
    context.params = reinterpret_cast<const float *>(cpu_buffer_bytes(args->value_params, 0));
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0));
    context.member_u8 = attention_values_u8_baseline;
    if ((device->isa_flags & ISA_SSE4_1) != 0) context.member_u8 = attention_values_u8_sse41;
    if ((device->isa_flags & ISA_AVX2) != 0) context.member_u8 = attention_values_u8_avx2;
    attention_run_pairs_by_grid(device, context.shape.B, context.shape.H, values_u8_pair, &context);
    return KR_STATUS_SUCCESS;
}
