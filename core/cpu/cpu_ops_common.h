// Helpers shared by the CPU op implementations.
#pragma once

#include <stdint.h>

#include "core/cpu/cpu_device.h"

// True when [offset, offset + bytes) lies inside the CPU buffer (computed in
// 64 bits). An empty range is always inside. CPU ops decline (status 3) a
// record whose ranges fail this, so that the host implementation reports it.
static inline bool cpu_range_inside(buffer_t *buffer, int64_t offset, int64_t bytes) {
    if (bytes == 0) return true;
    if (buffer == nullptr || offset < 0 || bytes < 0) return false;
    const int64_t size = reinterpret_cast<cpu_buffer_t *>(buffer)->size;
    return offset <= size && bytes <= size - offset;
}
