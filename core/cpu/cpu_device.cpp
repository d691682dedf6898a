#include "core/cpu/cpu_device.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "core/error_stack.h"
#include "core/platform.h"

// Allocations of at least this many bytes start on a 2 MB boundary and ask
// the system for 2 MB pages: a one-row product streams every weight once
// per token, and with 4 KB pages its reads miss the address-translation
// cache every few kilobytes of each stream.
#define CPU_LARGE_PAGE_BYTES (2ll << 20)

void *cpu_aligned_alloc(int64_t size) {
    if (size < 0) return nullptr;
    if (size < CPU_LARGE_PAGE_BYTES) {
        return platform_aligned_alloc(32, static_cast<size_t>(size));
    }
    // A last partial 2 MB piece joins the large pages when rounding it up
    // adds at most an eighth to the allocation; otherwise it keeps small
    // pages and no memory beyond the request is touched.
    const int64_t whole = size & ~(CPU_LARGE_PAGE_BYTES - 1);
    const int64_t rounded = size == whole ? size : whole + CPU_LARGE_PAGE_BYTES;
    const int64_t reserved = rounded - size <= size / 8 ? rounded : size;
    void *pointer = platform_aligned_alloc(CPU_LARGE_PAGE_BYTES, static_cast<size_t>(reserved));
    if (pointer == nullptr) return nullptr;
    platform_advise_large_pages(pointer, reserved == rounded ? rounded : whole);
    return pointer;
}

void cpu_aligned_free(void *pointer) { platform_aligned_free(pointer); }

// How far beyond the last carved buffer the arena's helpers may fault
// pages in. Enough to keep them ahead of the loader into the next buffers
// (the loader fills the buffer it has just allocated while the helpers work
// on what follows); bounded, because the region is an upper bound of the
// buffers to come: the file also holds small tables that take their own
// memory, and pages faulted beyond the last buffer add to the peak memory
// of the load until the arena ends.
#define CPU_LOAD_ARENA_AHEAD_BYTES (8 * CPU_LARGE_PAGE_BYTES)
// Buffers from this size on are carved from an open arena. Smaller ones
// than the large pages too: the system would map each of those on its own,
// and a new mapping waits for every helper's request in flight.
#define CPU_LOAD_ARENA_MIN_BYTES (128 << 10)
// Carved buffers follow each other at this alignment: the whole region gets
// large pages, so a buffer needs no 2 MB boundary of its own.
#define CPU_LOAD_ARENA_ALIGNMENT 64
// Regions from this size on move into large pages after the load. Weights
// within the reach of the address-translation cache with small pages gain
// nothing from the move.
#define CPU_LOAD_ARENA_MOVE_MIN_BYTES (8 * CPU_LARGE_PAGE_BYTES)

// The region is loaded with small pages and moved into large pages after
// the load, on a thread of its own, while the model already runs. A fresh
// 2 MB page can cost the system far more to back on its first touch than
// 512 small ones (on a virtual machine, about 4 ms, as the host backs it
// anew), and done during the load that cost fell between the loader's
// reads. The move copies the weights, which nothing writes after the load.
struct cpu_load_arena_t {
    char *base;     // 2 MB-aligned start of the region
    int64_t bytes;  // mapped bytes from base; after the arena ends, only the part holding buffers
    int64_t used;   // carved bytes from base
    void *prefault; // the helpers faulting the region in while the arena is open, else null
    void *collapse; // the thread moving the region into large pages after the load, else null
    bool loaded;    // the arena has ended: its buffers are only read from here on
    // Live buffers carved from the region, plus one while the arena is
    // open. Buffers may be freed on any thread; the last one unmaps the region.
    std::atomic<int64_t> references;
};

namespace {

int64_t round_up(int64_t value, int64_t step) { return (value + step - 1) & ~(step - 1); }

void release_arena_reference(cpu_load_arena_t *arena) {
    if (arena->references.fetch_sub(1) != 1) return;
    platform_collapse_stop(arena->collapse);
    platform_unmap_region(arena->base, arena->bytes);
    delete arena;
}

// The next slice of the device's open arena for a buffer of `size` bytes,
// or null when no arena is open, the buffer holds no weights or is small,
// or the slice does not fit.
void *carve_from_arena(void *backend, int64_t size, int32_t flags, cpu_load_arena_t **arena_out) {
    cpu_load_arena_t *arena = backend == nullptr ? nullptr : static_cast<cpu_device_t *>(backend)->load_arena;
    if (arena == nullptr || (flags & BUFFER_FLAG_WEIGHTS) == 0 || size < CPU_LOAD_ARENA_MIN_BYTES) return nullptr;
    const int64_t start = round_up(arena->used, CPU_LOAD_ARENA_ALIGNMENT);
    if (size > arena->bytes - start) return nullptr;
    arena->used = start + size;
    arena->references.fetch_add(1);
    platform_prefault_allow(arena->prefault, arena->used + CPU_LOAD_ARENA_AHEAD_BYTES);
    *arena_out = arena;
    return arena->base + start;
}

}  // namespace

// The arena's carving is not locked: while it is open, only the loading
// thread allocates on the device (a device loads one model at a time).
bool cpu_load_arena_begin(cpu_device_t *device, int64_t bytes) {
    if (device == nullptr || device->load_arena != nullptr || bytes <= 0) return false;
    const int64_t rounded = round_up(bytes, CPU_LARGE_PAGE_BYTES);
    void *base = platform_map_region(rounded);
    if (base == nullptr) return false;
    cpu_load_arena_t *arena = new (std::nothrow) cpu_load_arena_t;
    if (arena == nullptr) {
        platform_unmap_region(base, rounded);
        return false;
    }
    arena->base = static_cast<char *>(base);
    arena->bytes = rounded;
    arena->used = 0;
    arena->references.store(1);
    arena->collapse = nullptr;
    arena->loaded = false;
    arena->prefault = platform_prefault_start_limited(base, rounded, CPU_LOAD_ARENA_AHEAD_BYTES);
    device->load_arena = arena;
    return true;
}

void cpu_load_arena_end(cpu_device_t *device) {
    if (device == nullptr || device->load_arena == nullptr) return;
    cpu_load_arena_t *arena = device->load_arena;
    device->load_arena = nullptr;
    platform_prefault_stop(arena->prefault);
    arena->prefault = nullptr;
    const int64_t kept = round_up(arena->used, CPU_LARGE_PAGE_BYTES);
    platform_unmap_region(arena->base + kept, arena->bytes - kept);
    arena->bytes = kept;
    arena->loaded = true;
    if (kept >= CPU_LOAD_ARENA_MOVE_MIN_BYTES) arena->collapse = platform_collapse_start(arena->base, kept);
    release_arena_reference(arena);
}

void cpu_free_device_list(char **names, int32_t count) {
    if (names == nullptr) return;
    for (int32_t i = 0; i < count; i++) free(names[i]);
    free(names);
}

// The entry's range is the machine's configured processors; its thread
// figure the processors this process may use, the count the default thread
// count halves (the same number where the process may use every processor
// without a limit).
kr_status_t cpu_list_devices(char ***names, int32_t *count) {
    const int32_t processors = platform_processor_count();
    if (processors <= 0) return KR_STATUS_RUNTIME_ERROR;
    const int32_t usable = platform_usable_processor_count();
    char **list = static_cast<char **>(malloc(sizeof(char *)));
    char *entry = list == nullptr ? nullptr : string_format("cpu:[0-%d] - CPU (%d threads)", processors, usable);
    if (entry == nullptr) {
        free(list);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    list[0] = entry;
    *names = list;
    *count = 1;
    return KR_STATUS_SUCCESS;
}

buffer_t *cpu_buffer_alloc(void *backend, int32_t size, int32_t flags) {
    if (size < 0) return nullptr;
    cpu_buffer_t *buffer = static_cast<cpu_buffer_t *>(cpu_aligned_alloc(sizeof(cpu_buffer_t)));
    if (buffer == nullptr) return nullptr;
    buffer->arena = nullptr;
    // Only weights are carved: other buffers may be written after the load,
    // and arena memory only returns with the last of the model's buffers.
    buffer->data = carve_from_arena(backend, size, flags, &buffer->arena);
    if (buffer->data == nullptr) buffer->data = cpu_aligned_alloc(size);
    if (buffer->data == nullptr) {
        cpu_aligned_free(buffer);
        return nullptr;
    }
    // Arena memory is faulted in by the arena's own helpers.
    buffer->untouched = buffer->arena == nullptr && size >= 2 * CPU_LARGE_PAGE_BYTES;
    buffer->prefault = nullptr;
    buffer->size = static_cast<uint32_t>(size);
    buffer->flags = static_cast<uint32_t>(flags);
    return reinterpret_cast<buffer_t *>(buffer);
}

namespace {

// Weights carved from an arena are written only while it is open: after
// that, a write could be lost when the region moves into large pages.
[[maybe_unused]] bool written_after_load(const cpu_buffer_t *record) {
    return record->arena != nullptr && record->arena->loaded;
}

}  // namespace

kr_status_t cpu_buffer_write(void *, buffer_t *buffer, const void *source, int32_t offset, int32_t size) {
    assert(!written_after_load(reinterpret_cast<cpu_buffer_t *>(buffer)) && "weights written after the load");
    memcpy(cpu_buffer_bytes(buffer, offset), source, static_cast<size_t>(size));
    return KR_STATUS_SUCCESS;
}

// The first mapping for writing of a buffer of several 2 MB pages: while
// the caller fills it from the start, as the loader does from the model
// file, a few short-lived threads fault its pages in ahead of the caller
// until the buffer is unmapped. The system clears every fresh 2 MB page on
// its first touch (and on a virtual machine the host may first have to
// back it, which can cost more than reading it from the file); done by the
// writer alone, all of that would come between its writes.
void *cpu_buffer_map(void *, buffer_t *buffer, bool read) {
    cpu_buffer_t *record = reinterpret_cast<cpu_buffer_t *>(buffer);
    assert((read || !written_after_load(record)) && "weights mapped for writing after the load");
    if (!read && record->untouched) record->prefault = platform_prefault_start(record->data, record->size);
    record->untouched = false;
    return record->data;
}

void cpu_buffer_unmap(void *, buffer_t *buffer, bool) {
    cpu_buffer_t *record = reinterpret_cast<cpu_buffer_t *>(buffer);
    platform_prefault_finish(record->prefault);
    record->prefault = nullptr;
}

kr_status_t cpu_buffer_read(void *, buffer_t *buffer, void *destination, int32_t offset, int32_t size) {
    memcpy(destination, cpu_buffer_bytes(buffer, offset), static_cast<size_t>(size));
    return KR_STATUS_SUCCESS;
}

void cpu_buffer_free(void *, buffer_t *buffer) {
    if (buffer == nullptr) return;
    cpu_buffer_t *record = reinterpret_cast<cpu_buffer_t *>(buffer);
    platform_prefault_finish(record->prefault);
    if (record->arena != nullptr) {
        release_arena_reference(record->arena);
    } else {
        cpu_aligned_free(record->data);
    }
    cpu_aligned_free(record);
}

void *cpu_host_alloc(void *, int32_t size) { return cpu_aligned_alloc(size); }

void cpu_host_free(void *, void *pointer) { cpu_aligned_free(pointer); }

int32_t cpu_buffer_size(void *, buffer_t *buffer) {
    return static_cast<int32_t>(reinterpret_cast<cpu_buffer_t *>(buffer)->size);
}

kr_status_t cpu_device_create(int32_t n, cpu_device_t **out) {
    // The processors the process may use, read once: the default is half of
    // them (at least 1; none on a system that reports no processors), and a
    // pool with more threads than them yields (cpu_device_t::pool_flags).
    const int32_t usable = platform_usable_processor_count();
    if (n == 0) {
        if (platform_processor_count() <= 0) return KR_STATUS_RUNTIME_ERROR;
        n = usable / 2 > 0 ? usable / 2 : 1;
    }
    cpu_device_t *device = static_cast<cpu_device_t *>(cpu_aligned_alloc(sizeof(cpu_device_t)));
    if (device == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    device->thread_count = n > 0 ? n : 1;
    device->isa_flags = cpu_detect_isa_flags();
    device->threadpool = nullptr;
    device->pool_flags = n > 1 && n > usable ? PTHREADPOOL_FLAG_YIELD_WORKERS : 0;
    for (cpu_work_slot_t &slot : device->work) slot = {nullptr, 0};
    device->load_arena = nullptr;
    if (n > 1) {
        device->threadpool = pthreadpool_create(static_cast<size_t>(device->thread_count));
        if (device->threadpool == nullptr) {
            cpu_aligned_free(device);
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    *out = device;
    return KR_STATUS_SUCCESS;
}

void cpu_device_destroy(void *opaque) {
    if (opaque == nullptr) return;
    cpu_device_t *device = static_cast<cpu_device_t *>(opaque);
    pthreadpool_t pool = device->threadpool;
    cpu_load_arena_end(device);
    cpu_device_release_work(device);
    cpu_aligned_free(device);
    if (pool != nullptr) pthreadpool_destroy(pool);
}

void *cpu_device_work(cpu_device_t *device, int32_t slot, int64_t bytes, int64_t alignment,
                      void *(*alloc)(int64_t size, int64_t alignment)) {
    cpu_work_slot_t *kept = &device->work[slot];
    if (kept->data != nullptr && kept->bytes >= bytes) return kept->data;
    platform_aligned_free(kept->data);
    *kept = {nullptr, 0};
    void *data = alloc(bytes, alignment);
    if (data == nullptr) return nullptr;
    *kept = {data, bytes};
    return data;
}

void *cpu_work_alloc(int64_t size, int64_t alignment) {
    if (size < 0) return nullptr;
    return platform_aligned_alloc(static_cast<size_t>(alignment), static_cast<size_t>(size));
}

void cpu_device_release_work(cpu_device_t *device) {
    for (cpu_work_slot_t &slot : device->work) {
        platform_aligned_free(slot.data);
        slot = {nullptr, 0};
    }
}
