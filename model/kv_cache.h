// The key-value cache of one attention layer.
//
// Keys and values are stored on the device as 8-bit (or 16-bit) codes with
// a float32 intercept and slope per head and slot: value = intercept +
// slope * code. The buffers are head-major: slot s of head h holds its
// head_dim codes from element (h * capacity + s) * head_dim, and its
// intercept and slope at index h * capacity + s. Position p lives in slot
// p mod capacity, so a cache whose capacity is its window is a ring.
//
// The capacity starts at min(max_positions, KV_CACHE_INITIAL_CAPACITY) and
// doubles on demand up to max_positions. A growing cache has never wrapped
// (every position held is below the old capacity), so growth copies each
// head's slots to the start of its new region and slot s keeps position s.
//
// Every byte count is computed in 64 bits; a buffer above INT32_MAX bytes is
// refused as an allocation failure (804, status 1).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"

#define KV_CACHE_INITIAL_CAPACITY 8192

enum kv_element_kind : int32_t {
    KV_CODES_U8 = 0,   // 1-byte codes, slope (max - min) / 255
    KV_CODES_U16 = 1,  // 2-byte little-endian codes, slope (max - min) / 65535
};

struct kv_cache_t {
    device_context_t *context;
    int32_t capacity;       // slots per head now; the ring size of the append and attention ops
    int32_t max_positions;  // the largest capacity: the context length, or a sliding window
    int32_t num_kv_heads;
    int32_t head_dim;
    int32_t element_kind;        // kv_element_kind
    buffer_t *key_codes;         // codes [num_kv_heads][capacity][head_dim]
    buffer_t *key_intercepts;    // float32 [num_kv_heads][capacity]
    buffer_t *key_slopes;        // float32 [num_kv_heads][capacity]
    buffer_t *value_codes;       // codes [num_kv_heads][capacity][head_dim]
    buffer_t *value_intercepts;  // float32 [num_kv_heads][capacity]
    buffer_t *value_slopes;      // float32 [num_kv_heads][capacity]
};

// Bytes per code of an element kind (1 or 2).
static inline int32_t kv_element_size(int32_t element_kind) { return element_kind == KV_CODES_U16 ? 2 : 1; }

// Creates an empty cache of capacity min(max_positions, 8192). The sizes
// must be >= 1 and the element kind 0 or 1 (else 101, status 3). A failure
// frees what was built and leaves `*out` null.
kr_status_t create_kv_cache(device_context_t *context, int32_t max_positions, int32_t num_kv_heads, int32_t head_dim,
                            int32_t element_kind, kv_cache_t **out);

// The capacity a table growing with the positions used takes to hold
// `needed` of them: `capacity` doubled until it is >= needed, capped at
// max_positions. The caches and the rotary tables grow in these steps.
static inline int64_t grown_capacity(int32_t capacity, int32_t needed, int32_t max_positions) {
    int64_t grown = capacity;
    while (grown < needed) grown *= 2;
    return grown < max_positions ? grown : max_positions;
}

// Makes the cache hold at least `needed` positions as far as max_positions
// allows: doubles the capacity until it is >= needed (capped at
// max_positions) and copies every head's slots on the device. Does nothing
// when the capacity already suffices or has reached max_positions. On
// failure the cache is exactly as it was.
kr_status_t grow_kv_cache(kv_cache_t *cache, int32_t needed);

// Frees the six buffers (value slopes first, key codes last) and the record.
// Null is ignored.
void destroy_kv_cache(kv_cache_t *cache);

// Appends slots 0 .. count-1 of every head to a context file: six arrays in
// field order, heads in order, 2 * heads * count * (head_dim * element size
// + 8) bytes in all. count must lie in [0, capacity] (else 101, status 3).
kr_status_t save_kv_cache(kv_cache_t *cache, FILE *file, int32_t count);

// Grows the cache to `count` positions and reads what save_kv_cache wrote.
// count outside [0, max_positions] is refused (210, status 3) before
// anything is read.
kr_status_t load_kv_cache(kv_cache_t *cache, FILE *file, int32_t count);

// Maps `buffer` for reading and writes `rows` runs of `elements_per_row`
// elements of `element_size` bytes, the runs `row_stride` elements apart
// from byte 0. Returns 2 at a short write and 1 when the mapping fails;
// pushes nothing. The ranges must lie inside the buffer (3 otherwise).
kr_status_t write_buffer_to_file(device_context_t *context, FILE *file, buffer_t *buffer, int32_t element_size,
                                 int32_t rows, int32_t row_stride, int32_t elements_per_row);

// The mirror of write_buffer_to_file: reads the runs into a mapping and
// unmaps it dirty. The mapping is taken with read, so the bytes between the
// runs keep their contents on a backend whose mapping is a copy.
kr_status_t read_buffer_from_file(device_context_t *context, FILE *file, buffer_t *buffer, int32_t element_size,
                                  int32_t rows, int32_t row_stride, int32_t elements_per_row);
