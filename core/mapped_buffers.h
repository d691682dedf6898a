// Mapping the buffers of one host op implementation.
//
// A host implementation maps every buffer it touches, computes on the host
// views and unmaps them all at the end. This record keeps what was mapped
// so that a failed map (a backend out of host memory) can unmap the views
// already taken before the op returns.
#pragma once

#include <stdint.h>

#include "core/device_context.h"

#define MAPPED_BUFFERS_MAX 12

struct mapped_buffers_t {
    device_context_t *context;
    int32_t count;
    buffer_t *buffers[MAPPED_BUFFERS_MAX];
    bool dirty[MAPPED_BUFFERS_MAX];  // unmap flag of each view
};

static inline void mapped_buffers_init(mapped_buffers_t *maps, device_context_t *context) {
    maps->context = context;
    maps->count = 0;
}

// Maps `buffer` (contents read when `read` is set) and records that it is to
// be unmapped with `dirty`. Null when the backend cannot map it: 803 is then
// pushed and the caller unmaps the others with mapped_buffers_unmap_all and
// returns status 1.
void *mapped_buffers_map(mapped_buffers_t *maps, buffer_t *buffer, bool read, bool dirty);

// Unmaps every view, the most recent first.
void mapped_buffers_unmap_all(mapped_buffers_t *maps);
