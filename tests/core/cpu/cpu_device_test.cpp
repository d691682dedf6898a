#include "core/cpu/cpu_device.h"

#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/cpu/threadpool.h"
#include "core/platform.h"

namespace {

TEST(CpuBuffer, WriteAndReadAtOffsets) {
    buffer_t *buffer = cpu_buffer_alloc(nullptr, 16, BUFFER_FLAG_WORK);
    ASSERT_NE(buffer, nullptr);
    const uint8_t old_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t new_bytes[8] = {90, 91, 92, 93, 94, 95, 96, 97};
    ASSERT_EQ(cpu_buffer_write(nullptr, buffer, old_bytes, 0, 16), KR_STATUS_SUCCESS);
    ASSERT_EQ(cpu_buffer_write(nullptr, buffer, new_bytes, 4, 8), KR_STATUS_SUCCESS);
    uint8_t read_back[16];
    ASSERT_EQ(cpu_buffer_read(nullptr, buffer, read_back, 0, 16), KR_STATUS_SUCCESS);
    const uint8_t expected[16] = {1, 2, 3, 4, 90, 91, 92, 93, 94, 95, 96, 97, 13, 14, 15, 16};
    EXPECT_EQ(0, memcmp(read_back, expected, 16));

    cpu_buffer_t *record = reinterpret_cast<cpu_buffer_t *>(buffer);
    EXPECT_EQ(record->size, 16u);
    EXPECT_EQ(record->flags, static_cast<uint32_t>(BUFFER_FLAG_WORK));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record->data) % 32, 0u);
    EXPECT_EQ(cpu_buffer_map(nullptr, buffer, false), record->data);
    EXPECT_EQ(cpu_buffer_size(nullptr, buffer), 16);
    cpu_buffer_free(nullptr, buffer);
}

TEST(CpuBuffer, SizeZeroIsAValidBufferAndNegativeSizesAreRefused) {
    buffer_t *empty = cpu_buffer_alloc(nullptr, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(cpu_buffer_size(nullptr, empty), 0);
    cpu_buffer_free(nullptr, empty);
    EXPECT_EQ(cpu_buffer_alloc(nullptr, -1, 0), nullptr);
    EXPECT_EQ(cpu_host_alloc(nullptr, -8), nullptr);
    void *host = cpu_host_alloc(nullptr, 0);
    EXPECT_NE(host, nullptr);
    cpu_host_free(nullptr, host);
    cpu_buffer_free(nullptr, nullptr);
    cpu_device_destroy(nullptr);
}

// Large buffers start on a 2 MB boundary (for large pages) and every byte
// asked for is usable, whether or not their last partial 2 MB piece is
// rounded up; small ones keep the 32-byte alignment.
TEST(CpuBuffer, LargeBuffersStartOnTwoMegabyteBoundaries) {
    const int32_t two_mb = 2 << 20;
    for (int32_t size : {two_mb - 32, two_mb, two_mb + 1, 3 * two_mb - 4096, 3 * two_mb + 64}) {
        buffer_t *buffer = cpu_buffer_alloc(nullptr, size, 0);
        ASSERT_NE(buffer, nullptr) << size;
        uint8_t *bytes = static_cast<uint8_t *>(cpu_buffer_map(nullptr, buffer, true));
        const uintptr_t alignment = size >= two_mb ? static_cast<uintptr_t>(two_mb) : 32u;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % alignment, 0u) << size;
        memset(bytes, 0x5A, static_cast<size_t>(size));
        EXPECT_EQ(bytes[0], 0x5A);
        EXPECT_EQ(bytes[size - 1], 0x5A);
        cpu_buffer_free(nullptr, buffer);
    }
}

// A large buffer's first mapping for writing may fault its pages in on
// helper threads while the caller writes: every byte written (before the
// mapping through cpu_buffer_write, and during it) reads back, the buffer
// keeps its 2 MB boundary, and the helpers are gone once it is unmapped.
// Without a device, on one thread and on a pool.
TEST(CpuBuffer, FirstWriteMappingKeepsEveryByteWritten) {
    const int32_t two_mb = 2 << 20, size = 9 * two_mb + 123, early = 3 * two_mb + 5;
    std::vector<uint8_t> pattern(static_cast<size_t>(size));
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 31 + 7 + i / 4096);
    for (int32_t threads : {0, 1, 4}) {
        cpu_device_t *device = nullptr;
        if (threads > 0) {
            ASSERT_EQ(cpu_device_create(threads, &device), KR_STATUS_SUCCESS);
        }
        buffer_t *buffer = cpu_buffer_alloc(device, size, 0);
        ASSERT_NE(buffer, nullptr) << threads;
        cpu_buffer_t *record = reinterpret_cast<cpu_buffer_t *>(buffer);
        ASSERT_EQ(cpu_buffer_write(device, buffer, pattern.data(), 0, early), KR_STATUS_SUCCESS);
        uint8_t *bytes = static_cast<uint8_t *>(cpu_buffer_map(device, buffer, false));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % static_cast<uintptr_t>(two_mb), 0u) << threads;
        memcpy(bytes + early, pattern.data() + early, static_cast<size_t>(size - early));
        cpu_buffer_unmap(device, buffer, true);
        EXPECT_EQ(record->prefault, nullptr) << threads;
        std::vector<uint8_t> read_back(pattern.size());
        ASSERT_EQ(cpu_buffer_read(device, buffer, read_back.data(), 0, size), KR_STATUS_SUCCESS);
        EXPECT_TRUE(read_back == pattern) << threads;
        // A later mapping starts no helpers: the pages are in by now.
        EXPECT_EQ(cpu_buffer_map(device, buffer, false), bytes);
        EXPECT_EQ(record->prefault, nullptr) << threads;
        cpu_buffer_unmap(device, buffer, true);
        cpu_buffer_free(device, buffer);
        cpu_device_destroy(device);
    }
}

TEST(CpuDevice, ListsOneEntryWithTheProcessorCount) {
    char **names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(cpu_list_devices(&names, &count), KR_STATUS_SUCCESS);
    ASSERT_EQ(count, 1);
    // The range: the machine's processors; the thread figure: those this
    // process may use (the same number unless it is confined).
    const int processors = get_nprocs_conf();
    EXPECT_EQ(std::string(names[0]), "cpu:[0-" + std::to_string(processors) + "] - CPU (" +
                                         std::to_string(platform_usable_processor_count()) + " threads)");
    cpu_free_device_list(names, count);
}

int live_threads() {
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(tasks);
    return count;
}

// A joined thread can still be listed for a moment while the kernel
// finishes its exit: the count once it equals `expected` or a bounded wait
// has passed.
int settled_threads(int expected) {
    int count = live_threads();
    for (int i = 0; i < 500 && count != expected; i++) {
        usleep(10000);
        count = live_threads();
    }
    return count;
}

TEST(CpuDevice, PoolThreadsLiveExactlyAsLongAsTheDevice) {
    const int before = live_threads();
    cpu_device_t *device = nullptr;
    ASSERT_EQ(cpu_device_create(4, &device), KR_STATUS_SUCCESS);
    EXPECT_EQ(device->thread_count, 4);
    ASSERT_NE(device->threadpool, nullptr);
    EXPECT_EQ(live_threads(), before + 3);
    cpu_device_destroy(device);
    EXPECT_EQ(settled_threads(before), before);
}

// The helpers of a large buffer's first mapping for writing: at most one
// per spare allowed processor and per 2 MB piece, and all gone once the
// buffer is unmapped.
TEST(CpuBuffer, FirstWriteMappingHelpersEndAtUnmap) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int spare = CPU_COUNT(&allowed) - 1;
    const int32_t two_mb = 2 << 20;
    for (int32_t pieces : {2, 3, 20}) {
        const int before = live_threads();
        buffer_t *buffer = cpu_buffer_alloc(nullptr, pieces * two_mb, 0);
        ASSERT_NE(buffer, nullptr);
        uint8_t *bytes = static_cast<uint8_t *>(cpu_buffer_map(nullptr, buffer, false));
        EXPECT_LE(live_threads() - before, std::min(spare, pieces)) << pieces;
        memset(bytes, 0x3C, static_cast<size_t>(pieces) * two_mb);
        cpu_buffer_unmap(nullptr, buffer, true);
        EXPECT_EQ(settled_threads(before), before) << pieces;
        EXPECT_EQ(bytes[0], 0x3C);
        EXPECT_EQ(bytes[pieces * two_mb - 1], 0x3C);
        cpu_buffer_free(nullptr, buffer);
    }
}

bool mapped(const void *pointer, size_t bytes) {
    std::vector<unsigned char> pages((bytes + 4095) / 4096);
    return mincore(const_cast<void *>(pointer), bytes, pages.data()) == 0;
}

// While a load arena is open, all but small weight buffers are carved from
// it in order: each right after the last one's end (at a 64-byte boundary),
// the first on a 2 MB boundary, holding their bytes. Small buffers, other
// buffers and one that no longer fits take their usual memory. A buffer may be freed before the
// arena ends; after the end no helper is left but the one turning the
// region into large pages, the part beyond the last buffer's 2 MB page is
// gone, and the rest goes with the last buffer, which also ends that
// helper, even in the middle of its work.
TEST(CpuBuffer, LoadArenaCarvesLargeBuffersInOrder) {
    const int32_t two_mb = 2 << 20;
    struct case_t {
        int32_t size;
        bool from_arena;
        int32_t flags = BUFFER_FLAG_WEIGHTS;
    };
    const case_t cases[] = {
        {2 * two_mb, true},  {1 << 20, true},        {4096, false}, {2 * two_mb, false, BUFFER_FLAG_WORK},
        {2 * two_mb, false, 0},  {3 * two_mb + 100, true},
        {(128 << 10) - 1, false}, {6 * two_mb, true},
        {12 * two_mb, false},  // more than the 21 MB left
        {two_mb + 3, true},
    };
    const int before = live_threads();
    cpu_device_t *device = nullptr;
    ASSERT_EQ(cpu_device_create(1, &device), KR_STATUS_SUCCESS);
    EXPECT_FALSE(cpu_load_arena_begin(nullptr, 8 * two_mb));
    // 16 pieces of 2 MB: enough for the region to move into large pages.
    ASSERT_TRUE(cpu_load_arena_begin(device, 16 * two_mb - 5));
    EXPECT_FALSE(cpu_load_arena_begin(device, 8 * two_mb));
    std::vector<buffer_t *> buffers;
    uint8_t *arena_start = nullptr, *arena_next = nullptr;
    for (const case_t &c : cases) {
        buffer_t *buffer = cpu_buffer_alloc(device, c.size, c.flags);
        ASSERT_NE(buffer, nullptr) << c.size;
        buffers.push_back(buffer);
        cpu_buffer_t *record = reinterpret_cast<cpu_buffer_t *>(buffer);
        EXPECT_EQ(record->arena != nullptr, c.from_arena) << c.size;
        uint8_t *bytes = static_cast<uint8_t *>(cpu_buffer_map(device, buffer, false));
        if (c.from_arena) {
            EXPECT_EQ(record->prefault, nullptr) << c.size;  // the arena's helpers fault its pages in
            if (arena_start == nullptr) {
                arena_start = arena_next = bytes;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % static_cast<uintptr_t>(two_mb), 0u);
            }
            EXPECT_EQ(bytes, arena_next) << c.size;
            arena_next = bytes + (c.size + 63) / 64 * 64;
        }
        memset(bytes, c.size & 0xFF, static_cast<size_t>(c.size));
        cpu_buffer_unmap(device, buffer, true);
    }
    cpu_buffer_free(device, buffers[0]);  // before the end, as an error path would
    buffers[0] = nullptr;
    ASSERT_NE(arena_start, nullptr);
    cpu_load_arena_end(device);
    EXPECT_LE(settled_threads(before), before + 1);
    EXPECT_EQ(device->load_arena, nullptr);
    uint8_t *kept_end = arena_start + (arena_next - arena_start + two_mb - 1) / two_mb * two_mb;
    EXPECT_FALSE(mapped(kept_end, static_cast<size_t>(two_mb)));  // the unused tail
    EXPECT_TRUE(mapped(arena_start, static_cast<size_t>(kept_end - arena_start)));
    for (size_t i = 1; i < buffers.size(); i++) {
        const int32_t size = cases[i].size;
        std::vector<uint8_t> read_back(static_cast<size_t>(size));
        ASSERT_EQ(cpu_buffer_read(device, buffers[i], read_back.data(), 0, size), KR_STATUS_SUCCESS);
        EXPECT_EQ(std::count(read_back.begin(), read_back.end(), static_cast<uint8_t>(size & 0xFF)), size) << size;
        cpu_buffer_free(device, buffers[i]);
    }
    EXPECT_FALSE(mapped(arena_start, static_cast<size_t>(two_mb)));
    EXPECT_EQ(settled_threads(before), before);
    cpu_device_destroy(device);
}

// Freeing a model's weights while they move into large pages stops the
// move: no thread is left, and no part of the region comes back.
TEST(CpuBuffer, LoadArenaFreedWhileMovingLeavesNothingBehind) {
    const int64_t bytes = 64ll << 20;
    const int before = live_threads();
    cpu_device_t *device = nullptr;
    ASSERT_EQ(cpu_device_create(1, &device), KR_STATUS_SUCCESS);
    ASSERT_TRUE(cpu_load_arena_begin(device, bytes));
    buffer_t *buffer = cpu_buffer_alloc(device, static_cast<int32_t>(bytes), BUFFER_FLAG_WEIGHTS);
    ASSERT_NE(buffer, nullptr);
    uint8_t *start = static_cast<uint8_t *>(cpu_buffer_map(device, buffer, false));
    memset(start, 7, static_cast<size_t>(bytes));
    cpu_buffer_unmap(device, buffer, true);
    cpu_load_arena_end(device);
    cpu_buffer_free(device, buffer);
    EXPECT_EQ(settled_threads(before), before);
    for (int64_t at = 0; at < bytes; at += 2 << 20) EXPECT_FALSE(mapped(start + at, 2 << 20)) << (at >> 20) << " MB";
    cpu_device_destroy(device);
}

// The arena's helpers fault pages in only a little way beyond the last
// carved buffer, not to the end of the region (an upper bound of what is to
// come), so the load's peak memory follows its buffers.
TEST(CpuBuffer, LoadArenaHelpersStayNearTheLastBuffer) {
    const int32_t two_mb = 2 << 20;
    const int64_t region = 64ll * two_mb;
    cpu_device_t *device = nullptr;
    ASSERT_EQ(cpu_device_create(1, &device), KR_STATUS_SUCCESS);
    ASSERT_TRUE(cpu_load_arena_begin(device, region));
    buffer_t *buffer = cpu_buffer_alloc(device, 2 * two_mb, BUFFER_FLAG_WEIGHTS);
    ASSERT_NE(buffer, nullptr);
    uint8_t *bytes = static_cast<uint8_t *>(cpu_buffer_map(device, buffer, false));
    memset(bytes, 1, 2u * two_mb);
    cpu_buffer_unmap(device, buffer, true);
    usleep(50000);  // time for the helpers to run ahead
    const size_t half = static_cast<size_t>(region / 2), pages = half / 4096;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(bytes + half, half, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return (page & 1) != 0; }), 0);
    cpu_load_arena_end(device);
    cpu_buffer_free(device, buffer);
    cpu_device_destroy(device);
}

TEST(CpuDevice, InstructionSetFlagsMatchTheCompiler) {
    __builtin_cpu_init();
    const int32_t flags = cpu_detect_isa_flags();
    EXPECT_EQ((flags & ISA_SSE4_1) != 0, __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ((flags & ISA_AVX) != 0, __builtin_cpu_supports("avx") != 0);
    EXPECT_EQ((flags & ISA_AVX2) != 0, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    EXPECT_EQ((flags & ISA_AVX512F) != 0, __builtin_cpu_supports("avx512f") != 0);
}

struct lane_check_t {
    std::atomic<int> *busy;      // per thread index: 1 while a call with that index runs
    std::atomic<int> *visits;    // per item: times it ran
    std::atomic<int> overlaps;   // two concurrent calls with one index
    std::atomic<int> out_of_range;
    size_t threads;
};

void check_lane(void *opaque, size_t thread, size_t item) {
    lane_check_t *check = static_cast<lane_check_t *>(opaque);
    if (thread >= check->threads) {
        check->out_of_range++;
        return;
    }
    if (check->busy[thread].exchange(1) != 0) check->overlaps++;
    for (int spin = 0; spin < 200; spin++) __asm__ volatile("" ::: "memory");
    check->visits[item]++;
    check->busy[thread].store(0);
}

TEST(ThreadPool, LoopWithThreadIndexRunsEveryItemOnceWithDistinctIndices) {
    for (size_t threads : {1u, 3u, 8u}) {
        pthreadpool_t pool = threads > 1 ? pthreadpool_create(threads) : nullptr;
        for (size_t range : {0u, 1u, 5u, 1000u}) {
            std::vector<std::atomic<int>> busy(threads), visits(range);
            lane_check_t check{busy.data(), visits.data(), {0}, {0}, threads};
            pthreadpool_parallelize_1d_with_thread(pool, check_lane, &check, range, 0);
            EXPECT_EQ(check.overlaps.load(), 0) << threads << " threads, range " << range;
            EXPECT_EQ(check.out_of_range.load(), 0);
            for (size_t i = 0; i < range; i++) ASSERT_EQ(visits[i].load(), 1) << "item " << i;
        }
        if (pool != nullptr) pthreadpool_destroy(pool);
    }
}

TEST(ThreadPool, SlicesCoverTheRangeWithoutOverflow) {
    const int64_t items = 3000000000LL;  // a*N would overflow 32 bits
    int64_t previous_end = 0;
    for (int64_t a = 0; a < 7; a++) {
        int64_t begin, end;
        threadpool_slice(items, 7, a, &begin, &end);
        EXPECT_EQ(begin, previous_end);
        previous_end = end;
    }
    EXPECT_EQ(previous_end, items);
}

}  // namespace
