#include "core/platform.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
