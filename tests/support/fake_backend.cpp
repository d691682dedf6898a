/*
 * Implements the memory operations of the BACKEND_TEST slot over host memory, so device code can
 * run in tests and be observed. Each buffer is a calloc'd fake_buffer_t with zeroed data, passed
 * around as an opaque buffer_t. Alloc, free, host alloc and free, and destroy update the counters
 * and the calls log of the fake_backend_t passed as the backend pointer. With copy_mapping set,
 * map and unmap go through one per-buffer copy shared by nested maps; without it, map returns the
 * data itself and unmap does nothing. fake_backend_context installs the ops before it calls
 * device_context_create.
 */
#include "support/fake_backend.h"

#include <stdlib.h>
#include <string.h>

#include "core/backend.h"

namespace {

// Handed out as buffer_t by reinterpret_cast, and every op casts it back with as_buffer, so only
// pointers made by fake_alloc may be passed to these ops.
struct fake_buffer_t {
    int32_t size;
    int32_t flags;
    unsigned char *data;
    unsigned char *copy;  // the mapped copy while copy_mapping maps are open
    // Number of open copy maps: the copy is allocated when this rises from zero and freed when it
    // falls back to zero.
    int map_count;
};

fake_backend_t *as_fake(void *backend) { return static_cast<fake_backend_t *>(backend); }
fake_buffer_t *as_buffer(buffer_t *buffer) { return reinterpret_cast<fake_buffer_t *>(buffer); }

buffer_t *fake_alloc(void *backend, int32_t size, int32_t flags) {
    fake_backend_t *fake = as_fake(backend);
    fake_buffer_t *buffer = static_cast<fake_buffer_t *>(calloc(1, sizeof(fake_buffer_t)));
    buffer->size = size;
    buffer->flags = flags;
    // A zero or negative size still gets one byte, while the size field keeps the value asked for.
    buffer->data = static_cast<unsigned char *>(calloc(1, size > 0 ? size : 1));
    fake->buffer_allocs++;
    fake->buffers_alive++;
    // A 400-byte buffer with flags 0 logs "alloc 400 0".
    fake->calls.push_back("alloc " + std::to_string(size) + " " + std::to_string(flags));
    return reinterpret_cast<buffer_t *>(buffer);
}

void fake_free(void *backend, buffer_t *opaque) {
    // Freeing null returns before the counters, so it is neither counted nor logged.
    if (opaque == nullptr) return;
    fake_backend_t *fake = as_fake(backend);
    fake_buffer_t *buffer = as_buffer(opaque);
    fake->buffer_frees++;
    fake->buffers_alive--;
    fake->calls.push_back("free " + std::to_string(buffer->size));
    // Also releases a copy left by a map that was never closed; free of null does nothing.
    free(buffer->copy);
    free(buffer->data);
    free(buffer);
}

kr_status_t fake_write(void *, buffer_t *opaque, const void *source, int32_t offset, int32_t size) {
    // Offset and size are used as given; the caller keeps them inside the buffer.
    memcpy(as_buffer(opaque)->data + offset, source, size);
    return KR_STATUS_SUCCESS;
}

kr_status_t fake_read(void *, buffer_t *opaque, void *destination, int32_t offset, int32_t size) {
    memcpy(destination, as_buffer(opaque)->data + offset, size);
    return KR_STATUS_SUCCESS;
}

void *fake_map(void *backend, buffer_t *opaque, bool read) {
    fake_buffer_t *buffer = as_buffer(opaque);
    // Without copy_mapping, the map is the buffer's own bytes, so writes land at once and unmap
    // has nothing to copy.
    if (!as_fake(backend)->copy_mapping) return buffer->data;
    // Only the first open map allocates the copy; nested maps return that same copy and only raise
    // the count.
    if (buffer->map_count++ == 0) {
        buffer->copy = static_cast<unsigned char *>(malloc(buffer->size > 0 ? buffer->size : 1));
        // A read map starts from the current bytes. A write-only map starts filled with 0xFF
        // bytes, so any part the caller leaves unwritten shows after a dirty unmap.
        if (read) {
            memcpy(buffer->copy, buffer->data, buffer->size);
        } else {
            memset(buffer->copy, 0xFF, buffer->size);  // NaN pattern for floats
        }
    } else if (read) {
        // Nested maps share the copy; a read map refreshes nothing already written.
    }
    return buffer->copy;
}

void fake_unmap(void *backend, buffer_t *opaque, bool dirty) {
    fake_buffer_t *buffer = as_buffer(opaque);
    if (!as_fake(backend)->copy_mapping) return;
    // A dirty unmap writes back the whole copy, even while other maps stay open, including bytes a
    // write-only map never touched.
    if (dirty) memcpy(buffer->data, buffer->copy, buffer->size);
    if (--buffer->map_count == 0) {
        free(buffer->copy);
        buffer->copy = nullptr;
    }
}

void *fake_host_alloc(void *backend, int32_t size) {
    fake_backend_t *fake = as_fake(backend);
    // A refused host allocation is neither counted nor logged, so host_allocs counts only
    // successful ones.
    if (fake->fail_host_alloc) return nullptr;
    fake->host_allocs++;
    fake->calls.push_back("host_alloc");
    return malloc(size);
}

void fake_host_free(void *backend, void *pointer) {
    fake_backend_t *fake = as_fake(backend);
    fake->host_frees++;
    fake->calls.push_back("host_free");
    free(pointer);
}

void fake_destroy(void *backend) {
    fake_backend_t *fake = as_fake(backend);
    // Only counts and logs; the test keeps ownership of the fake_backend_t.
    fake->destroys++;
    fake->calls.push_back("destroy");
}

int32_t fake_size(void *, buffer_t *opaque) { return as_buffer(opaque)->size; }

}  // namespace

// Assigns every slot again on each call, so repeated calls leave the same table.
void fake_backend_install_memory_ops() {
    memory_ops.buffer_alloc[BACKEND_TEST] = fake_alloc;
    memory_ops.buffer_write[BACKEND_TEST] = fake_write;
    memory_ops.buffer_map[BACKEND_TEST] = fake_map;
    memory_ops.buffer_unmap[BACKEND_TEST] = fake_unmap;
    memory_ops.buffer_read[BACKEND_TEST] = fake_read;
    memory_ops.buffer_free[BACKEND_TEST] = fake_free;
    memory_ops.host_alloc[BACKEND_TEST] = fake_host_alloc;
    memory_ops.host_free[BACKEND_TEST] = fake_host_free;
    memory_ops.backend_destroy[BACKEND_TEST] = fake_destroy;
    memory_ops.buffer_size[BACKEND_TEST] = fake_size;
}

device_context_t *fake_backend_context(fake_backend_t *backend) {
    fake_backend_install_memory_ops();
    device_context_t *context = nullptr;
    // Any failing status gives null instead of a context.
    if (device_context_create(BACKEND_TEST, backend, &context) != KR_STATUS_SUCCESS) return nullptr;
    return context;
}

// Direct access to the backing bytes, bypassing map and copy, for checking what a write-back
// stored.
void *fake_buffer_data(buffer_t *buffer) { return as_buffer(buffer)->data; }
