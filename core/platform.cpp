#include "core/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "core/usable_processors.h"

#if defined(__linux__)
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#elif defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#endif

namespace {
// Negative: no override, the system's count is read.
std::atomic<int32_t> g_processor_count_override{-1};
// Below 1: no override.
std::atomic<int32_t> g_usable_processor_count_override{0};
}

int32_t platform_processor_count(void) {
    const int32_t forced = g_processor_count_override.load();
    if (forced >= 0) return forced;
#if defined(__linux__)
    return get_nprocs_conf();
#elif defined(__APPLE__)
    int value = 0;
    size_t size = sizeof(value);
    if (sysctlbyname("hw.ncpu", &value, &size, nullptr, 0) != 0) return 0;
    return value;
#elif defined(_WIN32)
    // Every processor group: GetSystemInfo counts only the caller's group
    // (at most 64 processors).
    return static_cast<int32_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
#else
    return 1;
#endif
}

void platform_set_processor_count_for_tests(int32_t count) { g_processor_count_override.store(count); }

namespace {

#if defined(__linux__)
// The processors in the calling thread's affinity mask (threads it starts
// inherit the mask; `taskset` and a container's cpuset set it for the whole
// process), or 0 when it cannot be read. The set grows until it holds every
// processor the system may have: a fixed cpu_set_t covers only 1024.
int32_t affinity_processor_count() {
    for (size_t processors = 1024; processors <= (size_t{1} << 22); processors *= 2) {
        cpu_set_t *set = CPU_ALLOC(processors);
        if (set == nullptr) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(processors);
        const int result = sched_getaffinity(0, bytes, set);
        const int error = errno;
        const int32_t count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (result == 0) return count;
        if (error != EINVAL) return 0;
    }
    return 0;
}
#elif defined(_WIN32)
// The processors the process's affinity allows across its processor groups,
// or 0 when it cannot be read. A process in one group reports its mask
// there; one that covers its whole group on a machine of several groups may
// run in every group (Windows 11 gives processes every group by default),
// so every active processor counts, as for a process in several groups,
// whose masks per group the system does not report: only a mask narrower
// than its group lowers the count.
int32_t affinity_processor_count() {
    HANDLE process = GetCurrentProcess();
    USHORT groups[64];
    USHORT group_count = 64;
    if (GetProcessGroupAffinity(process, &group_count, groups) && group_count > 1) {
        int32_t count = 0;
        for (USHORT i = 0; i < group_count; i++) count += static_cast<int32_t>(GetActiveProcessorCount(groups[i]));
        return count;
    }
    // One group (or none reported): its mask.
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(process, &process_mask, &system_mask) || (process_mask & system_mask) == 0) return 0;
    if ((process_mask & system_mask) == system_mask) {
        return static_cast<int32_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    }
    return static_cast<int32_t>(__builtin_popcountll(static_cast<unsigned long long>(process_mask & system_mask)));
}
#endif

}  // namespace

int32_t platform_usable_processor_count(void) {
    const int32_t forced = g_usable_processor_count_override.load();
    if (forced >= 1) return forced;
    const int32_t forced_processors = g_processor_count_override.load();
    if (forced_processors >= 0) return forced_processors > 0 ? forced_processors : 1;
#if defined(__linux__)
    return usable_processor_count(affinity_processor_count(), cgroup_cpu_limit(""), get_nprocs_conf());
#elif defined(_WIN32)
    return usable_processor_count(affinity_processor_count(), 0, platform_processor_count());
#else
    return usable_processor_count(0, 0, platform_processor_count());
#endif
}

void platform_set_usable_processor_count_for_tests(int32_t count) {
    g_usable_processor_count_override.store(count >= 1 ? count : 0);
}

void *platform_aligned_alloc(size_t alignment, size_t size) {
    if (size == 0) size = 1;
#if defined(_WIN32)
    return _aligned_malloc(size, alignment);
#else
    void *pointer = nullptr;
    return posix_memalign(&pointer, alignment, size) == 0 ? pointer : nullptr;
#endif
}

void platform_aligned_free(void *pointer) {
#if defined(_WIN32)
    _aligned_free(pointer);
#else
    free(pointer);
#endif
}

void platform_advise_large_pages(void *pointer, int64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes > 0) madvise(pointer, static_cast<size_t>(bytes), MADV_HUGEPAGE);
#else
    (void)pointer;
    (void)bytes;
#endif
}

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
namespace {

// Helper threads at most: each faults in the next free 2 MB piece of the
// range, so together they stay ahead of the caller writing from its start.
// A helper spends most of a piece waiting for the system to back it (on a
// virtual machine the host may take ~4 ms per fresh 2 MB page), far longer
// than the caller takes to fill it, so a range's pieces come in rounds of
// one piece per helper: every spare processor takes a helper, up to one per
// piece.
#define PREFAULT_THREADS_MAX 8
#define PREFAULT_PIECE_BYTES (2ll << 20)
#define PREFAULT_STACK_BYTES (256 << 10)

struct prefault_t {
    pthread_t threads[PREFAULT_THREADS_MAX];
    int32_t thread_count;
    char *pointer;
    int64_t bytes;
    std::atomic<int64_t> next_piece;
    std::atomic<int64_t> allowed;  // bytes from the start the helpers may fault in so far
    std::atomic<bool> stopped;     // set by platform_prefault_stop: no further piece starts
    // Helpers that reach the limit sleep on `raised` until it moves. A mutex
    // and condition rather than an atomic wait, whose library helpers would
    // be exported from the shared library.
    pthread_mutex_t lock;
    pthread_cond_t raised;
};

void *prefault_pieces(void *opaque) {
    prefault_t *prefault = static_cast<prefault_t *>(opaque);
    for (;;) {
        const int64_t at = prefault->next_piece.fetch_add(1) * PREFAULT_PIECE_BYTES;
        if (at >= prefault->bytes) return nullptr;
        // A piece beyond the allowed part waits, asleep, until the caller
        // raises the limit (or stops the helpers).
        if (at >= prefault->allowed.load()) {
            pthread_mutex_lock(&prefault->lock);
            while (at >= prefault->allowed.load()) pthread_cond_wait(&prefault->raised, &prefault->lock);
            pthread_mutex_unlock(&prefault->lock);
        }
        if (prefault->stopped.load()) return nullptr;
        const int64_t left = prefault->bytes - at;
        // Kernels before 5.14 refuse the request; the caller's writes then
        // fault the pages in.
        const size_t piece = static_cast<size_t>(left < PREFAULT_PIECE_BYTES ? left : PREFAULT_PIECE_BYTES);
        if (madvise(prefault->pointer + at, piece, MADV_POPULATE_WRITE) != 0) return nullptr;
    }
}

void destroy_prefault(prefault_t *prefault) {
    pthread_cond_destroy(&prefault->raised);
    pthread_mutex_destroy(&prefault->lock);
    delete prefault;
}

}  // namespace

void *platform_prefault_start(void *pointer, int64_t bytes) {
    return platform_prefault_start_limited(pointer, bytes, bytes);
}

void *platform_prefault_start_limited(void *pointer, int64_t bytes, int64_t first_allowed) {
    // Helpers only for a few pieces at least, and only where they can run
    // beside the caller.
    cpu_set_t allowed;
    if (bytes < 2 * PREFAULT_PIECE_BYTES || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return nullptr;
    const int64_t pieces = (bytes + PREFAULT_PIECE_BYTES - 1) / PREFAULT_PIECE_BYTES;
    int32_t helpers = CPU_COUNT(&allowed) - 1;
    if (helpers > PREFAULT_THREADS_MAX) helpers = PREFAULT_THREADS_MAX;
    if (helpers > pieces) helpers = static_cast<int32_t>(pieces);
    if (helpers < 1) return nullptr;
    prefault_t *prefault = new (std::nothrow) prefault_t;
    if (prefault == nullptr) return nullptr;
    prefault->thread_count = 0;
    prefault->pointer = static_cast<char *>(pointer);
    prefault->bytes = bytes;
    prefault->next_piece.store(0);
    prefault->allowed.store(first_allowed < bytes ? first_allowed : bytes);
    prefault->stopped.store(false);
    pthread_mutex_init(&prefault->lock, nullptr);
    pthread_cond_init(&prefault->raised, nullptr);
    // Small stacks: the helpers only make system calls, and stacks this
    // size are reused from one buffer's helpers to the next without new
    // mappings (which would wait for every helper's request in flight).
    pthread_attr_t attributes;
    const bool small_stacks = pthread_attr_init(&attributes) == 0;
    if (small_stacks) pthread_attr_setstacksize(&attributes, PREFAULT_STACK_BYTES);
    while (prefault->thread_count < helpers &&
           pthread_create(&prefault->threads[prefault->thread_count], small_stacks ? &attributes : nullptr,
                          prefault_pieces, prefault) == 0) {
        prefault->thread_count++;
    }
    if (small_stacks) pthread_attr_destroy(&attributes);
    if (prefault->thread_count == 0) {
        destroy_prefault(prefault);
        return nullptr;
    }
    return prefault;
}

void platform_prefault_finish(void *handle) {
    if (handle == nullptr) return;
    prefault_t *prefault = static_cast<prefault_t *>(handle);
    for (int32_t i = 0; i < prefault->thread_count; i++) pthread_join(prefault->threads[i], nullptr);
    destroy_prefault(prefault);
}

void platform_prefault_allow(void *handle, int64_t allowed) {
    if (handle == nullptr) return;
    prefault_t *prefault = static_cast<prefault_t *>(handle);
    if (allowed > prefault->bytes) allowed = prefault->bytes;
    if (allowed <= prefault->allowed.load()) return;
    pthread_mutex_lock(&prefault->lock);
    prefault->allowed.store(allowed);
    pthread_cond_broadcast(&prefault->raised);
    pthread_mutex_unlock(&prefault->lock);
}

void platform_prefault_stop(void *handle) {
    if (handle == nullptr) return;
    prefault_t *prefault = static_cast<prefault_t *>(handle);
    prefault->stopped.store(true);
    // Wakes every waiting helper, which then sees the stop.
    pthread_mutex_lock(&prefault->lock);
    prefault->allowed.store(prefault->bytes);
    pthread_cond_broadcast(&prefault->raised);
    pthread_mutex_unlock(&prefault->lock);
    platform_prefault_finish(handle);
}
#else
void *platform_prefault_start(void *, int64_t) { return nullptr; }

void *platform_prefault_start_limited(void *, int64_t, int64_t) { return nullptr; }

void platform_prefault_finish(void *) {}

void platform_prefault_allow(void *, int64_t) {}

void platform_prefault_stop(void *) {}
#endif

#if defined(__linux__)
namespace {

// `bytes` (a multiple of 2 MB) of fresh anonymous memory on a 2 MB boundary.
char *map_aligned(int64_t bytes) {
    const int64_t large_page = 2ll << 20;
    if (bytes <= 0 || bytes % large_page != 0) return nullptr;
    // One page more than asked, then the parts before the first 2 MB
    // boundary and after the region are given back.
    void *mapping = mmap(nullptr, static_cast<size_t>(bytes + large_page), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
    const uintptr_t mask = static_cast<uintptr_t>(large_page - 1);
    const uintptr_t aligned = (start + mask) & ~mask;
    if (aligned > start) munmap(mapping, aligned - start);
    const uintptr_t end = start + static_cast<uintptr_t>(bytes + large_page);
    if (end > aligned + static_cast<uintptr_t>(bytes)) {
        munmap(reinterpret_cast<void *>(aligned + static_cast<uintptr_t>(bytes)),
               end - aligned - static_cast<uintptr_t>(bytes));
    }
    return reinterpret_cast<char *>(aligned);
}

}  // namespace

void *platform_map_region(int64_t bytes) {
    char *region = map_aligned(bytes);
#if defined(MADV_NOHUGEPAGE)
    // Small pages even where the system gives large ones unasked.
    if (region != nullptr) madvise(region, static_cast<size_t>(bytes), MADV_NOHUGEPAGE);
#endif
    return region;
}

void platform_unmap_region(void *pointer, int64_t bytes) {
    if (bytes > 0) munmap(pointer, static_cast<size_t>(bytes));
}

namespace {

// The part of a range moved into large pages at a time: the copy's extra
// memory while it runs, and one mapping of the process per part.
#define COLLAPSE_PART_BYTES (16ll << 20)
#define COLLAPSE_STEP_BYTES (2ll << 20)
// The moving thread only copies and makes system calls.
#define COLLAPSE_STACK_BYTES (256 << 10)

struct collapse_t {
    pthread_t thread;
    char *pointer;
    int64_t bytes;
    std::atomic<bool> stopped;
};

// Each part is copied into fresh memory advised for large pages, which the
// system backs on the copy's writes, and the copy is then moved over the
// part in one call. Readers of the part never wait on the copy: they read
// the old pages until the move, which swaps the page tables under the
// address-space lock, and the new ones after it. (The system's own request
// for this, MADV_COLLAPSE, blocks readers of each 2 MB page while it copies
// it; decoding right after a load ran at half speed with it.)
void *collapse_parts(void *opaque) {
    collapse_t *collapse = static_cast<collapse_t *>(opaque);
    // Only on processors nothing else wants: the model runs meanwhile, and
    // a thread that took a processor from one of its workers would hold up
    // every op. The first write to each fresh large page can also keep the
    // processor for milliseconds on a virtual machine.
    sched_param idle = {};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    for (int64_t at = 0; at < collapse->bytes && !collapse->stopped.load(); at += COLLAPSE_PART_BYTES) {
        const int64_t left = collapse->bytes - at;
        const int64_t part = left < COLLAPSE_PART_BYTES ? left : COLLAPSE_PART_BYTES;
        const size_t length = static_cast<size_t>(part);
        char *copy = map_aligned(part);
        if (copy == nullptr) return nullptr;
        madvise(copy, length, MADV_HUGEPAGE);
        // Copied a large page at a time, so that a stop waits for one only.
        int64_t copied = 0;
        for (; copied < part && !collapse->stopped.load(); copied += COLLAPSE_STEP_BYTES) {
            memcpy(copy + copied, collapse->pointer + at + copied, static_cast<size_t>(COLLAPSE_STEP_BYTES));
        }
        if (copied < part ||
            mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, collapse->pointer + at) == MAP_FAILED) {
            munmap(copy, length);
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

bool platform_collapse_supported(void) {
    // Large pages for memory that asks for them unless the setting (the
    // word in brackets) is "never". Where the setting cannot be read, the
    // move is tried: at worst it copies into small pages again.
    static const bool supported = [] {
        FILE *setting = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (setting == nullptr) return true;
        char line[128] = {};
        const bool read = fgets(line, sizeof line, setting) != nullptr;
        fclose(setting);
        return !read || strstr(line, "[never]") == nullptr;
    }();
    return supported;
}

void *platform_collapse_start(void *pointer, int64_t bytes) {
    if (bytes <= 0 || !platform_collapse_supported()) return nullptr;
    collapse_t *collapse = new (std::nothrow) collapse_t;
    if (collapse == nullptr) return nullptr;
    collapse->pointer = static_cast<char *>(pointer);
    collapse->bytes = bytes;
    collapse->stopped.store(false);
    pthread_attr_t attributes;
    const bool small_stack = pthread_attr_init(&attributes) == 0;
    if (small_stack) pthread_attr_setstacksize(&attributes, COLLAPSE_STACK_BYTES);
    const bool started =
        pthread_create(&collapse->thread, small_stack ? &attributes : nullptr, collapse_parts, collapse) == 0;
    if (small_stack) pthread_attr_destroy(&attributes);
    if (!started) {
        delete collapse;
        return nullptr;
    }
    return collapse;
}

void platform_collapse_finish(void *handle) {
    if (handle == nullptr) return;
    collapse_t *collapse = static_cast<collapse_t *>(handle);
    pthread_join(collapse->thread, nullptr);
    delete collapse;
}

void platform_collapse_stop(void *handle) {
    if (handle == nullptr) return;
    static_cast<collapse_t *>(handle)->stopped.store(true);
    platform_collapse_finish(handle);
}
#else
void *platform_map_region(int64_t) { return nullptr; }

void platform_unmap_region(void *, int64_t) {}

bool platform_collapse_supported(void) { return false; }

void *platform_collapse_start(void *, int64_t) { return nullptr; }

void platform_collapse_finish(void *) {}

void platform_collapse_stop(void *) {}
#endif
