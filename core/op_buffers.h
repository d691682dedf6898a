// Byte counts of op buffers, size checks and host mappings, shared by host
// implementations and backend implementations of the compute ops.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "core/device_context.h"
#include "core/error_stack.h"

// The product of non-negative `factors` (element counts and the element
// size) as a byte count. False when a factor is negative or the product
// exceeds INT32_MAX, the largest buffer size a backend can hand out. A zero
// factor makes the product 0 whatever the others are.
inline bool op_byte_count(std::initializer_list<int64_t> factors, int64_t *bytes) {
    for (int64_t factor : factors) {
        if (factor < 0) return false;
        if (factor == 0) {
            *bytes = 0;
            return true;
        }
    }
    int64_t product = 1;
    for (int64_t factor : factors) {
        if (__builtin_mul_overflow(product, factor, &product) || product > INT32_MAX) return false;
    }
    *bytes = product;
    return true;
}

// True when `buffer` holds at least `bytes` bytes. Nothing is needed of a
// buffer that the op does not touch (bytes 0); a backend without a size
// slot cannot be checked and passes.
inline bool op_buffer_holds(uint32_t kind, void *backend, buffer_t *buffer, int64_t bytes) {
    if (bytes == 0) return true;
    if (buffer == nullptr) return false;
    buffer_size_fn size = memory_ops.buffer_size[kind];
    return size == nullptr || size(backend, buffer) >= bytes;
}

// Maps `count` buffers of the context in order, each with the read flag, into
// views[0 .. count). When a mapping fails, the ones made so far are unmapped
// clean in reverse order, ERROR_HOST_OBJECT_ALLOC is pushed and 1 returned:
// nothing may be computed through a missing view.
inline kr_status_t op_map_buffers(device_context_t *context, buffer_t *const *buffers, void **views, int count) {
    const uint32_t kind = context->backend_kind;
    for (int i = 0; i < count; i++) {
        views[i] = memory_ops.buffer_map[kind](context->backend, buffers[i], true);
        if (views[i] == nullptr) {
            for (int j = i - 1; j >= 0; j--) memory_ops.buffer_unmap[kind](context->backend, buffers[j], false);
            error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    return KR_STATUS_SUCCESS;
}

inline void op_unmap_buffer(device_context_t *context, buffer_t *buffer, bool dirty) {
    memory_ops.buffer_unmap[context->backend_kind](context->backend, buffer, dirty);
}
