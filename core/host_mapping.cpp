#include "core/host_mapping.h"

#include "core/error_stack.h"

namespace {

// Size of a buffer, or -1 when the backend cannot tell.
int64_t buffer_bytes(device_context_t *context, buffer_t *buffer) {
    buffer_size_fn size = memory_ops.buffer_size[context->backend_kind];
    return size == nullptr ? -1 : size(context->backend, buffer);
}

constexpr error_descriptor_t ERROR_BUFFER_RANGE = {
    ERROR_CODE_INVALID_ARGUMENT, "Argument `%s` bytes [%lld, %lld) lie outside its buffer of %lld bytes."};

bool maps_read(const host_map_t *maps, int32_t count, int32_t index, int64_t buffer_size) {
    const host_map_t &entry = maps[index];
    if (entry.mode == HOST_MAP_SCRATCH) return false;
    if (entry.mode != HOST_MAP_OUTPUT) return true;
    if (buffer_size < 0 || entry.offset != 0 || entry.bytes < buffer_size) return true;
    for (int32_t i = 0; i < count; i++) {
        if (i != index && maps[i].buffer == entry.buffer) return true;
    }
    return false;
}

void unmap_entries(device_context_t *context, host_map_t *maps, int32_t count, bool written) {
    const uint32_t kind = context->backend_kind;
    for (int32_t i = count - 1; i >= 0; i--) {
        host_map_t &entry = maps[i];
        if (entry.data == nullptr) continue;
        const bool dirty = written && (entry.mode == HOST_MAP_UPDATE || entry.mode == HOST_MAP_OUTPUT);
        memory_ops.buffer_unmap[kind](context->backend, entry.buffer, dirty);
        entry.data = nullptr;
    }
}

}  // namespace

kr_status_t host_check_all(device_context_t *context, const host_map_t *maps, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        const host_map_t &entry = maps[i];
        if (entry.bytes < 0) {
            error_stack_push(&ERROR_ARGUMENT_INVALID, entry.name);
            return KR_STATUS_INVALID_ARGUMENT;
        }
        if (entry.bytes == 0 && entry.buffer == nullptr) continue;
        if (entry.buffer == nullptr) {
            error_stack_push(&ERROR_ARGUMENT_NULL, entry.name);
            return KR_STATUS_INVALID_ARGUMENT;
        }
        if (entry.bytes == 0) continue;  // nothing is addressed: the offset does not matter
        const int64_t size = buffer_bytes(context, entry.buffer);
        if (size < 0) continue;
        if (entry.offset < 0 || entry.offset > size || entry.bytes > size - entry.offset) {
            error_stack_push(&ERROR_BUFFER_RANGE, entry.name, static_cast<long long>(entry.offset),
                             static_cast<long long>(entry.offset + entry.bytes), static_cast<long long>(size));
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t host_map_all(device_context_t *context, host_map_t *maps, int32_t count) {
    for (int32_t i = 0; i < count; i++) maps[i].data = nullptr;
    const kr_status_t status = host_check_all(context, maps, count);
    if (status != KR_STATUS_SUCCESS) return status;
    const uint32_t kind = context->backend_kind;
    for (int32_t i = 0; i < count; i++) {
        host_map_t &entry = maps[i];
        if (entry.buffer == nullptr) continue;
        const int64_t size = buffer_bytes(context, entry.buffer);
        void *base = memory_ops.buffer_map[kind](context->backend, entry.buffer, maps_read(maps, count, i, size));
        if (base == nullptr) {
            unmap_entries(context, maps, i, false);
            error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
            return KR_STATUS_OUT_OF_MEMORY;
        }
        entry.data = static_cast<uint8_t *>(base) + (entry.bytes > 0 ? entry.offset : 0);
    }
    return KR_STATUS_SUCCESS;
}

void host_unmap_all(device_context_t *context, host_map_t *maps, int32_t count) {
    unmap_entries(context, maps, count, true);
}

void host_unmap_unwritten(device_context_t *context, host_map_t *maps, int32_t count) {
    unmap_entries(context, maps, count, false);
}
