/*
 * Checks and maps the buffers a host op lists in host_map_t entries, then unmaps them.
 * host_map_all checks every range against its buffer size before mapping anything, so a bad
 * argument fails with no buffer mapped. It then maps the entries in list order. If one map fails,
 * it unmaps the earlier entries clean. maps_read decides whether each mapping loads the buffer's
 * contents. unmap_entries releases entries last to first and skips any entry with no view.
 */
#include "core/host_mapping.h"

#include "core/error_stack.h"

namespace {

constexpr error_descriptor_t ERROR_BUFFER_RANGE = {
    ERROR_CODE_INVALID_ARGUMENT, "Argument `%s` bytes [%lld, %lld) lie outside its buffer of %lld bytes."};

// Returns false only for an output entry that covers its whole buffer from offset 0 and whose
// buffer no other entry names. For example, a 64-byte output at offset 0 of a 64-byte buffer,
// listed once, is mapped without read.
bool maps_read(const host_map_t *maps, int32_t count, int32_t index, int64_t buffer_size) {
    const host_map_t &entry = maps[index];
    if (entry.mode != HOST_MAP_OUTPUT) return true;
    if (entry.offset != 0 || entry.bytes < buffer_size) return true;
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
        // Inputs are never unmapped dirty, and the failure path passes written as false, so no
        // entry is marked dirty there.
        memory_ops.buffer_unmap[kind](context->backend, entry.buffer, written && entry.mode != HOST_MAP_INPUT);
        entry.data = nullptr;
    }
}

}  // namespace

kr_status_t host_map_all(device_context_t *context, host_map_t *maps, int32_t count) {
    const uint32_t kind = context->backend_kind;
    for (int32_t i = 0; i < count; i++) {
        host_map_t &entry = maps[i];
        entry.data = nullptr;
        if (entry.bytes == 0 && entry.buffer == nullptr) continue;
        if (entry.buffer == nullptr) {
            error_stack_push(&ERROR_ARGUMENT_NULL, entry.name);
            return KR_STATUS_INVALID_ARGUMENT;
        }
        if (entry.bytes == 0) continue;  // nothing is addressed: the offset does not matter
        const int64_t size = memory_ops.buffer_size[kind](context->backend, entry.buffer);
        // Comparing bytes with size - offset, once offset <= size is known, avoids computing
        // offset + bytes. With size 100, offset 96 and bytes 8, the test 8 > 4 rejects the range.
        if (entry.offset < 0 || entry.bytes < 0 || entry.offset > size || entry.bytes > size - entry.offset) {
            error_stack_push(&ERROR_BUFFER_RANGE, entry.name, static_cast<long long>(entry.offset),
                             static_cast<long long>(entry.offset + entry.bytes), static_cast<long long>(size));
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    for (int32_t i = 0; i < count; i++) {
        host_map_t &entry = maps[i];
        if (entry.buffer == nullptr) continue;
        const int64_t size = memory_ops.buffer_size[kind](context->backend, entry.buffer);
        void *base = memory_ops.buffer_map[kind](context->backend, entry.buffer, maps_read(maps, count, i, size));
        if (base == nullptr) {
            // Passing i as the count unmaps only entries 0 to i-1, since the failed entry holds no
            // view.
            unmap_entries(context, maps, i, false);
            error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
            return KR_STATUS_OUT_OF_MEMORY;
        }
        // An empty range gets the unshifted base, because its offset was never checked.
        entry.data = static_cast<uint8_t *>(base) + (entry.bytes > 0 ? entry.offset : 0);
    }
    return KR_STATUS_SUCCESS;
}

void host_unmap_all(device_context_t *context, host_map_t *maps, int32_t count) {
    unmap_entries(context, maps, count, true);
}
