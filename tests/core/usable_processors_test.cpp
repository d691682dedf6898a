/*
 * Tests the processor-count helpers against fixed inputs: the parsers of cgroup v2 cpu.max text
 * and of cgroup v1 quota and period text, the rule that combines affinity, cgroup limit and
 * configured count, and cgroup_cpu_limit reading a fake root folder. Each test runs a table of
 * cases through one helper and streams the input with any failure. The last test builds a fresh
 * folder per case with root_folder_t, holding a mount table, a cgroup list and limit files at the
 * paths given, and passes that folder to cgroup_cpu_limit as the root to read beneath.
 */
#include "core/usable_processors.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// cpu.max holds "quota period", and the count is quota over period rounded up, at least 1:
// 150000/100000 is 1.5, giving 2; 200001/100000 is just over 2, giving 3; 1000/100000 gives 1. A
// quota of 9223372036854775807 over 1 expects INT32_MAX, the largest count the result can hold.
// Zero stands for no limit, both for "max" and for every malformed text.
TEST(UsableProcessors, CgroupV2CpuMax) {
    struct {
        const char *cpu_max;
        int32_t processors;
    } cases[] = {
        {"max 100000\n", 0},        // no limit
        {"max\n", 0},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},     // 1.5 processors round up
        {"200000 100000\n", 2},
        {"200001 100000\n", 3},
        {"1000 100000\n", 1},       // a hundredth of one: at least 1
        {"  400000   100000", 4},   // no final newline, extra blanks
        {"9223372036854775807 1\n", INT32_MAX},
        // Malformed: no limit.
        {"", 0},
        {"\n", 0},
        {"abc 100000\n", 0},
        {"100000\n", 0},            // no period
        {"100000 0\n", 0},
        {"0 100000\n", 0},
        {"-100000 100000\n", 0},
        {"100000 -100000\n", 0},
        {"100000 100000 7\n", 0},   // a third field
        {"100000x 100000\n", 0},
        {"100000 100000x\n", 0},
        {"99999999999999999999 100000\n", 0},  // beyond int64
    };
    // The quotes around the input show blanks or a missing newline in a failing case.
    for (const auto &c : cases) EXPECT_EQ(cgroup_v2_cpu_limit(c.cpu_max), c.processors) << '"' << c.cpu_max << '"';
    // Null text counts as no limit, like a malformed one.
    EXPECT_EQ(cgroup_v2_cpu_limit(nullptr), 0);
}

// Version 1 keeps quota and period in separate texts, and -1 as the quota means no limit. The same
// rounding holds: 250000 over 50000 gives 5 and 50000 over 100000 gives 1. Any other negative
// quota, an empty text, a zero or empty period, or a second field gives 0.
TEST(UsableProcessors, CgroupV1QuotaAndPeriod) {
    struct {
        const char *quota;
        const char *period;
        int32_t processors;
    } cases[] = {
        {"-1\n", "100000\n", 0},  // no limit
        {"100000\n", "100000\n", 1},
        {"150000\n", "100000\n", 2},
        {"250000\n", "50000\n", 5},
        {"50000\n", "100000\n", 1},
        {"300000", "100000", 3},
        // Malformed: no limit.
        {"", "100000\n", 0},
        {"abc\n", "100000\n", 0},
        {"100000\n", "0\n", 0},
        {"100000\n", "\n", 0},
        {"100000 5\n", "100000\n", 0},
        {"-5\n", "100000\n", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cgroup_v1_cpu_limit(c.quota, c.period), c.processors) << '"' << c.quota << "\" \"" << c.period << '"';
    }
    // A missing text on either side gives no limit.
    EXPECT_EQ(cgroup_v1_cpu_limit(nullptr, "100000"), 0);
    EXPECT_EQ(cgroup_v1_cpu_limit("100000", nullptr), 0);
}

// The usable count is the smallest of the counts that are known, where zero or less means unknown,
// and never below 1. For example {2, 3, 8} gives 2; {0, 3, 0} has only the limit known and gives
// 3; {16, 0, 8} is capped by the configured 8; {-1, -1, -1} knows nothing and gives 1.
TEST(UsableProcessors, TheSmallestKnownCountAndAtLeastOne) {
    struct {
        int32_t affinity, limit, configured, usable;
    } cases[] = {
        {8, 0, 8, 8},    // every processor, no limit
        {2, 0, 8, 2},    // confined by affinity
        {8, 3, 8, 3},    // a cgroup limit below the affinity
        {2, 3, 8, 2},    // a limit above the affinity changes nothing
        {0, 0, 8, 8},    // affinity unknown
        {0, 3, 0, 3},
        {0, 0, 0, 1},    // nothing known
        {-1, -1, -1, 1},
        {16, 0, 8, 8},   // never more than configured
    };
    for (const auto &c : cases) {
        EXPECT_EQ(usable_processor_count(c.affinity, c.limit, c.configured), c.usable)
            << c.affinity << " " << c.limit << " " << c.configured;
    }
}

// A folder standing for "/" with the given files.
class root_folder_t {
  public:
    // Creates a unique folder under /tmp and writes each text at the folder's path followed by the
    // file's absolute name, making parent folders first. Failures are recorded as test failures; a
    // file that cannot be opened is skipped, so that case runs without it.
    explicit root_folder_t(const std::vector<std::pair<std::string, std::string>> &files) {
        char name[] = "/tmp/kr_cgroup_XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path_ = name;
        for (const auto &[file, text] : files) {
            // The names are joined as strings because each starts with "/", and std::filesystem's
            // operator/ with an absolute right-hand side would drop the folder altogether.
            const std::filesystem::path full = path_ + file;
            std::filesystem::create_directories(full.parent_path());
            FILE *out = fopen(full.c_str(), "wb");
            EXPECT_NE(out, nullptr) << full;
            if (out == nullptr) continue;
            fputs(text.c_str(), out);
            fclose(out);
        }
    }
    // Removes the folder with all its contents, so no case sees another case's files.
    ~root_folder_t() { std::filesystem::remove_all(path_); }
    // Points into path_, so it stays valid only while this object lives.
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// Mount-table lines of the usual mounts.
const char V2_MOUNT[] = "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// A hybrid layout: a tmpfs at /sys/fs/cgroup, the v2 hierarchy beneath it at "unified", and each
// v1 controller in a folder of its own, the cpu controller's named "cpu,cpuacct".
const char HYBRID_MOUNTS[] =
    "25 24 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 cgroup2 rw\n"
    "28 25 0:25 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:12 - cgroup cgroup rw,memory\n"
    "29 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:13 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "30 25 0:27 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime shared:14 - cgroup cgroup rw,cpuset\n";
// A mount of an ordinary file system, placed before the cgroup2 line in the v2 cases so the table
// holds a line that is not a cgroup mount.
const char ROOT_MOUNT[] = "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// cgroup_cpu_limit reads /proc/self/mountinfo and /proc/self/cgroup beneath the given root,
// locates the process's cgroup folder under the matching mount, and takes the tightest limit it
// finds. In v2 every level up to the mount's root counts: for "/a/b/c" with limits 4, 1 and 2 the
// result is 1. A path climbing out with ".." reads only the mount's root, and "\040" in a mount
// point stands for a space. A missing or malformed table or list gives 0.
TEST(UsableProcessors, CgroupLimitFromTheProcessesCgroups) {
    const std::string v2_mounts = std::string(ROOT_MOUNT) + V2_MOUNT;
    struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        int32_t limit;
    } cases[] = {
        {"v2: the process's own cgroup",
         {{"/proc/self/mountinfo", v2_mounts},
          {"/proc/self/cgroup", "0::/user.slice/job\n"},
          {"/sys/fs/cgroup/user.slice/job/cpu.max", "150000 100000\n"}},
         2},
        {"v2: a parent's limit binds the child",
         {{"/proc/self/mountinfo", v2_mounts},
          {"/proc/self/cgroup", "0::/user.slice/job\n"},
          {"/sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}},
         3},
        {"v2: the tightest level wins",
         {{"/proc/self/mountinfo", v2_mounts},
          {"/proc/self/cgroup", "0::/a/b/c\n"},
          {"/sys/fs/cgroup/a/b/c/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
         1},
        {"v2: no limit anywhere",
         {{"/proc/self/mountinfo", v2_mounts},
          {"/proc/self/cgroup", "0::/user.slice/job\n"},
          {"/sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         0},
        {"v2: malformed limits are no limit",
         {{"/proc/self/mountinfo", v2_mounts},
          {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/cpu.max", "lots\n"}},
         0},
        {"v2: a cgroup namespace shows the container's cgroup as the root",
         {{"/proc/self/mountinfo", v2_mounts}, {"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"v2: a container's own cgroup mounted as the hierarchy's root",
         {{"/proc/self/mountinfo",
           "30 24 0:26 /docker/abc /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
          {"/proc/self/cgroup", "0::/docker/abc\n"},
          {"/sys/fs/cgroup/cpu.max", "300000 100000\n"},
          // Above the mount: never read.
          {"/sys/fs/cpu.max", "100000 100000\n"}},
         3},
        {"v2: a path that climbs out of the namespace reads only the mount's root",
         {{"/proc/self/mountinfo", v2_mounts},
          {"/proc/self/cgroup", "0::/../outside\n"},
          {"/sys/fs/cgroup/cpu.max", "300000 100000\n"},
          {"/sys/fs/outside/cpu.max", "100000 100000\n"}},
         3},
        {"v2: a mount point with a space",
         {{"/proc/self/mountinfo", "30 24 0:26 / /sys/fs/my\\040cgroups rw - cgroup2 none rw\n"},
          {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/my cgroups/job/cpu.max", "250000 100000\n"}},
         3},
        {"v1 cpu controller beside an empty v2 hierarchy",
         {{"/proc/self/mountinfo", HYBRID_MOUNTS},
          {"/proc/self/cgroup", "12:cpuset:/\n4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n0::/docker/abc\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1: no quota",
         {{"/proc/self/mountinfo", HYBRID_MOUNTS},
          {"/proc/self/cgroup", "4:cpu,cpuacct:/\n0::/\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1: a quota without its period is no limit",
         {{"/proc/self/mountinfo", HYBRID_MOUNTS},
          {"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n"}},
         0},
        {"v1 and v2 limits: the tighter",
         {{"/proc/self/mountinfo", HYBRID_MOUNTS},
          {"/proc/self/cgroup", "4:cpu,cpuacct:/job\n0::/job\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/job/cpu.max", "300000 100000\n"}},
         3},
        {"a controller list naming cpuset but not cpu",
         {{"/proc/self/mountinfo", "30 25 0:27 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
          {"/proc/self/cgroup", "12:cpuset:/job\n"},
          {"/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpuset/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"no cgroup list",
         {{"/proc/self/mountinfo", v2_mounts}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"no mount table",
         {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"a malformed mount table",
         {{"/proc/self/mountinfo", "30 24 0:26 / /sys/fs/cgroup cgroup2\n\n-\n - cgroup2\n"},
          {"/proc/self/cgroup", "0::/\n"},
          {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"a malformed cgroup list",
         {{"/proc/self/mountinfo", v2_mounts},
          {"/proc/self/cgroup", "garbage\n0:/\n:\n"},
          {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
    };
    // Each case gets its own root folder, removed when the iteration ends.
    for (const auto &c : cases) {
        root_folder_t root(c.files);
        EXPECT_EQ(cgroup_cpu_limit(root.path()), c.limit) << c.what;
    }
    // A root folder that does not exist gives no limit rather than an error.
    EXPECT_EQ(cgroup_cpu_limit("/nonexistent/kr_cgroup_root"), 0);
}

}  // namespace
