// The CPU backend: its device handle, its buffer record and its memory ops.
//
// CPU op implementations take the cpu_device_t as their backend handle,
// reach buffer bytes directly as `data` plus the record's byte offset, pick
// their kernel from `isa_flags` and run their work over `threadpool`.
#pragma once

#include <pthreadpool.h>
#include <stdint.h>

#include "core/backend.h"

// Usable x86 vector extensions; none set means the SSE2 baseline.
#define ISA_SSE4_1 1
#define ISA_AVX 2
#define ISA_AVX2 4     // AVX2 together with FMA
#define ISA_AVX512F 8

struct cpu_load_arena_t;

struct cpu_buffer_t {
    uint32_t size;           // bytes, as requested
    uint32_t flags;          // buffer flags given at allocation
    void *data;              // `size` bytes, 32-byte aligned
    bool untouched;          // several 2 MB pages, not yet mapped
    void *prefault;          // while first mapped for writing: the threads faulting its pages in, else null
    cpu_load_arena_t *arena; // the load arena `data` was carved from, else null
};

// Work buffers an op keeps on its device between calls (see
// cpu_device_work): the steady state of repeated products then allocates
// nothing, and large buffers are not mapped, zeroed and unmapped again on
// every call. One slot per kind of buffer:
enum : int32_t {
    CPU_WORK_QMATMUL_INPUTS = 0,  // op 51: the permuted inputs
    CPU_WORK_QMATMUL_TILE,        // op 51, several rows: the tile accumulator
    CPU_WORK_QMATMUL_GROUPS,      // op 51, several rows: the group data
    CPU_WORK_DENSE_SUMS,          // op 20: each thread's running sums
    CPU_WORK_SLOTS
};
struct cpu_work_slot_t {
    void *data;     // null, or `bytes` bytes from the allocator given to cpu_device_work
    int64_t bytes;
};

struct cpu_device_t {
    int32_t thread_count;      // threads an op may use, at least 1
    int32_t isa_flags;         // ISA_* bits found at creation
    pthreadpool_t threadpool;  // thread_count threads in all (the caller is worker 0); null for one thread
    // The flags of every parallel loop on `threadpool`, chosen at creation:
    // PTHREADPOOL_FLAG_YIELD_WORKERS when the pool has more threads than
    // the processors the process may use, else 0. The pool's workers spin
    // while they wait for work; with fewer processors than threads a
    // spinning worker holds the processor a working one needs, and every
    // loop waits for its slowest thread (on 2 processors, 3 threads decoded
    // some 30 to 50 times slower than 2). Yielding workers cost about a fifth of
    // the decode speed where every thread has a processor, so only an
    // oversubscribed pool yields.
    uint32_t pool_flags;
    // Kept work buffers, released with the device. Ops on one device run
    // one at a time, so a slot belongs to the op that is running.
    cpu_work_slot_t work[CPU_WORK_SLOTS];
    cpu_load_arena_t *load_arena;  // open while a model loads (see cpu_load_arena_begin), else null
};

// Builds the CPU device for the number of a "cpu:N" device string: N threads,
// 0 meaning the default: half the processors the process may use
// (platform_usable_processor_count), at least 1, so a process confined to
// fewer processors than the machine has (a cpuset, `taskset`, a cgroup CPU
// limit) starts fewer threads. Status 1 when the record or the pool cannot
// be allocated, 7 for the default on a system that reports no processors.
kr_status_t cpu_device_create(int32_t n, cpu_device_t **out);

// Joins the pool, frees the kept work buffers and the device; null is ignored.
void cpu_device_destroy(void *device);

// A load arena: while a model loads, every weight buffer
// (BUFFER_FLAG_WEIGHTS) but the smallest is carved, in allocation order and
// packed one after the other, from one region of fresh memory whose pages
// helper threads fault in continuously from its start.
// The loader fills buffers in that same order, so the helpers stay ahead of
// it across buffer boundaries instead of restarting at each buffer, where
// the loader would wait for the first pages of every buffer (on a virtual
// machine the host may take milliseconds to back each fresh 2 MB page).
//
// cpu_load_arena_begin opens one of `bytes` (rounded up to 2 MB; an upper
// bound of the buffers to come, such as the model file's size) on
// `device`. Returns false, and buffers take their usual memory, when the
// region cannot be mapped, the device is null or an arena is already open.
bool cpu_load_arena_begin(cpu_device_t *device, int64_t bytes);
// Closes the device's arena, if any: stops its helpers, gives back the part
// of the region beyond the last carved buffer and starts moving the rest
// into large pages on a thread of its own. The rest is unmapped with the
// last of its buffers, which first stops that thread (buffers freed earlier
// keep their memory until then, so a model's weights go back together).
void cpu_load_arena_end(cpu_device_t *device);

// Work slot `slot` of the device with at least `bytes` bytes: the kept
// buffer when it is large enough, otherwise a new one from
// alloc(bytes, alignment) replacing it (the old one is freed first). Null
// when alloc fails; the slot is then empty. Buffers must be releasable with
// platform_aligned_free, as cpu_device_destroy and cpu_device_release_work
// release them so. Contents are not kept across calls that grow the slot.
void *cpu_device_work(cpu_device_t *device, int32_t slot, int64_t bytes, int64_t alignment,
                      void *(*alloc)(int64_t size, int64_t alignment));
// The allocator for cpu_device_work: `alignment`-aligned (a power of two,
// at least the size of a pointer), at least one byte; null on failure.
void *cpu_work_alloc(int64_t size, int64_t alignment);
// Frees every kept work buffer (the slots become empty).
void cpu_device_release_work(cpu_device_t *device);

// The instruction-set flags of this processor, as enabled by the operating
// system (see isa_detect.cpp).
int32_t cpu_detect_isa_flags(void);

// CPU memory ops (the BACKEND_CPU slot of memory_ops).
void cpu_free_device_list(char **names, int32_t count);
kr_status_t cpu_list_devices(char ***names, int32_t *count);
buffer_t *cpu_buffer_alloc(void *backend, int32_t size, int32_t flags);
kr_status_t cpu_buffer_write(void *backend, buffer_t *buffer, const void *source, int32_t offset, int32_t size);
void *cpu_buffer_map(void *backend, buffer_t *buffer, bool read);
void cpu_buffer_unmap(void *backend, buffer_t *buffer, bool dirty);
kr_status_t cpu_buffer_read(void *backend, buffer_t *buffer, void *destination, int32_t offset, int32_t size);
void cpu_buffer_free(void *backend, buffer_t *buffer);
void *cpu_host_alloc(void *backend, int32_t size);
void cpu_host_free(void *backend, void *pointer);
int32_t cpu_buffer_size(void *backend, buffer_t *buffer);

// The bytes of a CPU buffer at a byte offset.
static inline uint8_t *cpu_buffer_bytes(buffer_t *buffer, int64_t offset) {
    return static_cast<uint8_t *>(reinterpret_cast<cpu_buffer_t *>(buffer)->data) + offset;
}

// 32-byte-aligned host allocation; at least one byte is allocated so that
// null always means failure. Negative sizes give null.
void *cpu_aligned_alloc(int64_t size);
void cpu_aligned_free(void *pointer);
