// Buffers and contexts for op tests: device buffers filled from vectors and
// read back, on any context (the CPU device or a fake backend).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "core/device_context.h"
#include "core/device_select.h"
#include "support/fake_backend.h"

struct context_deleter_t {
    void operator()(device_context_t *context) const { device_context_destroy(context); }
};
using context_ptr = std::unique_ptr<device_context_t, context_deleter_t>;

// A CPU context with `threads` threads, or null.
inline context_ptr make_cpu_context(int threads) {
    device_context_t *context = nullptr;
    const std::string name = "cpu:" + std::to_string(threads);
    if (select_device(name.c_str(), &context) != KR_STATUS_SUCCESS) return nullptr;
    return context_ptr(context);
}

// A buffer of the context holding `values` (at least one byte is allocated).
template <typename T>
buffer_t *make_buffer(device_context_t *context, const std::vector<T> &values) {
    const int32_t bytes = static_cast<int32_t>(values.size() * sizeof(T));
    buffer_t *buffer = alloc_buffer(context->backend_kind, context->backend, bytes > 0 ? bytes : 4);
    if (buffer != nullptr && bytes > 0) {
        memory_ops.buffer_write[context->backend_kind](context->backend, buffer, values.data(), 0, bytes);
    }
    return buffer;
}

template <typename T>
std::vector<T> read_buffer(device_context_t *context, buffer_t *buffer, size_t count) {
    std::vector<T> values(count);
    if (count > 0) {
        memory_ops.buffer_read[context->backend_kind](context->backend, buffer, values.data(), 0,
                                                      static_cast<int32_t>(count * sizeof(T)));
    }
    return values;
}

// Frees the buffers of one test when it ends.
struct buffer_list_t {
    device_context_t *context;
    std::vector<buffer_t *> buffers;
    explicit buffer_list_t(device_context_t *owner) : context(owner) {}
    ~buffer_list_t() {
        for (buffer_t *buffer : buffers) free_buffer(context->backend_kind, context->backend, buffer);
    }
    template <typename T>
    buffer_t *add(const std::vector<T> &values) {
        buffers.push_back(make_buffer(context, values));
        return buffers.back();
    }
};

// Runs check(context) on a fake backend's context, where every op runs its
// host implementation, then on a CPU context of two threads.
template <typename Check>
void on_host_and_cpu(Check check) {
    fake_backend_t fake;
    device_context_t *host = fake_backend_context(&fake);
    ASSERT_NE(host, nullptr);
    {
        SCOPED_TRACE("host");
        check(host);
    }
    device_context_destroy(host);
    EXPECT_EQ(fake.buffers_alive, 0);
    context_ptr cpu = make_cpu_context(2);
    ASSERT_NE(cpu, nullptr);
    SCOPED_TRACE("cpu");
    check(cpu.get());
}
