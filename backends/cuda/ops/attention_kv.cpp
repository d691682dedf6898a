// Launchers of attention over the quantised key-value cache (op 4: 8-bit
// codes, op 5: 16-bit codes). The new queries are taken in chunks of up to
// 128; for each chunk three kernels run on the default stream over one
// logits scratch of chunk x heads x P floats, P = min(window, position + n)
// the longest row any new query has: the scores (grid: multiprocessors x
// chunk queries, up to 16 warps, one dot product per warp), the softmax of
// each query's own row (grid: heads x chunk queries, up to 512 threads) and
// the weighted values (grid: multiprocessors x chunk queries, up to 512
// threads, one output element per thread). Blocks are no larger than the
// work of one query needs, so short rows and small heads leave no idle warps.
//
// The scratch size is computed in 64 bits; when 128 queries' rows would not
// fit one buffer the chunk is made smaller, and when not even one query's
// rows fit, the op fails like a failed allocation (804, status 1). Shapes
// the shared checks refuse, and ranges outside their buffers, are declined
// with 3 so the host implementation reports them.
#include <math.h>

#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "core/ops/kv.h"

#define KR_ATTENTION_KV_PROTOTYPES(NAME, code_t)                                                                   \
    void attention_kv_##NAME##_scores_kernel(float *scratch, const float *query, const code_t *keys,              \
                                             const float *key_intercepts, const float *key_slopes, int32_t n,     \
                                             int32_t chunk_start, int32_t chunk_queries, int32_t window,          \
                                             int32_t position, int32_t num_heads, int32_t group,                  \
                                             int32_t head_dimension, int64_t row_length);                         \
    void attention_kv_##NAME##_softmax_kernel(float *scratch, int32_t chunk_start, int32_t chunk_queries,         \
                                              int32_t window, int32_t position, int32_t num_heads,                \
                                              int64_t row_length, float scale);                                   \
    void attention_kv_##NAME##_values_kernel(float *output, const float *scratch, const code_t *values,           \
                                             const float *value_intercepts, const float *value_slopes,            \
                                             int32_t chunk_start, int32_t chunk_queries, int32_t window,          \
                                             int32_t position, int32_t num_heads, int32_t group,                  \
                                             int32_t head_dimension, int64_t row_length);
KR_ATTENTION_KV_PROTOTYPES(u8, uint8_t)
KR_ATTENTION_KV_PROTOTYPES(u16, uint16_t)
#undef KR_ATTENTION_KV_PROTOTYPES

namespace {

constexpr int64_t KV_CHUNK_QUERIES = 128;
constexpr int64_t KV_MAX_SCRATCH_BYTES = 2147483647;

template <typename code_t>
struct kv_kernels_t {
    void (*scores)(float *, const float *, const code_t *, const float *, const float *, int32_t, int32_t, int32_t,
                   int32_t, int32_t, int32_t, int32_t, int32_t, int64_t);
    const char *scores_name;
    void (*softmax)(float *, int32_t, int32_t, int32_t, int32_t, int32_t, int64_t, float);
    const char *softmax_name;
    void (*values)(float *, const float *, const code_t *, const float *, const float *, int32_t, int32_t, int32_t,
                   int32_t, int32_t, int32_t, int32_t, int64_t);
    const char *values_name;
};

template <typename T>
T *device_at(buffer_t *buffer) {
    return reinterpret_cast<T *>(cuda_address(buffer, 0));
}

// Queries per chunk: 128, or fewer when the scratch of 128 would not fit a
// buffer; 0 when not even one query's rows fit.
int64_t kv_chunk_queries(int64_t heads, int64_t row_length) {
    const int64_t query_bytes = heads * row_length * 4;
    if (query_bytes > KV_MAX_SCRATCH_BYTES) return 0;
    const int64_t fitting = KV_MAX_SCRATCH_BYTES / query_bytes;
    return fitting < KV_CHUNK_QUERIES ? fitting : KV_CHUNK_QUERIES;
}

template <typename code_t>
kr_status_t attention_kv_launch(cuda_device_t *device, const kv_attention_args_t *args,
                                const kv_kernels_t<code_t> &kernels) {
    const kr_status_t current = cuda_make_current(device);
    if (current != KR_STATUS_SUCCESS) return current;
    int64_t bytes[8];
    if (kv_attention_check(args, sizeof(code_t), bytes, false) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    buffer_t *buffers[8];
    kv_attention_buffers(args, buffers);
    for (int i = 0; i < 8; i++) {
        if (!cuda_range_inside(buffers[i], 0, bytes[i])) return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->n == 0) return KR_STATUS_SUCCESS;

    const int64_t heads = args->num_heads;
    const int32_t group = args->num_heads / args->num_kv_heads;
    const int64_t reach = static_cast<int64_t>(args->position) + args->n;
    const int64_t row_length = reach < args->window_length ? reach : args->window_length;
    const int64_t chunk = kv_chunk_queries(heads, row_length);
    buffer_t *scratch_buffer =
        chunk > 0 ? cuda_buffer_alloc(device, static_cast<int32_t>(chunk * heads * row_length * 4), 0) : nullptr;
    if (scratch_buffer == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    float *scratch = device_at<float>(scratch_buffer);
    const uint32_t multiprocessors = static_cast<uint32_t>(cuda_multiprocessor_count(device));
    const float scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    const uint32_t score_warps = static_cast<uint32_t>(heads * row_length < 16 ? heads * row_length : 16);
    const int64_t row_threads = 32 * ((row_length + 31) / 32);
    const uint32_t softmax_threads = static_cast<uint32_t>(row_threads < 512 ? row_threads : 512);
    const int64_t value_warps = (heads * args->head_dimension + 31) / 32;
    const uint32_t value_rows = static_cast<uint32_t>(value_warps < 16 ? value_warps : 16);
    kr_status_t status = KR_STATUS_SUCCESS;
    for (int64_t start = 0; start < args->n && status == KR_STATUS_SUCCESS; start += chunk) {
        const int64_t queries = args->n - start < chunk ? args->n - start : chunk;
        status = cuda_launch_named(kernels.scores, kernels.scores_name,
                                   cuda_dim3(multiprocessors, cuda_clamped(queries)), cuda_dim3(32, score_warps), 0,
                                   CUDA_DEFAULT_STREAM, scratch, device_at<const float>(args->query),
                                   device_at<const code_t>(args->keys), device_at<const float>(args->key_intercepts),
                                   device_at<const float>(args->key_slopes), args->n, start, queries,
                                   args->window_length, args->position, args->num_heads, group, args->head_dimension,
                                   row_length);
        if (status != KR_STATUS_SUCCESS) break;
        status = cuda_launch_named(kernels.softmax, kernels.softmax_name,
                                   cuda_dim3(static_cast<uint32_t>(heads), cuda_clamped(queries)), cuda_dim3(softmax_threads), 0,
                                   CUDA_DEFAULT_STREAM, scratch, start, queries, args->window_length, args->position,
                                   args->num_heads, row_length, scale);
        if (status != KR_STATUS_SUCCESS) break;
        status = cuda_launch_named(kernels.values, kernels.values_name,
                                   cuda_dim3(multiprocessors, cuda_clamped(queries)), cuda_dim3(32, value_rows), 0,
                                   CUDA_DEFAULT_STREAM, device_at<float>(args->output), scratch,
                                   device_at<const code_t>(args->values), device_at<const float>(args->value_intercepts),
                                   device_at<const float>(args->value_slopes), start, queries, args->window_length,
                                   args->position, args->num_heads, group, args->head_dimension, row_length);
    }
    cuda_buffer_free(device, scratch_buffer);
    return status;
}

}  // namespace

kr_status_t cuda_attention_kv_u8(void *device, void *, const void *args) {
    static const kv_kernels_t<uint8_t> kernels = {
        attention_kv_u8_scores_kernel, "attention_kv_u8_scores_kernel", attention_kv_u8_softmax_kernel,
        "attention_kv_u8_softmax_kernel", attention_kv_u8_values_kernel, "attention_kv_u8_values_kernel"};
    return attention_kv_launch(static_cast<cuda_device_t *>(device), static_cast<const kv_attention_args_t *>(args),
                               kernels);
}

kr_status_t cuda_attention_kv_u16(void *device, void *, const void *args) {
    static const kv_kernels_t<uint16_t> kernels = {
        attention_kv_u16_scores_kernel, "attention_kv_u16_scores_kernel", attention_kv_u16_softmax_kernel,
        "attention_kv_u16_softmax_kernel", attention_kv_u16_values_kernel, "attention_kv_u16_values_kernel"};
    return attention_kv_launch(static_cast<cuda_device_t *>(device), static_cast<const kv_attention_args_t *>(args),
                               kernels);
}
