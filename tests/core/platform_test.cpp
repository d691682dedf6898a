#include "core/platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/usable_processors.h"

namespace {

// Kilobytes of anonymous large pages in the mapping holding `pointer`, from
// /proc/self/smaps; -1 when the mapping is not found.
int64_t large_page_kilobytes(const void *pointer) {
    FILE *maps = fopen("/proc/self/smaps", "r");
    if (maps == nullptr) return -1;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    bool inside = false;
    int64_t kilobytes = -1;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0, end = 0;
        // A mapping's first line is "start-end perms ..."; its fields
        // ("Name: value kB") follow.
        if (sscanf(line, "%lx-%lx ", &start, &end) == 2) {
            inside = address >= start && address < end;
            continue;
        }
        long value = 0;
        if (inside && sscanf(line, "AnonHugePages: %ld kB", &value) == 1) {
            kilobytes = value;
            break;
        }
    }
    fclose(maps);
    return kilobytes;
}

// Whether a fresh region advised for large pages gets them now: without a
// free 2 MB block the system falls back to small pages.
bool large_pages_available() {
    const int64_t bytes = 2ll << 20;
    void *probe = platform_map_region(bytes);
    if (probe == nullptr) return false;
    platform_advise_large_pages(probe, bytes);
    memset(probe, 1, static_cast<size_t>(bytes));
    const bool large = large_page_kilobytes(probe) > 0;
    platform_unmap_region(probe, bytes);
    return large;
}

uint8_t pattern(int64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); }

}  // namespace

// A region filled with small pages keeps every byte while and after it is
// moved into large pages (a reader checks it all along), and ends up with
// large pages wherever the system has them to give.
TEST(PlatformCollapse, KeepsEveryByteAndLeavesLargePages) {
    if (!platform_collapse_supported()) GTEST_SKIP() << "this system gives no large pages";
    const int64_t bytes = 40ll << 20;  // more than one part
    uint8_t *region = static_cast<uint8_t *>(platform_map_region(bytes));
    ASSERT_NE(region, nullptr);
    for (int64_t i = 0; i < bytes; i++) region[i] = pattern(i);
    EXPECT_EQ(large_page_kilobytes(region), 0);  // small pages while it is filled
    std::atomic<bool> moving{true};
    std::atomic<int64_t> wrong{0}, passes{0};
    std::thread reader([&] {
        while (moving.load()) {
            for (int64_t i = 0; i < bytes; i += 4093) wrong += region[i] != pattern(i);
            passes++;
            usleep(100);  // the moving thread runs only on otherwise idle processors
        }
    });
    void *collapse = platform_collapse_start(region, bytes);
    ASSERT_NE(collapse, nullptr);
    platform_collapse_finish(collapse);
    moving = false;
    reader.join();
    EXPECT_EQ(wrong.load(), 0) << passes.load() << " passes";
    int64_t after = 0;
    for (int64_t i = 0; i < bytes; i++) after += region[i] != pattern(i);
    EXPECT_EQ(after, 0);
    const int64_t first = large_page_kilobytes(region), last = large_page_kilobytes(region + bytes - 1);
    if ((first == 0 || last == 0) && !large_pages_available()) {
        platform_unmap_region(region, bytes);
        GTEST_SKIP() << "the system has no free 2 MB blocks now";
    }
    EXPECT_GT(first, 0);
    EXPECT_GT(last, 0);
    platform_unmap_region(region, bytes);
}

namespace {

// The processors of a fixed-size mask (enough for this machine's).
std::vector<int> allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return processors;
    for (int i = 0; i < CPU_SETSIZE; i++) {
        if (CPU_ISSET(i, &set)) processors.push_back(i);
    }
    return processors;
}

}  // namespace

// The usable count follows the calling thread's affinity mask (which the
// threads it starts inherit), capped by the process's cgroup limit. Each
// mask is set on a thread of the test's own, so the test program keeps its
// mask.
TEST(PlatformUsableProcessors, FollowTheAffinityMask) {
    const std::vector<int> allowed = allowed_processors();
    ASSERT_FALSE(allowed.empty());
    const int32_t limit = cgroup_cpu_limit("");
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, allowed.size()}) {
        if (size > allowed.size()) continue;
        int32_t usable = 0;
        bool confined = false;
        std::thread probe([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < size; i++) CPU_SET(allowed[i], &set);
            confined = sched_setaffinity(0, sizeof set, &set) == 0;
            usable = platform_usable_processor_count();
        });
        probe.join();
        ASSERT_TRUE(confined) << size;
        EXPECT_EQ(usable, usable_processor_count(static_cast<int32_t>(size), limit, get_nprocs_conf())) << size;
        if (limit == 0) {
            EXPECT_EQ(usable, static_cast<int32_t>(size));
        }
    }
}

// A test's processor count stands for a machine whose processors are all
// usable; a test's usable count takes precedence over both.
TEST(PlatformUsableProcessors, TestCountsReplaceTheSystemsCounts) {
    platform_set_processor_count_for_tests(16);
    EXPECT_EQ(platform_usable_processor_count(), 16);
    platform_set_usable_processor_count_for_tests(3);
    EXPECT_EQ(platform_usable_processor_count(), 3);
    EXPECT_EQ(platform_processor_count(), 16);
    platform_set_processor_count_for_tests(0);
    EXPECT_EQ(platform_usable_processor_count(), 3);
    platform_set_usable_processor_count_for_tests(0);
    EXPECT_EQ(platform_usable_processor_count(), 1);  // a system reporting no processors
    platform_set_processor_count_for_tests(-1);
    const int32_t real = platform_usable_processor_count();
    EXPECT_GE(real, 1);
    EXPECT_LE(real, get_nprocs_conf());
    EXPECT_LE(real, static_cast<int32_t>(allowed_processors().size()));
}
