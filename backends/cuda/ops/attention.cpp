// Launchers of the attention building blocks (scores 41 and 42, values 39
// and 40, the range mask 36) and of fused attention (35).
//
// Score kernels: one block per (batch, query, key), one warp per head; a
// block holds at most 32 warps, so with more heads each warp takes several.
// Value kernels: one block per (batch, head, query), one thread per output
// dimension (at most 1024 per block, the threads stepping over larger
// dimensions). Grid y and z extents are clamped and the kernels step over
// them. Each launcher makes the device current, returns 0 when there is
// nothing to write and declines with 3 for a shape or range the host
// implementation must report, and for an offset that is not a whole float
// (or int32), which the host implementation runs.
//
// Fused attention: five position parts per query, each kept as a partial
// maximum, sum and weighted value row in scratch buffers, combined by a
// finishing kernel. Scratch buffers live for the call and are freed
// stream-ordered; a failed one gives 804 (after the allocation's 825) and
// status 1. Scratch larger than a buffer can be, or a head dimension whose
// rows do not fit the kernel's shared memory, is declined with 3: the host
// implementation works through the problem in blocks.
#include <math.h>

#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/attention.h"
#include "core/ops/attention_shape.h"

void attention_scores_kernel(float *output, const float *query, const float *keys, int32_t batch, int32_t n,
                             int32_t num_keys, int32_t num_heads, int32_t group, int32_t num_kv_heads,
                             int32_t head_dimension, float scale);
void attention_scores_u8_kernel(float *output, const float *query, const uint8_t *key_codes, const float *key_params,
                                int32_t batch, int32_t n, int32_t num_keys, int32_t capacity, int32_t num_heads,
                                int32_t group, int32_t num_kv_heads, int32_t head_dimension, float scale);
void attention_values_kernel(float *output, const float *probs, const float *values, int32_t batch,
                             int32_t num_heads, int32_t n, int32_t num_keys, int32_t group, int32_t num_kv_heads,
                             int32_t head_dimension);
void attention_values_u8_kernel(float *output, const float *probs, const uint8_t *value_codes,
                                const float *value_params, int32_t batch, int32_t num_heads, int32_t n,
                                int32_t num_keys, int32_t capacity, int32_t group, int32_t num_kv_heads,
                                int32_t head_dimension);
void attention_mask_kernel(float *scores, const int32_t *ranges, int32_t outer_count, int32_t rows,
                           int32_t row_length);
void attention_fused_init_kernel(float *maxima, float *sums, int32_t batch, int32_t num_heads, int32_t n,
                                 int32_t groups);
void attention_fused_kernel(float *partial, float *maxima, float *sums, const float *query, const float *keys,
                            const float *values, int32_t batch, int32_t n, int32_t num_keys, int32_t num_heads,
                            int32_t group, int32_t num_kv_heads, int32_t head_dimension, int32_t groups, float scale);
void attention_fused_finish_kernel(float *output, const float *partial, const float *maxima, const float *sums,
                                   int32_t batch, int32_t n, int32_t num_heads, int32_t head_dimension,
                                   int32_t groups);

namespace {

// Warps per score block: one per head, at most 32 (1024 threads).
uint32_t score_warps(int64_t heads) { return static_cast<uint32_t>(heads < 32 ? heads : 32); }

// Rows of 32 threads per value block: ceil(D / 32), at most 32.
uint32_t value_rows(int64_t head_dimension) {
    const int64_t rows = (head_dimension + 31) / 32;
    return static_cast<uint32_t>(rows < 32 ? rows : 32);
}

float attention_scale(int64_t head_dimension) { return 1.0f / sqrtf(static_cast<float>(head_dimension)); }

template <typename T>
T *device_at(buffer_t *buffer, int32_t offset) {
    return reinterpret_cast<T *>(cuda_address(buffer, offset));
}

// Makes the device current and reads the record's shape: 0 with *shape set,
// 3 for a shape the host implementation must report (with a capacity below
// the keys for the uint8 records, capacity >= 0), or the failure of making
// the device current.
template <typename args_t>
kr_status_t attention_begin(void *device, const args_t *args, int64_t capacity, attention_shape_t *shape) {
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, shape) ||
        capacity < args->num_keys) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return KR_STATUS_SUCCESS;
}

// Fused attention: parts per query and the largest head dimension whose
// query and accumulator rows of four warps fit 48 KiB of shared memory.
constexpr int64_t FUSED_PARTS = 5;
constexpr int64_t FUSED_MAX_SHARED_BYTES = 49152;

}  // namespace

kr_status_t cuda_attention_scores(void *device, void *, const void *opaque) {
    const attention_scores_args_t *args = static_cast<const attention_scores_args_t *>(opaque);
    attention_shape_t s;
    const kr_status_t begun = attention_begin(device, args, args->num_keys, &s);
    if (begun != KR_STATUS_SUCCESS) return begun;
    const attention_block_bytes_t bytes = attention_block_bytes(&s, true, 0);
    if (bytes.output == 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->output, args->output_offset, bytes.output) ||
        !cuda_range_inside(args->query, args->query_offset, bytes.input) ||
        !cuda_range_inside(args->keys, args->keys_offset, bytes.keys) ||
        !cuda_offsets_aligned({args->output_offset, args->query_offset, args->keys_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(attention_scores_kernel,
                       cuda_dim3(static_cast<uint32_t>(s.B), cuda_clamped(s.N), cuda_clamped(s.K)),
                       cuda_dim3(32, score_warps(s.H)), 0, CUDA_DEFAULT_STREAM,
                       device_at<float>(args->output, args->output_offset),
                       device_at<const float>(args->query, args->query_offset),
                       device_at<const float>(args->keys, args->keys_offset), s.B, s.N, s.K, s.H, s.group, s.G, s.D,
                       attention_scale(s.D));
}

kr_status_t cuda_attention_scores_u8(void *device, void *, const void *opaque) {
    const attention_scores_u8_args_t *args = static_cast<const attention_scores_u8_args_t *>(opaque);
    attention_shape_t s;
    const kr_status_t begun = attention_begin(device, args, args->capacity, &s);
    if (begun != KR_STATUS_SUCCESS) return begun;
    const attention_block_bytes_t bytes = attention_block_bytes(&s, true, args->capacity);
    if (bytes.output == 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->output, 0, bytes.output) || !cuda_range_inside(args->query, 0, bytes.input) ||
        !cuda_range_inside(args->key_codes, 0, bytes.codes) || !cuda_range_inside(args->key_params, 0, bytes.params)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(attention_scores_u8_kernel,
                       cuda_dim3(static_cast<uint32_t>(s.B), cuda_clamped(s.N), cuda_clamped(s.K)),
                       cuda_dim3(32, score_warps(s.H)), 0, CUDA_DEFAULT_STREAM, device_at<float>(args->output, 0),
                       device_at<const float>(args->query, 0), device_at<const uint8_t>(args->key_codes, 0),
                       device_at<const float>(args->key_params, 0), s.B, s.N, s.K, args->capacity, s.H, s.group, s.G,
                       s.D, attention_scale(s.D));
}

kr_status_t cuda_attention_values(void *device, void *, const void *opaque) {
    const attention_values_args_t *args = static_cast<const attention_values_args_t *>(opaque);
    attention_shape_t s;
    const kr_status_t begun = attention_begin(device, args, args->num_keys, &s);
    if (begun != KR_STATUS_SUCCESS) return begun;
    const attention_block_bytes_t bytes = attention_block_bytes(&s, false, 0);
    if (bytes.output == 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->output, args->output_offset, bytes.output) ||
        !cuda_range_inside(args->probs, args->probs_offset, bytes.input) ||
        !cuda_range_inside(args->values, args->values_offset, bytes.keys) ||
        !cuda_offsets_aligned({args->output_offset, args->probs_offset, args->values_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(attention_values_kernel,
                       cuda_dim3(static_cast<uint32_t>(s.B), cuda_clamped(s.H), cuda_clamped(s.N)),
                       cuda_dim3(32, value_rows(s.D)), 0, CUDA_DEFAULT_STREAM,
                       device_at<float>(args->output, args->output_offset),
                       device_at<const float>(args->probs, args->probs_offset),
                       device_at<const float>(args->values, args->values_offset), s.B, s.H, s.N, s.K, s.group, s.G,
                       s.D);
}

kr_status_t cuda_attention_values_u8(void *device, void *, const void *opaque) {
    const attention_values_u8_args_t *args = static_cast<const attention_values_u8_args_t *>(opaque);
    attention_shape_t s;
    const kr_status_t begun = attention_begin(device, args, args->capacity, &s);
    if (begun != KR_STATUS_SUCCESS) return begun;
    const attention_block_bytes_t bytes = attention_block_bytes(&s, false, args->capacity);
    if (bytes.output == 0) return KR_STATUS_SUCCESS;
    if (!cuda_range_inside(args->output, 0, bytes.output) || !cuda_range_inside(args->probs, 0, bytes.input) ||
        !cuda_range_inside(args->value_codes, 0, bytes.codes) ||
        !cuda_range_inside(args->value_params, 0, bytes.params)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(attention_values_u8_kernel,
                       cuda_dim3(static_cast<uint32_t>(s.B), cuda_clamped(s.H), cuda_clamped(s.N)),
                       cuda_dim3(32, value_rows(s.D)), 0, CUDA_DEFAULT_STREAM, device_at<float>(args->output, 0),
                       device_at<const float>(args->probs, 0), device_at<const uint8_t>(args->value_codes, 0),
                       device_at<const float>(args->value_params, 0), s.B, s.H, s.N, s.K, args->capacity, s.group,
                       s.G, s.D);
}

kr_status_t cuda_attention_mask(void *device, void *, const void *opaque) {
    const attention_mask_args_t *args = static_cast<const attention_mask_args_t *>(opaque);
    const kr_status_t current = cuda_make_current(static_cast<cuda_device_t *>(device));
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->outer_count <= 0 || args->rows <= 0 || args->row_length <= 0) {
        // Nothing to write; the host implementation still checks the ranges.
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!cuda_range_inside(args->scores, args->scores_offset,
                           op_range_bytes({args->outer_count, args->rows, args->row_length, 4})) ||
        !cuda_range_inside(args->ranges, args->ranges_offset, op_range_bytes({args->rows, 8})) ||
        !cuda_offsets_aligned({args->scores_offset, args->ranges_offset})) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return cuda_launch(attention_mask_kernel,
                       cuda_dim3(static_cast<uint32_t>(args->outer_count), cuda_clamped(args->rows)), cuda_dim3(256),
                       0, CUDA_DEFAULT_STREAM, device_at<float>(args->scores, args->scores_offset),
                       device_at<const int32_t>(args->ranges, args->ranges_offset), args->outer_count, args->rows,
                       args->row_length);
}

kr_status_t cuda_attention_fused(void *opaque_device, void *, const void *opaque) {
    cuda_device_t *device = static_cast<cuda_device_t *>(opaque_device);
    const attention_args_t *args = static_cast<const attention_args_t *>(opaque);
    attention_shape_t s;
    const kr_status_t begun = attention_begin(device, args, args->num_keys, &s);
    if (begun != KR_STATUS_SUCCESS) return begun;
    const int64_t output_bytes = attention_query_bytes(&s);
    if (output_bytes == 0) return KR_STATUS_SUCCESS;
    const int64_t rows = s.B * s.H * s.N;
    const int64_t partial_bytes = op_range_bytes({rows, s.D, FUSED_PARTS, 4});
    const int64_t part_bytes = op_range_bytes({rows, FUSED_PARTS, 4});
    const int64_t shared_bytes = 8 * s.D * 4;
    if (!cuda_range_inside(args->output, 0, output_bytes) || !cuda_range_inside(args->query, 0, output_bytes) ||
        !cuda_range_inside(args->keys, 0, attention_key_bytes(&s)) ||
        !cuda_range_inside(args->values, 0, attention_key_bytes(&s)) || partial_bytes < 0 || part_bytes < 0 ||
        shared_bytes > FUSED_MAX_SHARED_BYTES) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Query groups of 4 (one per warp of a block), times the five parts.
    const int64_t groups = (s.N + 3) / 4;
    buffer_t *partial = cuda_buffer_alloc(device, static_cast<int32_t>(partial_bytes), 0);
    buffer_t *maxima = partial != nullptr ? cuda_buffer_alloc(device, static_cast<int32_t>(part_bytes), 0) : nullptr;
    buffer_t *sums = maxima != nullptr ? cuda_buffer_alloc(device, static_cast<int32_t>(part_bytes), 0) : nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    if (sums == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        status = KR_STATUS_OUT_OF_MEMORY;
    }
    const cuda_dim3_t grid = cuda_dim3(static_cast<uint32_t>(s.B), cuda_clamped(s.H), cuda_clamped(FUSED_PARTS * groups));
    const cuda_dim3_t block = cuda_dim3(32, 4);
    if (status == KR_STATUS_SUCCESS) {
        status = cuda_launch(attention_fused_init_kernel, grid, block, 0, CUDA_DEFAULT_STREAM,
                             device_at<float>(maxima, 0), device_at<float>(sums, 0), s.B, s.H, s.N, groups);
    }
    if (status == KR_STATUS_SUCCESS) {
        status = cuda_launch(attention_fused_kernel, grid, block, static_cast<size_t>(shared_bytes),
                             CUDA_DEFAULT_STREAM, device_at<float>(partial, 0), device_at<float>(maxima, 0),
                             device_at<float>(sums, 0), device_at<const float>(args->query, 0),
                             device_at<const float>(args->keys, 0), device_at<const float>(args->values, 0), s.B, s.N,
                             s.K, s.H, s.group, s.G, s.D, groups, attention_scale(s.D));
    }
    if (status == KR_STATUS_SUCCESS) {
        status = cuda_launch(attention_fused_finish_kernel, grid, block, 0, CUDA_DEFAULT_STREAM,
                             device_at<float>(args->output, 0), device_at<const float>(partial, 0),
                             device_at<const float>(maxima, 0), device_at<const float>(sums, 0), s.B, s.N, s.H, s.D,
                             groups);
    }
    cuda_buffer_free(device, sums);
    cuda_buffer_free(device, maxima);
    cuda_buffer_free(device, partial);
    return status;
}
