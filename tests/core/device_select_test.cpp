/*
 * Checks how select_device turns a device string, a name with an optional number after a colon,
 * into a context, with processor counts forced through the platform test setters. For the CPU it
 * checks the thread count, whether a pool exists and whether its workers yield. It also checks
 * which strings are refused and which error codes each pushes, and that "best" tries the GPU first
 * and falls back to the CPU. FakeGpuTest swaps gpu_backend_hooks for fake hooks, so the GPU
 * success and failure paths run without a GPU. SetUp opens a fresh error request for each test.
 */
#include "core/device_select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/cpu/threadpool.h"
#include "core/error_stack.h"
#include "core/platform.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"

namespace {

class DeviceSelectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 16 processors, so the default CPU thread count is 8 wherever a test does not change it.
        platform_set_processor_count_for_tests(16);
        error_stack_begin();
    }
    void TearDown() override {
        platform_set_processor_count_for_tests(-1);
        platform_set_usable_processor_count_for_tests(0);
    }
};

TEST_F(DeviceSelectTest, CpuStrings) {
    struct {
        const char *device_string;
        int32_t threads;
    } cases[] = {
        {"cpu", 8}, {"", 8}, {"c", 8}, {"cp", 8}, {"cpu:", 8}, {"cpu:0", 8}, {":3", 3},
        {"cpu:1", 1}, {"cpu:2", 2}, {"cpu:-4", 1}, {"cpu: +5", 5}, {"cpu:16", 16},
        // More threads than the 16 processors run, oversubscribed.
        {"cpu:17", 17}, {"cpu:20", 20},
    };
    // Any prefix of "cpu", even an empty one, names the CPU. A missing number or 0 gives the
    // default of 16 / 2 = 8, a negative count becomes 1, and "cpu: +5" shows that a blank and a
    // plus sign are accepted.
    for (const auto &c : cases) {
        device_context_t *context = nullptr;
        ASSERT_EQ(select_device(c.device_string, &context), KR_STATUS_SUCCESS) << c.device_string;
        EXPECT_EQ(context->backend_kind, BACKEND_CPU);
        EXPECT_EQ(context->reference_count, 1);
        cpu_device_t *device = static_cast<cpu_device_t *>(context->backend);
        EXPECT_EQ(device->thread_count, c.threads) << c.device_string;
        // A single thread runs with no pool.
        EXPECT_EQ(device->threadpool != nullptr, c.threads > 1) << c.device_string;
        EXPECT_EQ(device->isa_flags, cpu_detect_isa_flags());
        device_context_destroy(context);
    }
    // None of these strings pushes an error.
    EXPECT_TRUE(take_error_codes().empty());
}

// The bound itself runs; only counts above it are refused (RefusedStrings).
TEST_F(DeviceSelectTest, TheThreadBoundItselfRuns) {
    device_context_t *context = nullptr;
    ASSERT_EQ(select_device("cpu:1024", &context), KR_STATUS_SUCCESS);
    const cpu_device_t *device = static_cast<cpu_device_t *>(context->backend);
    // 1024 is used as given, and the pool really holds that many threads.
    EXPECT_EQ(device->thread_count, KR_ORRIN_MAX_CPU_THREADS);
    EXPECT_EQ(threadpool_thread_count(device->threadpool), static_cast<size_t>(KR_ORRIN_MAX_CPU_THREADS));
    device_context_destroy(context);
    EXPECT_TRUE(take_error_codes().empty());
}

TEST_F(DeviceSelectTest, DefaultThreadCountIsHalfTheProcessorsAndAtLeastOne) {
    // Half the processors, rounded down but never below 1: 7 gives 3, and 1 and 2 both give 1.
    for (auto [processors, threads] : {std::pair{1, 1}, {2, 1}, {16, 8}, {7, 3}}) {
        platform_set_processor_count_for_tests(processors);
        device_context_t *context = nullptr;
        ASSERT_EQ(select_device("cpu", &context), KR_STATUS_SUCCESS);
        EXPECT_EQ(static_cast<cpu_device_t *>(context->backend)->thread_count, threads) << processors;
        device_context_destroy(context);
    }
}

// A process confined to fewer processors than the machine has (a cpuset,
// `taskset`, a cgroup CPU limit) halves the processors it may use; the
// device list's thread figure shows them, its range the machine's.
TEST_F(DeviceSelectTest, DefaultThreadCountIsHalfTheUsableProcessors) {
    struct {
        int32_t usable;
        int32_t threads;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {12, 6}, {16, 8}};
    // The default halves the usable count instead of the 16 processors: 3 gives 1, 12 gives 6.
    for (const auto &c : cases) {
        platform_set_usable_processor_count_for_tests(c.usable);
        // "cpu:0" and "best" take the same default; "best" lands on the CPU because no GPU is
        // reachable here.
        for (const char *device_string : {"cpu", "cpu:0", "best"}) {
            error_stack_begin();
            device_context_t *context = nullptr;
            ASSERT_EQ(select_device(device_string, &context), KR_STATUS_SUCCESS);
            take_error_codes();  // "best": the GPU attempt's messages
            cpu_device_t *device = static_cast<cpu_device_t *>(context->backend);
            EXPECT_EQ(device->thread_count, c.threads) << device_string << " on " << c.usable;
            EXPECT_EQ(device->threadpool != nullptr, c.threads > 1) << device_string << " on " << c.usable;
            // The default never runs more threads than processors.
            EXPECT_EQ(device->pool_flags, 0u) << device_string << " on " << c.usable;
            device_context_destroy(context);
        }
        char **names = nullptr;
        int32_t count = 0;
        ASSERT_EQ(cpu_list_devices(&names, &count), KR_STATUS_SUCCESS);
        ASSERT_EQ(count, 1);
        // The range uses the machine's 16 processors, while the thread figure is the usable count
        // itself, not its half: with 4 usable the list says 4 threads and the default runs 2.
        EXPECT_EQ(std::string(names[0]), "cpu:[0-16] - CPU (" + std::to_string(c.usable) + " threads)");
        cpu_free_device_list(names, count);
    }
}

// A pool of more threads than the processors the process may use has its
// workers yield while they wait; any other pool spins as before.
TEST_F(DeviceSelectTest, OversubscribedPoolsYield) {
    struct {
        int32_t usable;
        const char *device_string;
        int32_t threads;
        uint32_t pool_flags;
    } cases[] = {
        {2, "cpu:2", 2, 0},
        {2, "cpu:3", 3, PTHREADPOOL_FLAG_YIELD_WORKERS},
        {2, "cpu:8", 8, PTHREADPOOL_FLAG_YIELD_WORKERS},
        {1, "cpu:2", 2, PTHREADPOOL_FLAG_YIELD_WORKERS},
        {1, "cpu:1", 1, 0},  // no pool
        {16, "cpu:16", 16, 0},
        {16, "cpu:17", 17, PTHREADPOOL_FLAG_YIELD_WORKERS},
        {4, "cpu", 2, 0},
    };
    // The yield flag is set exactly when the count exceeds the usable processors: 3 on 2 yields, 2
    // on 2 spins, and 1 thread has no pool and no flags.
    for (const auto &c : cases) {
        platform_set_usable_processor_count_for_tests(c.usable);
        device_context_t *context = nullptr;
        ASSERT_EQ(select_device(c.device_string, &context), KR_STATUS_SUCCESS) << c.device_string;
        cpu_device_t *device = static_cast<cpu_device_t *>(context->backend);
        EXPECT_EQ(device->thread_count, c.threads) << c.device_string << " on " << c.usable;
        EXPECT_EQ(device->pool_flags, c.pool_flags) << c.device_string << " on " << c.usable;
        device_context_destroy(context);
    }
    // Without a usable count of its own, the test's 16 processors are all usable.
    platform_set_usable_processor_count_for_tests(0);
    // With the override dropped, all 16 processors are usable, so 17 is the first count that
    // yields.
    for (auto [device_string, pool_flags] : {std::pair{"cpu:16", 0u}, {"cpu:17", PTHREADPOOL_FLAG_YIELD_WORKERS}}) {
        device_context_t *context = nullptr;
        ASSERT_EQ(select_device(device_string, &context), KR_STATUS_SUCCESS);
        EXPECT_EQ(static_cast<cpu_device_t *>(context->backend)->pool_flags, pool_flags) << device_string;
        device_context_destroy(context);
    }
}

TEST_F(DeviceSelectTest, RefusedStrings) {
    struct {
        const char *device_string;
        kr_status_t status;
        std::vector<int64_t> codes;
    } cases[] = {
        // A bad number part is refused before the name is looked at, silently.
        {"cpu:abc", 3, {}},
        {"cpu:4x", 3, {}},
        {"cpu:99999999999999999999", 3, {}},
        {"cpu:4294967298", 3, {}},  // outside int32: refused on every platform
        {"gpu:-2147483649", 3, {}},
        {"best:x", 3, {}},
        {"CPU", 3, {802}},
        {"cpux", 3, {802}},
        {"best:0", 3, {802}},
        {"tpu", 3, {802}},
        // Thread counts no machine holds would start them all.
        {"cpu:1025", 3, {101}},
        {"cpu:100000", 3, {101}},
        {"cpu:2147483647", 3, {101}},
        // No GPU backend can reach a device on this machine.
        {"gpu", 7, {820, 300, 300}},
        {"g:1", 7, {820, 300, 300}},
        {"gpu:-1", 7, {820, 300, 300}},
    };
    // Every refusal leaves the context null. An unknown name pushes 802, a count beyond 1024
    // pushes 101, and an unreachable GPU pushes 820 then 300 twice. A malformed number pushes
    // nothing. "best" takes no number, and 4294967298 is 2^32 + 2, which a 32-bit cut would turn
    // into 2.
    for (const auto &c : cases) {
        error_stack_begin();
        device_context_t *context = nullptr;
        EXPECT_EQ(select_device(c.device_string, &context), c.status) << c.device_string;
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(take_error_codes(), c.codes) << c.device_string;
    }
}

// A system that reports no processors (possible on macOS, where the count is
// read through sysctl) leaves no default thread count: the CPU device is not
// created and listing fails, with status 7.
TEST_F(DeviceSelectTest, ProcessorCountZeroIsARuntimeError) {
    // With no processors there is no default thread count.
    platform_set_processor_count_for_tests(0);
    struct {
        const char *device_string;
        std::vector<int64_t> codes;
    } cases[] = {
        {"cpu", {300, 300}},
        {"cpu:0", {300, 300}},
        {"best", {820, 300, 300, 300, 300, 300}},
    };
    // "best" keeps the GPU attempt's codes ahead of those from the failed CPU attempt.
    for (const auto &c : cases) {
        error_stack_begin();
        device_context_t *context = nullptr;
        EXPECT_EQ(select_device(c.device_string, &context), KR_STATUS_RUNTIME_ERROR) << c.device_string;
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(take_error_codes(), c.codes) << c.device_string;
    }
    char **names = nullptr;
    int32_t count = -1;
    // Listing fails too and leaves names null.
    EXPECT_EQ(cpu_list_devices(&names, &count), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(names, nullptr);
}

TEST_F(DeviceSelectTest, MessagesNameTheWholeStringAndTheRange) {
    device_context_t *context = nullptr;
    select_device("tpu:2", &context);
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    // The message quotes the whole string, number included.
    EXPECT_NE(stack[0].find(": tpu:2 is not a valid device string"), std::string::npos) << stack[0];

    error_stack_begin();
    select_device("cpu:1025", &context);
    stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    // The range message gives the parsed value and the bounds [0, 1024].
    EXPECT_NE(stack[0].find("Argument `device_string` value `1025` is out of range [0, 1024]."), std::string::npos)
        << stack[0];
}

TEST_F(DeviceSelectTest, BestFallsBackToTheCpuAndKeepsTheGpuMessages) {
    device_context_t *context = nullptr;
    ASSERT_EQ(select_device("best", &context), KR_STATUS_SUCCESS);
    EXPECT_EQ(context->backend_kind, BACKEND_CPU);
    EXPECT_EQ(static_cast<cpu_device_t *>(context->backend)->thread_count, 8);
    device_context_destroy(context);
    // The GPU codes survive the successful fallback, so the caller can see why the GPU was
    // skipped.
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{820, 300, 300}));
}

// A fake GPU backend reaches the success and wrap-failure paths of "gpu".
fake_backend_t g_fake_gpu;
// Counts calls to the hook's destroy, apart from g_fake_gpu.destroys, which counts the backend's
// destroy slot.
int g_fake_gpu_destroys = 0;
// Index passed to the latest create call.
int32_t g_fake_gpu_index = -1;

// Records the index and hands out the one shared fake handle.
kr_status_t fake_gpu_create(int32_t index, void **out) {
    g_fake_gpu_index = index;
    *out = &g_fake_gpu;
    return KR_STATUS_SUCCESS;
}
void fake_gpu_destroy(void *) { g_fake_gpu_destroys++; }

class FakeGpuTest : public DeviceSelectTest {
  protected:
    void SetUp() override {
        DeviceSelectTest::SetUp();
        // Kept so TearDown can put the real hooks back.
        saved = gpu_backend_hooks;
        gpu_backend_hooks = {BACKEND_TEST, fake_gpu_create, fake_gpu_destroy};
        // Memory ops let BACKEND_TEST contexts allocate; the handle is reset so its counters start
        // at zero in each test.
        fake_backend_install_memory_ops();
        g_fake_gpu = fake_backend_t();
        g_fake_gpu_destroys = 0;
    }
    void TearDown() override {
        gpu_backend_hooks = saved;
        DeviceSelectTest::TearDown();
    }
    gpu_backend_hooks_t saved;
};

TEST_F(FakeGpuTest, GpuStringsCreateTheGpuContext) {
    // "gpu" and "best" both ask for device 0.
    for (auto [device_string, index] : {std::pair{"gpu:1", 1}, {"gpu", 0}, {"best", 0}}) {
        device_context_t *context = nullptr;
        ASSERT_EQ(select_device(device_string, &context), KR_STATUS_SUCCESS);
        EXPECT_EQ(context->backend_kind, BACKEND_TEST);
        EXPECT_EQ(g_fake_gpu_index, index);
        device_context_destroy(context);
    }
    // Each destroyed context destroyed its handle through the backend's destroy slot.
    EXPECT_EQ(g_fake_gpu.destroys, 3);  // through the backend_destroy slot
}

TEST_F(FakeGpuTest, AFailedContextDestroysTheHandleOnce) {
    g_fake_gpu.fail_host_alloc = true;
    device_context_t *context = nullptr;
    EXPECT_EQ(select_device("gpu", &context), KR_STATUS_OUT_OF_MEMORY);
    // device_context_create leaves the handle to its caller on failure, so select_device destroys
    // it through the hook, exactly once.
    EXPECT_EQ(g_fake_gpu_destroys, 1);
    // 803 from the failed context allocation, then 300.
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{803, 300}));
}

}  // namespace
