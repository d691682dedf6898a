// Mapping the buffers of a host implementation.
//
// A host implementation lists the buffers it touches, each with the byte
// range it reads or writes, in record order (output first). host_map_all
// checks every range against its buffer's size, then maps the buffers in
// list order; host_unmap_all releases them in reverse order (the last input
// first, the output last), each dirty or clean as its mode says.
#pragma once

#include <stdint.h>

#include "core/device_context.h"
#include "core/error_stack.h"

enum host_map_mode_t : uint8_t {
    HOST_MAP_INPUT,   // mapped with read, unmapped clean
    HOST_MAP_UPDATE,  // mapped with read, unmapped dirty (outputs the op reads, in-place rows)
    // Written by the op: unmapped dirty, and mapped without read only when
    // the op writes the whole buffer and no other entry maps the same buffer.
    // A backend whose mapping is a copy writes the whole copy back at a dirty
    // unmap; a copy made without read would carry undefined bytes over every
    // byte the op does not write.
    HOST_MAP_OUTPUT,
};

struct host_map_t {
    const char *name;       // argument name for messages ("output", "input", ...)
    buffer_t *buffer;       // may be null only when `bytes` is 0
    int64_t offset;         // first byte the op touches
    int64_t bytes;          // bytes touched from `offset`; 0 when the op touches none
    host_map_mode_t mode;
    uint8_t *data;          // set by host_map_all: the mapped base plus `offset` (the base for an empty range)
};

// Checks and maps `count` entries. A non-empty range outside its buffer
// (negative offset, or offset + bytes past the buffer size, computed in 64
// bits) pushes 101 and returns 3; a missing buffer with a non-empty range
// pushes 100 and returns 3; a failed map pushes 803 and returns 1 after
// unmapping what was mapped. Entries with a null buffer and an empty range
// are not mapped (data stays null).
kr_status_t host_map_all(device_context_t *context, host_map_t *maps, int32_t count);

// Unmaps the entries host_map_all mapped, last first.
void host_unmap_all(device_context_t *context, host_map_t *maps, int32_t count);

// Byte count of `count` elements of `size` bytes, 0 for a negative count.
static inline int64_t host_bytes(int64_t count, int64_t size) { return count > 0 ? count * size : 0; }

// The mapped range of an entry as float32 elements.
static inline float *host_floats(const host_map_t &entry) { return reinterpret_cast<float *>(entry.data); }

// Number of entries of a host_map_t array.
#define HOST_MAP_COUNT(maps) static_cast<int32_t>(sizeof(maps) / sizeof((maps)[0]))

// Body of the host ops that map n floats of `input` to n floats of `output`
// one element at a time (the output may be the input range).
template <typename function_t>
kr_status_t host_map_floats(device_context_t *context, buffer_t *output, buffer_t *input, int32_t n,
                            int32_t output_offset, int32_t input_offset, function_t function) {
    const int64_t bytes = host_bytes(n, 4);
    host_map_t maps[] = {
        {"output", output, output_offset, bytes, HOST_MAP_OUTPUT, nullptr},
        {"input", input, input_offset, bytes, HOST_MAP_INPUT, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "86c3e0f");
    float *y = host_floats(maps[0]);
    const float *x = host_floats(maps[1]);
    for (int64_t i = 0; i < n; i++) y[i] = function(x[i]);
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}
