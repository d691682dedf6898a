// The flags every parallel loop of the CPU backend passes to its pool.
//
// This test program defines the pool library's loop functions itself: the
// library's calls reach these definitions, which record the flags and pass
// the loop on to the pool library's own function (the next definition in
// the load order). Every other test of the program runs through them
// unchanged.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthreadpool.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/cpu/parallel_run.h"
#include "core/cpu/threadpool.h"
#include "core/device_context.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "core/ops/kv.h"
#include "core/ops/matmul.h"
#include "core/ops/rope.h"
#include "core/platform.h"
#include "tests/core/ops/op_test_buffers.h"

namespace {

std::mutex g_record_lock;
bool g_recording = false;
std::vector<uint32_t> g_flags;  // one entry per loop started while recording

void record(uint32_t flags) {
    std::lock_guard<std::mutex> hold(g_record_lock);
    if (g_recording) g_flags.push_back(flags);
}

template <typename function_t>
function_t next_definition(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) abort();
    return reinterpret_cast<function_t>(found);
}

}  // namespace

extern "C" {

void pthreadpool_parallelize_1d(pthreadpool_t pool, pthreadpool_task_1d_t task, void *context, size_t range,
                                uint32_t flags) {
    using function_t = void (*)(pthreadpool_t, pthreadpool_task_1d_t, void *, size_t, uint32_t);
    static const function_t next = next_definition<function_t>("pthreadpool_parallelize_1d");
    record(flags);
    next(pool, task, context, range, flags);
}

void pthreadpool_parallelize_2d(pthreadpool_t pool, pthreadpool_task_2d_t task, void *context, size_t range_i,
                                size_t range_j, uint32_t flags) {
    using function_t = void (*)(pthreadpool_t, pthreadpool_task_2d_t, void *, size_t, size_t, uint32_t);
    static const function_t next = next_definition<function_t>("pthreadpool_parallelize_2d");
    record(flags);
    next(pool, task, context, range_i, range_j, flags);
}

#ifdef KR_HAVE_PTHREADPOOL_1D_WITH_THREAD
void pthreadpool_parallelize_1d_with_thread(pthreadpool_t pool, pthreadpool_task_1d_with_thread_t task,
                                            void *context, size_t range, uint32_t flags) {
    using function_t = void (*)(pthreadpool_t, pthreadpool_task_1d_with_thread_t, void *, size_t, uint32_t);
    static const function_t next = next_definition<function_t>("pthreadpool_parallelize_1d_with_thread");
    record(flags);
    next(pool, task, context, range, flags);
}
#endif

}  // extern "C"

namespace {

// The flags of the loops `run` starts.
std::vector<uint32_t> loop_flags(const std::function<void()> &run) {
    {
        std::lock_guard<std::mutex> hold(g_record_lock);
        g_flags.clear();
        g_recording = true;
    }
    run();
    std::lock_guard<std::mutex> hold(g_record_lock);
    g_recording = false;
    return g_flags;
}

void touch_1d(void *, size_t) {}
void touch_2d(void *, size_t, size_t) {}

template <typename T>
std::vector<T> filled(size_t count, T value) {
    return std::vector<T>(count, value);
}

// Each place of the CPU backend that starts a loop on the device's pool,
// reached through the op (or the helper) that uses it.
struct loop_site_t {
    const char *name;
    std::function<void(device_context_t *, buffer_list_t *)> run;
};

std::vector<loop_site_t> loop_sites() {
    return {
        {"parallel_run_1d",
         [](device_context_t *context, buffer_list_t *) {
             parallel_run_1d(static_cast<cpu_device_t *>(context->backend), touch_1d, nullptr, 8);
         }},
        {"parallel_run_2d",
         [](device_context_t *context, buffer_list_t *) {
             parallel_run_2d(static_cast<cpu_device_t *>(context->backend), touch_2d, nullptr, 3, 3);
         }},
        {"add",  // two slices of the minimum size
         [](device_context_t *context, buffer_list_t *buffers) {
             const int32_t n = 1 << 18;
             buffer_t *out = buffers->add(filled<float>(n, 0.0f));
             elementwise_args_t args = {out, buffers->add(filled<float>(n, 1.0f)), buffers->add(filled<float>(n, 2.0f)),
                                        n, 0, 0, 0};
             EXPECT_EQ(run_op(context, OP_ADD, &args), KR_STATUS_SUCCESS);
         }},
        {"rope_2d",
         [](device_context_t *context, buffer_list_t *buffers) {
             buffer_t *rows = buffers->add(filled<float>(4 * 8, 1.0f));
             rope_2d_args_t args = {rows, rows, 4, 1, 8, 10000.0f, 1, 2, 2};
             EXPECT_EQ(run_op(context, OP_ROPE_2D, &args), KR_STATUS_SUCCESS);
         }},
        {"conv2d",
         [](device_context_t *context, buffer_list_t *buffers) {
             conv2d_args_t args = {buffers->add(filled<float>(4 * 16, 0.0f)), buffers->add(filled<float>(16, 1.0f)),
                                   buffers->add(filled<float>(4, 1.0f)), 1, 0, 1, 4, 1, 4, 4, 1, 1};
             EXPECT_EQ(run_op(context, OP_CONV2D, &args), KR_STATUS_SUCCESS);
         }},
        {"matmul, blocked (k a multiple of 32 on AVX2) or sliced",
         [](device_context_t *context, buffer_list_t *buffers) {
             matmul_args_t args = {buffers->add(filled<float>(64 * 64, 0.0f)), buffers->add(filled<float>(64 * 32, 1.0f)),
                                   buffers->add(filled<float>(64 * 32, 1.0f)), 64, 64, 32, 0, 0, 0};
             EXPECT_EQ(run_op(context, OP_MATMUL, &args), KR_STATUS_SUCCESS);
         }},
        {"matmul, sliced",
         [](device_context_t *context, buffer_list_t *buffers) {
             matmul_args_t args = {buffers->add(filled<float>(8 * 8, 0.0f)), buffers->add(filled<float>(8 * 3, 1.0f)),
                                   buffers->add(filled<float>(8 * 3, 1.0f)), 8, 8, 3, 0, 0, 0};
             EXPECT_EQ(run_op(context, OP_MATMUL, &args), KR_STATUS_SUCCESS);
         }},
        {"attention over the key-value cache",
         [](device_context_t *context, buffer_list_t *buffers) {
             const int32_t n = 2, window = 8, heads = 2, kv_heads = 1, d = 8;
             kv_attention_args_t args = {
                 /* .output = */ buffers->add(filled<float>(n * heads * d, 0.0f)),
                 /* .query = */ buffers->add(filled<float>(heads * n * d, 0.5f)),
                 /* .keys = */ buffers->add(filled<uint8_t>(kv_heads * window * d, 3)),
                 /* .key_intercepts = */ buffers->add(filled<float>(kv_heads * window, 0.0f)),
                 /* .key_slopes = */ buffers->add(filled<float>(kv_heads * window, 0.1f)),
                 /* .values = */ buffers->add(filled<uint8_t>(kv_heads * window * d, 5)),
                 /* .value_intercepts = */ buffers->add(filled<float>(kv_heads * window, 0.0f)),
                 /* .value_slopes = */ buffers->add(filled<float>(kv_heads * window, 0.1f)),
                 /* .n = */ n,
                 /* .window_length = */ window,
                 /* .position = */ 0,
                 /* .num_heads = */ heads,
                 /* .num_kv_heads = */ kv_heads,
                 /* .head_dimension = */ d,
             };
             EXPECT_EQ(run_op(context, OP_ATTENTION_KV_U8, &args), KR_STATUS_SUCCESS);
         }},
    };
}

class PoolFlags : public ::testing::Test {
  protected:
    void TearDown() override { platform_set_usable_processor_count_for_tests(0); }
};

// Three threads on two usable processors: every loop lets its workers
// yield. On four usable processors no loop does. Each site starts at least
// one loop on the pool, so none passes by starting none.
TEST_F(PoolFlags, EveryLoopPassesTheDevicesFlags) {
    for (auto [usable, expected] : {std::pair{2, uint32_t{PTHREADPOOL_FLAG_YIELD_WORKERS}}, {4, uint32_t{0}}}) {
        platform_set_usable_processor_count_for_tests(usable);
        context_ptr context = make_cpu_context(3);
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(static_cast<cpu_device_t *>(context->backend)->pool_flags, expected);
        for (const loop_site_t &site : loop_sites()) {
            buffer_list_t buffers(context.get());
            const std::vector<uint32_t> flags = loop_flags([&] { site.run(context.get(), &buffers); });
            EXPECT_FALSE(flags.empty()) << site.name << ": no loop on the pool";
            for (uint32_t f : flags) EXPECT_EQ(f, expected) << site.name << " on " << usable << " processors";
        }
    }
}

}  // namespace
