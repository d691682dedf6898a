// The key-value cache of one attention layer (see model/kv_cache.h).
#include "model/kv_cache.h"

#include <stdlib.h>
#include <string.h>

#include "core/byte_count.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "model/weights.h"

namespace {

// The six buffers in field order; the code arrays are entries 0 and 3.
constexpr int KV_BUFFER_COUNT = 6;

bool is_code_array(int index) { return index == 0 || index == 3; }

buffer_t **cache_buffer(kv_cache_t *cache, int index) {
    buffer_t **fields[KV_BUFFER_COUNT] = {&cache->key_codes,   &cache->key_intercepts,   &cache->key_slopes,
                                          &cache->value_codes, &cache->value_intercepts, &cache->value_slopes};
    return fields[index];
}

// Bytes per slot of array `index`: head_dim codes, or one float32.
int64_t slot_bytes(const kv_cache_t *cache, int index) {
    return is_code_array(index) ? static_cast<int64_t>(cache->head_dim) * kv_element_size(cache->element_kind) : 4;
}

void free_buffers(device_context_t *context, buffer_t *buffers[KV_BUFFER_COUNT]) {
    // Value slopes first, key codes last: the reverse of allocation.
    for (int i = KV_BUFFER_COUNT - 1; i >= 0; i--) {
        if (buffers[i] != nullptr) memory_ops.buffer_free[context->backend_kind](context->backend, buffers[i]);
        buffers[i] = nullptr;
    }
}

// Allocates the six buffers of `capacity` slots per head, in field order.
// Every size is computed in 64 bits; one above INT32_MAX counts as an
// allocation failure. On failure nothing is left allocated.
kr_status_t allocate_buffers(kv_cache_t *cache, int64_t capacity, buffer_t *buffers[KV_BUFFER_COUNT]) {
    device_context_t *context = cache->context;
    for (int i = 0; i < KV_BUFFER_COUNT; i++) buffers[i] = nullptr;
    for (int i = 0; i < KV_BUFFER_COUNT; i++) {
        int64_t bytes = 0;
        if (op_byte_count({cache->num_kv_heads, capacity, slot_bytes(cache, i)}, &bytes)) {
            buffers[i] = alloc_work_buffer(context->backend_kind, context->backend, static_cast<int32_t>(bytes));
        }
        if (buffers[i] == nullptr) {
            free_buffers(context, buffers);
            error_stack_push(i == 2 ? &ERROR_OUT_OF_MEMORY : &ERROR_BUFFER_ALLOC);
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    return KR_STATUS_SUCCESS;
}

// The runs of one array: heads in order, `count` slots each from slot 0.
struct array_runs_t {
    int32_t element_size;
    int32_t row_stride;        // elements from one head to the next
    int32_t elements_per_row;  // elements of `count` slots
};

array_runs_t array_runs(const kv_cache_t *cache, int index, int32_t count) {
    if (is_code_array(index)) {
        return {kv_element_size(cache->element_kind), cache->capacity * cache->head_dim, count * cache->head_dim};
    }
    return {4, cache->capacity, count};
}

}  // namespace

kr_status_t create_kv_cache(device_context_t *context, int32_t max_positions, int32_t num_kv_heads, int32_t head_dim,
                            int32_t element_kind, kv_cache_t **out) {
    *out = nullptr;
    if (max_positions < 1 || num_kv_heads < 1 || head_dim < 1 ||
        (element_kind != KV_CODES_U8 && element_kind != KV_CODES_U16)) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "kv cache shape");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    kv_cache_t *cache = static_cast<kv_cache_t *>(calloc(1, sizeof(kv_cache_t)));
    if (cache == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    cache->context = context;
    cache->capacity = max_positions < KV_CACHE_INITIAL_CAPACITY ? max_positions : KV_CACHE_INITIAL_CAPACITY;
    cache->max_positions = max_positions;
    cache->num_kv_heads = num_kv_heads;
    cache->head_dim = head_dim;
    cache->element_kind = element_kind;
    buffer_t *buffers[KV_BUFFER_COUNT];
    kr_status_t status = allocate_buffers(cache, cache->capacity, buffers);
    if (status != KR_STATUS_SUCCESS) {
        free(cache);
        return status;
    }
    for (int i = 0; i < KV_BUFFER_COUNT; i++) *cache_buffer(cache, i) = buffers[i];
    *out = cache;
    return KR_STATUS_SUCCESS;
}

kr_status_t grow_kv_cache(kv_cache_t *cache, int32_t needed) {
    if (cache->capacity >= needed || cache->capacity >= cache->max_positions) return KR_STATUS_SUCCESS;
    const int64_t capacity = grown_capacity(cache->capacity, needed, cache->max_positions);

    device_context_t *context = cache->context;
    buffer_t *grown[KV_BUFFER_COUNT];
    kr_status_t status = allocate_buffers(cache, capacity, grown);
    if (status != KR_STATUS_SUCCESS) return status;
    // Each head's old region goes to the start of its new one: a growing
    // cache has never wrapped, so slot s keeps position s.
    for (int i = 0; i < KV_BUFFER_COUNT; i++) {
        const int64_t bytes = slot_bytes(cache, i);
        for (int32_t h = 0; h < cache->num_kv_heads; h++) {
            unary_args_t copy = {
                /* .output = */ grown[i],
                /* .input = */ *cache_buffer(cache, i),
                /* .n = */ static_cast<int32_t>(cache->capacity * bytes),
                /* .output_offset = */ static_cast<int32_t>(h * capacity * bytes),
                /* .input_offset = */ static_cast<int32_t>(h * cache->capacity * bytes),
            };
            status = run_op(context, OP_COPY, &copy);
            if (status != KR_STATUS_SUCCESS) {
                free_buffers(context, grown);
                error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
                return status;
            }
        }
    }
    buffer_t *old[KV_BUFFER_COUNT];
    for (int i = 0; i < KV_BUFFER_COUNT; i++) {
        old[i] = *cache_buffer(cache, i);
        *cache_buffer(cache, i) = grown[i];
    }
    free_buffers(context, old);
    cache->capacity = static_cast<int32_t>(capacity);
    return KR_STATUS_SUCCESS;
}

void destroy_kv_cache(kv_cache_t *cache) {
    if (cache == nullptr) return;
    buffer_t *buffers[KV_BUFFER_COUNT];
    for (int i = 0; i < KV_BUFFER_COUNT; i++) buffers[i] = *cache_buffer(cache, i);
    free_buffers(cache->context, buffers);
    free(cache);
}

namespace {

// Moves `rows` runs between a buffer and the file: to the file (a save) or
// from it (a load, the mapping then unmapped dirty). The mapping is taken
// with read either way: the runs cover only part of the buffer, and a
// backend whose mapping is a copy writes the whole copy back.
kr_status_t transfer_runs(device_context_t *context, FILE *file, buffer_t *buffer, int32_t element_size, int32_t rows,
                          int32_t row_stride, int32_t elements_per_row, bool to_file) {
    if (element_size < 1 || rows < 0 || row_stride < 0 || elements_per_row < 0) return KR_STATUS_INVALID_ARGUMENT;
    if (rows == 0 || elements_per_row == 0) return KR_STATUS_SUCCESS;
    // The runs must lie inside the buffer (all in 64 bits).
    const int64_t end = (static_cast<int64_t>(rows - 1) * row_stride + elements_per_row) * element_size;
    const int64_t buffer_bytes = memory_ops.buffer_size[context->backend_kind] != nullptr
                                     ? memory_ops.buffer_size[context->backend_kind](context->backend, buffer)
                                     : INT64_MAX;
    if (end > buffer_bytes) return KR_STATUS_INVALID_ARGUMENT;
    uint8_t *mapped =
        static_cast<uint8_t *>(memory_ops.buffer_map[context->backend_kind](context->backend, buffer, true));
    if (mapped == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    kr_status_t status = KR_STATUS_SUCCESS;
    const size_t size = static_cast<size_t>(element_size), count = static_cast<size_t>(elements_per_row);
    for (int32_t r = 0; r < rows && status == KR_STATUS_SUCCESS; r++) {
        uint8_t *run = mapped + static_cast<int64_t>(r) * row_stride * element_size;
        const size_t moved = to_file ? fwrite(run, size, count, file) : fread(run, size, count, file);
        if (moved != count) status = KR_STATUS_IO_ERROR;
    }
    memory_ops.buffer_unmap[context->backend_kind](context->backend, buffer, !to_file);
    return status;
}

// Saves or loads slots 0 .. count-1 of the six arrays in field order.
// Pushes 803 for a failed mapping and `tag` for a short transfer.
kr_status_t transfer_cache(kv_cache_t *cache, FILE *file, int32_t count, bool to_file, const char *tag) {
    for (int i = 0; i < KV_BUFFER_COUNT; i++) {
        const array_runs_t runs = array_runs(cache, i, count);
        const kr_status_t status = transfer_runs(cache->context, file, *cache_buffer(cache, i), runs.element_size,
                                                 cache->num_kv_heads, runs.row_stride, runs.elements_per_row, to_file);
        if (status == KR_STATUS_OUT_OF_MEMORY) {
            error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
            return status;
        }
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE(tag);
            return status;
        }
    }
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t write_buffer_to_file(device_context_t *context, FILE *file, buffer_t *buffer, int32_t element_size,
                                 int32_t rows, int32_t row_stride, int32_t elements_per_row) {
    return transfer_runs(context, file, buffer, element_size, rows, row_stride, elements_per_row, true);
}

kr_status_t read_buffer_from_file(device_context_t *context, FILE *file, buffer_t *buffer, int32_t element_size,
                                  int32_t rows, int32_t row_stride, int32_t elements_per_row) {
    return transfer_runs(context, file, buffer, element_size, rows, row_stride, elements_per_row, false);
}

kr_status_t save_kv_cache(kv_cache_t *cache, FILE *file, int32_t count) {
    if (count < 0 || count > cache->capacity) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "count", count, 0, cache->capacity);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return transfer_cache(cache, file, count, true, "091b698");
}

kr_status_t load_kv_cache(kv_cache_t *cache, FILE *file, int32_t count) {
    // The count comes from a context file: refused before anything is read.
    if (count < 0 || count > cache->max_positions) {
        error_stack_push(&MODEL_ERROR_OUT_OF_RANGE);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    KR_RETURN_IF_ERROR(grow_kv_cache(cache, count), "dc1d4eb");
    return transfer_cache(cache, file, count, false, "ff27ccb");
}
