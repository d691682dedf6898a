// The fake CUDA runtime's checks of device memory: the stream order of
// allocations, frees, fills, copies and kernels (tests/gpu/emulator/
// stream_order.h), and the pointers a kernel is given (inside a live
// allocation, aligned for their element type). Each mistake stops the
// program as a device would fault or race; the orders a device keeps pass.
#include <gtest/gtest.h>

#include "gpu/emulator/fake_cuda_runtime.h"

namespace {

// Kernels of the emulated build are plain functions: these touch nothing.
void write_kernel(float *data) { (void)data; }
void read_kernel(const float *data) { (void)data; }

// Two blocking streams and two allocations of 64 bytes on the default
// stream, on device 0.
struct memory_t {
    cuda_rt_stream_t streams[2] = {nullptr, nullptr};
    float *p = nullptr;
    float *q = nullptr;

    memory_t() {
        fake_cuda_reset();
        EXPECT_EQ(cuda_rt_set_device(0), CUDA_RT_SUCCESS);
        for (cuda_rt_stream_t &stream : streams) EXPECT_EQ(cuda_rt_stream_create(&stream), CUDA_RT_SUCCESS);
        void *memory = nullptr;
        EXPECT_EQ(cuda_rt_malloc_async(&memory, 64, CUDA_DEFAULT_STREAM), CUDA_RT_SUCCESS);
        p = static_cast<float *>(memory);
        EXPECT_EQ(cuda_rt_malloc_async(&memory, 64, CUDA_DEFAULT_STREAM), CUDA_RT_SUCCESS);
        q = static_cast<float *>(memory);
    }
    // The free of p and q on the default stream, after everything.
    void release() {
        if (p != nullptr) {
            EXPECT_EQ(cuda_rt_free_async(p, CUDA_DEFAULT_STREAM), CUDA_RT_SUCCESS);
        }
        EXPECT_EQ(cuda_rt_free_async(q, CUDA_DEFAULT_STREAM), CUDA_RT_SUCCESS);
        for (cuda_rt_stream_t stream : streams) EXPECT_EQ(cuda_rt_stream_destroy(stream), CUDA_RT_SUCCESS);
        EXPECT_EQ(fake_cuda_live_allocations(), 0);
    }
    void write(float *data, int stream) { launch(write_kernel, "write_kernel", data, stream); }
    void read(const float *data, int stream) { launch(read_kernel, "read_kernel", data, stream); }
    void fill(float *data, int stream) { EXPECT_EQ(cuda_rt_memset_async(data, 0, 64, on(stream)), CUDA_RT_SUCCESS); }
    void copy(float *to, const float *from, int stream) {
        EXPECT_EQ(cuda_rt_memcpy_async(to, from, 64, CUDA_RT_DEVICE_TO_DEVICE, on(stream)), CUDA_RT_SUCCESS);
    }
    // Frees p on `stream`; release() then leaves it alone.
    void free_p(int stream) {
        EXPECT_EQ(cuda_rt_free_async(p, on(stream)), CUDA_RT_SUCCESS);
        p = nullptr;
    }
    // Stream index 0 or 1, or -1 for the default stream.
    cuda_rt_stream_t on(int stream) const { return stream < 0 ? CUDA_DEFAULT_STREAM : streams[stream]; }

   private:
    template <class T>
    void launch(void (*kernel)(T *), const char *name, T *data, int stream) {
        EXPECT_EQ(cuda_rt_launch_typed(kernel, name, cuda_dim3(1), cuda_dim3(1), 0, on(stream), data),
                  CUDA_RT_SUCCESS);
    }
};

struct order_case_t {
    const char *what;
    void (*body)(memory_t &m);
    const char *death;  // what the program stops with; null: the order is kept
};

const int S0 = 0, S1 = 1, DEFAULT = -1;

const order_case_t order_cases[] = {
    // Kept: one stream, the default stream after the others, the blocking
    // streams after the default stream, kernels of two streams together.
    {"free on the kernel's own stream",
     [](memory_t &m) {
         m.write(m.p, S0);
         m.free_p(S0);
     },
     nullptr},
    {"free on the default stream after kernels of two streams",
     [](memory_t &m) {
         m.write(m.p, S0);
         m.read(m.p, S1);
         m.free_p(DEFAULT);
     },
     nullptr},
    {"fill on the default stream, then kernels of two streams",
     [](memory_t &m) {
         m.fill(m.p, DEFAULT);
         m.write(m.p, S0);
         m.write(m.p, S1);
     },
     nullptr},
    {"two streams ordered through an operation of the default stream",
     [](memory_t &m) {
         m.write(m.p, S0);
         m.fill(m.q, DEFAULT);
         m.free_p(S1);
     },
     nullptr},
    {"copy out on another stream after a kernel that only reads",
     [](memory_t &m) {
         m.read(m.p, S0);
         m.copy(m.q, m.p, S1);
     },
     nullptr},
    // Not kept.
    {"free on another stream than the kernel",
     [](memory_t &m) {
         m.write(m.p, S0);
         m.free_p(S1);
     },
     "free \\(free\\) of device memory .* on stream 1 may run before or during the launch of write_kernel "
     "\\(kernel write\\) on stream 0"},
    {"fill on another stream than the kernel",
     [](memory_t &m) {
         m.read(m.p, S0);
         m.fill(m.p, S1);
     },
     "fill \\(write\\) .* the launch of read_kernel \\(kernel read\\) on stream 0"},
    {"kernel on another stream than the fill",
     [](memory_t &m) {
         m.fill(m.p, S0);
         m.read(m.p, S1);
     },
     "launch of read_kernel \\(kernel read\\) .* the fill \\(write\\) on stream 0"},
    {"kernel on another stream than the allocation",
     [](memory_t &m) {
         void *memory = nullptr;
         EXPECT_EQ(cuda_rt_malloc_async(&memory, 64, m.on(S0)), CUDA_RT_SUCCESS);
         m.write(static_cast<float *>(memory), S1);
     },
     "the allocation \\(allocation\\) on stream 0"},
    {"copy out on another stream than a kernel that writes",
     [](memory_t &m) {
         m.write(m.p, S0);
         m.copy(m.q, m.p, S1);
     },
     "copy \\(read\\) .* launch of write_kernel"},
    {"copy into memory that a kernel of another stream reads",
     [](memory_t &m) {
         m.read(m.q, S0);
         m.copy(m.q, m.p, S1);
     },
     "copy \\(write\\) .* launch of read_kernel"},
    {"kernel given freed memory",
     [](memory_t &m) {
         float *freed = m.p;
         m.free_p(DEFAULT);
         m.read(freed, S0);
     },
     "launch of read_kernel: argument 0 .* is not in a live device allocation"},
    {"kernel given a misaligned float",
     [](memory_t &m) { m.read(reinterpret_cast<float *>(reinterpret_cast<char *>(m.p) + 2), S0); },
     "launch of read_kernel: argument 0 .* is not aligned to 4 bytes"},
};

TEST(FakeCudaRuntimeDeathTest, StreamOrderAndKernelPointers) {
    for (const order_case_t &c : order_cases) {
        SCOPED_TRACE(c.what);
        if (c.death != nullptr) {
            EXPECT_DEATH(
                {
                    memory_t m;
                    c.body(m);
                },
                c.death);
        } else {
            memory_t m;
            c.body(m);
            m.release();
        }
    }
}

}  // namespace
