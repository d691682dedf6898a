/*
 * Dispatches ops to a backend implementation or to the host fallback, and manages the device
 * context's lifetime and its scratch-buffer cache. Creation zeroes the context and runs the op
 * state-create hooks in op order. Destruction clears the cache and destroys op states in reverse
 * order. It then frees the context through the backend's host_free, and only after that destroys
 * the backend. All memory goes through the memory_ops tables indexed by the backend kind.
 */
#include "core/device_context.h"

#include <assert.h>
#include <string.h>

#include "core/error_stack.h"

// The backend slot is tried first unless the generic-only flag is set. Any backend status except
// KR_STATUS_INVALID_ARGUMENT, failures included, is returned as is. Only that one status, or a
// missing slot, reaches the host implementation.
kr_status_t run_op(device_context_t *context, uint32_t op, const void *args) {
    assert(op < OP_COUNT && "op id out of range");
    backend_op_slots *slots = backend_op_table[op];
    if (slots != nullptr && (context->flags & DEVICE_FLAG_GENERIC_ONLY) == 0) {
        backend_op_fn implementation = (*slots)[context->backend_kind];
        if (implementation != nullptr) {
            kr_status_t status = implementation(context->backend, context->op_state[op], args);
            if (status != KR_STATUS_INVALID_ARGUMENT) return status;
        }
    }
    generic_op_fn host = generic_op_table[op];
    if (host == nullptr) return KR_STATUS_INVALID_ARGUMENT;
    return host(context, args);
}

namespace {

void destroy_op_states(uint32_t kind, void *backend, void **op_state, int32_t count) {
    // Walking down from count - 1 destroys states in the reverse of creation order. It nulls every
    // slot below count, even where the kind has no destroy hook.
    for (int32_t op = count - 1; op >= 0; op--) {
        op_state_destroy_fn destroy = (*op_state_destroy_table[op])[kind];
        if (destroy != nullptr) destroy(backend, op_state[op]);
        op_state[op] = nullptr;
    }
}

}  // namespace

kr_status_t device_context_create(backend_kind_t kind, void *backend, device_context_t **out) {
    device_context_t *context =
        static_cast<device_context_t *>(memory_ops.host_alloc[kind](backend, sizeof(device_context_t)));
    if (context == nullptr) {
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // Zeroing leaves flags at 0, every op_state null and every scratch slot empty, which the
    // destroy and scratch loops rely on.
    memset(context, 0, sizeof(*context));
    context->backend_kind = kind;
    context->backend = backend;
    context->reference_count = 1;

    for (uint32_t op = 0; op < OP_COUNT; op++) {
        op_state_create_fn create = (*op_state_create_table[op])[kind];
        if (create == nullptr) continue;
        kr_status_t status = create(backend, &context->op_state[op]);
        if (status != KR_STATUS_SUCCESS) {
            error_stack_push(&ERROR_OPERATOR_FAILED, "init");
            // Release what earlier hooks built, so a failed creation leaks
            // no pipelines that would keep the device alive.
            destroy_op_states(kind, backend, context->op_state, static_cast<int32_t>(op));
            // Only the context memory is freed here; the backend handle is left for the caller to
            // destroy.
            memory_ops.host_free[kind](backend, context);
            return status;
        }
    }
    *out = context;
    return KR_STATUS_SUCCESS;
}

void device_context_destroy(device_context_t *context) {
    if (context == nullptr) return;
    // Cached buffers are freed through the backend first, while the context and backend are still
    // alive.
    scratch_clear(context);
    // The context memory is returned through the backend before the backend
    // itself is destroyed, so keep what is needed afterwards.
    const uint32_t kind = context->backend_kind;
    void *backend = context->backend;
    destroy_op_states(kind, backend, context->op_state, OP_COUNT);
    memory_ops.host_free[kind](backend, context);
    if (memory_ops.backend_destroy[kind] != nullptr) memory_ops.backend_destroy[kind](backend);
}

buffer_t *scratch_acquire(device_context_t *context, int32_t size) {
    const uint32_t kind = context->backend_kind;
    scratch_entry_t *best = nullptr;
    int32_t best_size = 0;
    // The loop stops at the first exact size; otherwise it keeps the smallest strictly larger
    // buffer. For example, with 4096, 1024 and 2048 bytes cached, a request for 1500 takes the
    // 2048 one. Smaller buffers are never returned.
    for (scratch_entry_t &entry : context->scratch) {
        if (entry.buffer == nullptr) continue;
        const int32_t entry_size = memory_ops.buffer_size[kind](context->backend, entry.buffer);
        if (entry_size == size) {
            best = &entry;
            break;
        }
        if (entry_size > size && (best == nullptr || entry_size < best_size)) {
            best = &entry;
            best_size = entry_size;
        }
    }
    if (best != nullptr) {
        buffer_t *buffer = best->buffer;
        // Emptying the slot hands ownership to the caller, who gives the buffer back through
        // scratch_release.
        best->buffer = nullptr;
        return buffer;
    }
    return memory_ops.buffer_alloc[kind](context->backend, size, 0);
}

void scratch_release(device_context_t *context, buffer_t *buffer) {
    if (buffer == nullptr) return;
    const uint32_t kind = context->backend_kind;
#ifndef NDEBUG
    for (const scratch_entry_t &entry : context->scratch) {
        assert(entry.buffer != buffer && "scratch buffer released twice");
    }
#endif
    // Each release ages every stored buffer by one, so a buffer stored with age 0 is freed on the
    // 129th later release unless it is acquired before then.
    for (scratch_entry_t &entry : context->scratch) {
        if (entry.buffer == nullptr) continue;
        entry.age++;
        if (entry.age > SCRATCH_MAX_AGE) {
            memory_ops.buffer_free[kind](context->backend, entry.buffer);
            entry.buffer = nullptr;
        }
    }
    scratch_entry_t *chosen = nullptr;
    for (scratch_entry_t &entry : context->scratch) {
        if (entry.buffer == nullptr) {
            chosen = &entry;
            break;
        }
    }
    // With all slots full, the first slot with the highest age is evicted and its buffer freed to
    // make room.
    if (chosen == nullptr) {
        chosen = &context->scratch[0];
        for (scratch_entry_t &entry : context->scratch) {
            if (entry.age > chosen->age) chosen = &entry;
        }
        memory_ops.buffer_free[kind](context->backend, chosen->buffer);
    }
    chosen->buffer = buffer;
    chosen->age = 0;
}

void scratch_clear(device_context_t *context) {
    for (scratch_entry_t &entry : context->scratch) {
        if (entry.buffer == nullptr) continue;
        memory_ops.buffer_free[context->backend_kind](context->backend, entry.buffer);
        entry.buffer = nullptr;
    }
}

buffer_t *alloc_buffer(uint32_t kind, void *backend, int32_t size) {
    return memory_ops.buffer_alloc[kind](backend, size, 0);
}

buffer_t *alloc_work_buffer(uint32_t kind, void *backend, int32_t size) {
    return memory_ops.buffer_alloc[kind](backend, size, BUFFER_FLAG_WORK);
}

void free_buffer(uint32_t kind, void *backend, buffer_t *buffer) { memory_ops.buffer_free[kind](backend, buffer); }

void unmap_buffer_dirty(uint32_t kind, void *backend, buffer_t *buffer) {
    memory_ops.buffer_unmap[kind](backend, buffer, true);
}

void free_host_memory(uint32_t kind, void *backend, void *pointer) { memory_ops.host_free[kind](backend, pointer); }
