// Shared pieces of the key-value cache op tests: buffers on any context and
// CPU contexts with a chosen thread count and instruction-set level.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "support/error_stack_helpers.h"

// A buffer of the context's backend holding `data` followed by `extra`
// bytes of `fill` (a sentinel that ops must leave alone).
template <typename T>
buffer_t *kv_make_buffer(device_context_t *context, const std::vector<T> &data, int32_t extra = 0,
                         uint8_t fill = 0x5A) {
    const int32_t bytes = static_cast<int32_t>(data.size() * sizeof(T));
    buffer_t *buffer = alloc_buffer(context->backend_kind, context->backend, bytes + extra);
    EXPECT_NE(buffer, nullptr);
    std::vector<uint8_t> image(static_cast<size_t>(bytes + extra), fill);
    if (bytes > 0) memcpy(image.data(), data.data(), static_cast<size_t>(bytes));
    EXPECT_EQ(memory_ops.buffer_write[context->backend_kind](context->backend, buffer, image.data(), 0, bytes + extra),
              KR_STATUS_SUCCESS);
    return buffer;
}

template <typename T>
std::vector<T> kv_read_buffer(device_context_t *context, buffer_t *buffer, size_t count, int32_t offset = 0) {
    std::vector<T> data(count);
    EXPECT_EQ(memory_ops.buffer_read[context->backend_kind](context->backend, buffer, data.data(), offset,
                                                            static_cast<int32_t>(count * sizeof(T))),
              KR_STATUS_SUCCESS);
    return data;
}

// `count` floats uniform in [low, high) from a seeded generator.
inline std::vector<float> kv_random_floats(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(count);
    for (float &v : values) v = uniform(random);
    return values;
}

inline void kv_free_buffer(device_context_t *context, buffer_t *buffer) {
    free_buffer(context->backend_kind, context->backend, buffer);
}

// Starts a request on the calling thread and drops its old messages, so
// take_error_codes() afterwards sees only what the next calls push.
inline void kv_reset_errors() {
    error_stack_begin();
    take_error_stack();
}

// A CPU context with `threads` threads limited to the levels in `isa_mask`;
// null (and the test skipped) when the processor lacks a level of the mask.
inline device_context_t *kv_cpu_context(int32_t threads, int32_t isa_mask) {
    if ((cpu_detect_isa_flags() & isa_mask) != isa_mask) return nullptr;
    device_context_t *context = nullptr;
    const std::string name = "cpu:" + std::to_string(threads);
    if (select_device(name.c_str(), &context) != KR_STATUS_SUCCESS) return nullptr;
    static_cast<cpu_device_t *>(context->backend)->isa_flags &= isa_mask;
    return context;
}

// The levels of the cache attention kernels, each with the flags that
// select it (SSE4.1 alone still runs the baseline).
struct kv_isa_level_t {
    const char *name;
    int32_t mask;
};
inline void PrintTo(const kv_isa_level_t &level, std::ostream *out) { *out << level.name; }
inline const kv_isa_level_t KV_ISA_LEVELS[] = {
    {"baseline", 0},
    {"sse41", ISA_SSE4_1},
    {"avx", ISA_SSE4_1 | ISA_AVX},
    {"avx2", ISA_SSE4_1 | ISA_AVX | ISA_AVX2},
    {"avx512f", ISA_SSE4_1 | ISA_AVX | ISA_AVX2 | ISA_AVX512F}};
