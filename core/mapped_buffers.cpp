/*
 * Maps buffers through the backend's memory-op table and records each view, so
 * mapped_buffers_unmap_all can release them most recent first with the dirty flag given at map
 * time.
 */
#include "core/mapped_buffers.h"

#include <assert.h>

#include "core/error_stack.h"

void *mapped_buffers_map(mapped_buffers_t *maps, buffer_t *buffer, bool read, bool dirty) {
    assert(maps->count < MAPPED_BUFFERS_MAX && "too many mapped buffers");
    device_context_t *context = maps->context;
    void *view = memory_ops.buffer_map[context->backend_kind](context->backend, buffer, read);
    if (view == nullptr) {
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return nullptr;
    }
    // A failed map records nothing, so the unmap loop never touches a buffer that has no view.
    maps->buffers[maps->count] = buffer;
    maps->dirty[maps->count] = dirty;
    maps->count++;
    return view;
}

void mapped_buffers_unmap_all(mapped_buffers_t *maps) {
    device_context_t *context = maps->context;
    while (maps->count > 0) {
        maps->count--;
        memory_ops.buffer_unmap[context->backend_kind](context->backend, maps->buffers[maps->count],
                                                        maps->dirty[maps->count]);
    }
}
