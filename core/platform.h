// Facts about the host machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The number of configured processors (not the affinity or cgroup limit);
// on Windows those of every processor group.
int32_t platform_processor_count(void);

// Tests replace the processor count with a fixed value, 0 included (a system
// that reports no processors); a negative value restores the real one.
void platform_set_processor_count_for_tests(int32_t count);

// The processors this process may keep busy at once, at least 1: the
// processors its affinity allows, capped by a CPU limit of its cgroup where
// one is set (the limit's quota over its period, rounded up). Linux: the
// calling thread's affinity mask, which the threads it starts inherit;
// Windows: the process's affinity across its processor groups; macOS:
// platform_processor_count. A container's cpuset, `taskset`, a job
// scheduler's confinement and a cgroup CPU limit all lower it.
//
// While a test's processor count is in force (and no usable count of its
// own), every one of those processors is usable.
int32_t platform_usable_processor_count(void);

// Tests replace the usable processor count with a fixed value; a value
// below 1 restores the real one.
void platform_set_usable_processor_count_for_tests(int32_t count);

// `size` bytes starting on a multiple of `alignment` (a power of two, at
// least the size of a pointer); at least one byte is allocated, so null
// means failure. Released with platform_aligned_free, never with free():
// the Windows C runtime keeps such blocks apart from malloc's.
void *platform_aligned_alloc(size_t alignment, size_t size);
// Releases a block of platform_aligned_alloc; null is ignored.
void platform_aligned_free(void *pointer);

// Asks the system to back [pointer, pointer + bytes) with large (2 MB) pages
// where it can; a hint only, nothing happens where the system has no such
// request. `pointer` starts a page.
void platform_advise_large_pages(void *pointer, int64_t bytes);

// Faults in [pointer, pointer + bytes) for writing on a few short-lived
// threads of its own while the caller fills the range from its start, so
// the system's work of backing fresh pages runs beside the caller's writes
// instead of between them. The contents are not changed. Returns a handle
// for platform_prefault_finish, or null for less than 4 MB, where the
// system has no such request, where the process may run on one processor
// only or when no thread could be started (the caller's writes then fault
// the pages in as usual).
void *platform_prefault_start(void *pointer, int64_t bytes);

// Waits for the threads of platform_prefault_start and releases the handle;
// null is ignored. Must be called before the range is freed.
void platform_prefault_finish(void *handle);

// platform_prefault_start for a range the caller reaches in steps: the
// threads fault in only the first `allowed` bytes until
// platform_prefault_allow raises the limit, and wait there; end them with
// platform_prefault_stop unless the limit has reached the end.
void *platform_prefault_start_limited(void *pointer, int64_t bytes, int64_t allowed);
// Lets the threads of `handle` fault in the first `allowed` bytes of the
// range (never fewer than before); null is ignored.
void platform_prefault_allow(void *handle, int64_t allowed);

// Like platform_prefault_finish, but the threads start no further piece:
// only the pieces already in flight are waited for.
void platform_prefault_stop(void *handle);

// Maps `bytes` (a multiple of 2 MB) of fresh zeroed memory starting on a
// 2 MB boundary, with small pages (platform_collapse_start moves it into
// large ones); null where the system has no such mapping or refuses it.
void *platform_map_region(int64_t bytes);

// Unmaps [pointer, pointer + bytes) of a region of platform_map_region (any
// 2 MB-aligned part of it); 0 bytes does nothing.
void platform_unmap_region(void *pointer, int64_t bytes);

// Whether platform_collapse_start can give a range large pages on this
// system (Linux, unless transparent huge pages are turned off).
bool platform_collapse_supported(void);

// Moves [pointer, pointer + bytes) of a region of platform_map_region (2 MB
// aligned) into 2 MB pages, part by part, on a thread of its own: each part
// is copied into fresh large pages and the copy is moved into its place.
// The range stays readable all along, with the same contents, but must not
// be written until the handle is finished or stopped: a write between a
// part's copy and its move would be lost. Returns a handle for
// platform_collapse_stop or platform_collapse_finish, or null where the
// system cannot (the range then keeps its small pages) or no thread could
// be started.
void *platform_collapse_start(void *pointer, int64_t bytes);

// Waits until every part of `handle` has been moved and releases it; null
// is ignored.
void platform_collapse_finish(void *handle);

// Like platform_collapse_finish, but only the part in flight is waited for.
// Must be called before the range is unmapped.
void platform_collapse_stop(void *handle);
