// Backend kinds, the memory-op interface and the buffer handle.
//
// Every backend-specific operation is a `backend_slots` array: one function
// pointer per backend kind, a null slot meaning the backend lacks the
// operation. Callers pick the slot of their device context's kind.
#pragma once

#include <stdint.h>

#include "core/status.h"

enum backend_kind_t : uint32_t {
    BACKEND_CPU = 0,
    BACKEND_CUDA = 1,
    BACKEND_D3D12 = 2,
    // Kind 3 is never used by the library. Tests install fake backends there.
    BACKEND_TEST = 3,
    BACKEND_METAL = 4,
};
#define BACKEND_KIND_COUNT 5

// Opaque device buffer, owned by the backend that allocated it (the CPU
// backend's record is cpu_buffer_t). Bytes are reached only through the
// memory ops below, or directly by that backend's own op implementations.
struct buffer_t;

// Flags given to buffer_alloc and recorded in the buffer.
// Work memory (caches, scratch): freed and grown while a model lives.
#define BUFFER_FLAG_WORK 2
// A model's weights: written only while the model loads, read-only after.
// The CPU backend packs these into one region per load and later moves
// them into large pages by copying (see cpu_load_arena_begin).
#define BUFFER_FLAG_WEIGHTS 4

// The twelve memory operations, in the order of `memory_ops`.
typedef void (*free_device_list_fn)(char **names, int32_t count);
typedef kr_status_t (*list_devices_fn)(char ***names, int32_t *count);
typedef buffer_t *(*buffer_alloc_fn)(void *backend, int32_t size, int32_t flags);
typedef kr_status_t (*buffer_write_fn)(void *backend, buffer_t *buffer, const void *source, int32_t offset,
                                       int32_t size);
// A host view of the whole buffer. With `read` set it holds the buffer's
// contents; with it clear its bytes are undefined until written (a backend
// whose view is a copy may skip the download). Null on failure.
typedef void *(*buffer_map_fn)(void *backend, buffer_t *buffer, bool read);
// Ends one mapping. With `dirty` set the whole view becomes the buffer's
// contents; with it clear, writes through the view may be lost.
typedef void (*buffer_unmap_fn)(void *backend, buffer_t *buffer, bool dirty);
typedef kr_status_t (*buffer_read_fn)(void *backend, buffer_t *buffer, void *destination, int32_t offset,
                                      int32_t size);
typedef void (*buffer_free_fn)(void *backend, buffer_t *buffer);
typedef void *(*host_alloc_fn)(void *backend, int32_t size);
typedef void (*host_free_fn)(void *backend, void *pointer);
typedef void (*backend_destroy_fn)(void *backend);
typedef int32_t (*buffer_size_fn)(void *backend, buffer_t *buffer);

struct memory_ops_t {
    free_device_list_fn free_device_list[BACKEND_KIND_COUNT];  // frees `count` strings, then the array
    list_devices_fn list_devices[BACKEND_KIND_COUNT];          // one string per device; takes no handle
    buffer_alloc_fn buffer_alloc[BACKEND_KIND_COUNT];          // null on failure, pushes nothing
    buffer_write_fn buffer_write[BACKEND_KIND_COUNT];          // host -> buffer at a byte offset
    buffer_map_fn buffer_map[BACKEND_KIND_COUNT];              // see buffer_map_fn
    buffer_unmap_fn buffer_unmap[BACKEND_KIND_COUNT];          // see buffer_unmap_fn
    buffer_read_fn buffer_read[BACKEND_KIND_COUNT];            // buffer -> host from a byte offset
    buffer_free_fn buffer_free[BACKEND_KIND_COUNT];            // null is ignored
    host_alloc_fn host_alloc[BACKEND_KIND_COUNT];              // host memory tied to the backend
    host_free_fn host_free[BACKEND_KIND_COUNT];                // returns host_alloc memory
    backend_destroy_fn backend_destroy[BACKEND_KIND_COUNT];    // destroys the handle and all it owns
    buffer_size_fn buffer_size[BACKEND_KIND_COUNT];            // size in bytes given at allocation
};

// Filled with the backends of this build (the CPU in every build). Slot
// BACKEND_TEST is empty unless a test installs a fake backend.
extern memory_ops_t memory_ops;
