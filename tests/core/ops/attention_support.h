// Helpers of the softmax and attention tests: CPU contexts with a chosen
// thread count and instruction-set level, device buffers filled from host
// vectors, seeded random data.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "core/device_select.h"

// Instruction-set levels a CPU kernel may be forced to, lowest first.
struct isa_level_t {
    const char *name;
    int32_t flags;
};
// Each level's flags contain every flag of the levels before it, so forcing a level also enables
// everything below it.
inline const isa_level_t isa_levels[] = {
    {"sse2", 0},
    {"sse41", ISA_SSE4_1},
    {"avx", ISA_SSE4_1 | ISA_AVX},
    {"avx2", ISA_SSE4_1 | ISA_AVX | ISA_AVX2},
    {"avx512f", ISA_SSE4_1 | ISA_AVX | ISA_AVX2 | ISA_AVX512F},
};

// True only when every requested bit is among the detected ones; flags 0 (the sse2 entry) always
// passes because (x & 0) == 0.
inline bool isa_level_present(int32_t flags) { return (cpu_detect_isa_flags() & flags) == flags; }

// A CPU context of `threads` threads; with `isa_flags` >= 0 the device's
// level is forced to it.
class cpu_context_holder_t {
public:
    // A device name such as "cpu:4" selects four threads; the level is overwritten only after a
    // context was created, and the default -1 leaves the detected level in place.
    explicit cpu_context_holder_t(int threads, int32_t isa_flags = -1) {
        std::string name = "cpu:" + std::to_string(threads);
        EXPECT_EQ(select_device(name.c_str(), &context), KR_STATUS_SUCCESS);
        if (context != nullptr && isa_flags >= 0) device()->isa_flags = isa_flags;
    }
    ~cpu_context_holder_t() { device_context_destroy(context); }
    cpu_context_holder_t(const cpu_context_holder_t &) = delete;
    cpu_context_holder_t &operator=(const cpu_context_holder_t &) = delete;
    // Casts the backend to a CPU device and dereferences context, so it needs a successfully
    // selected CPU context.
    cpu_device_t *device() { return static_cast<cpu_device_t *>(context->backend); }
    device_context_t *context = nullptr;
};

// A device buffer of the context's backend, freed with the holder.
class device_buffer_t {
public:
    // size_ keeps the requested byte count; read() derives its element count from it.
    device_buffer_t(device_context_t *context, int64_t bytes) : context_(context) {
        buffer = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(bytes));
        EXPECT_NE(buffer, nullptr);
        size_ = bytes;
    }
    // Allocates exactly data.size() * sizeof(T) bytes through the other constructor, then copies
    // the vector in at offset 0.
    template <typename T>
    device_buffer_t(device_context_t *context, const std::vector<T> &data)
        : device_buffer_t(context, static_cast<int64_t>(data.size() * sizeof(T))) {
        write(data);
    }
    ~device_buffer_t() { free_buffer(context_->backend_kind, context_->backend, buffer); }
    device_buffer_t(const device_buffer_t &) = delete;
    device_buffer_t &operator=(const device_buffer_t &) = delete;

    template <typename T>
    void write(const std::vector<T> &data) {
        // An empty vector makes no write call.
        if (data.empty()) return;
        memory_ops.buffer_write[context_->backend_kind](context_->backend, buffer, data.data(), 0,
                                                         static_cast<int32_t>(data.size() * sizeof(T)));
    }
    template <typename T = float>
    std::vector<T> read() const {
        // The element count truncates: a 10-byte buffer read as float gives 2 elements, and its
        // last 2 bytes are not read.
        std::vector<T> data(static_cast<size_t>(size_) / sizeof(T));
        if (!data.empty()) {
            memory_ops.buffer_read[context_->backend_kind](context_->backend, buffer, data.data(), 0,
                                                            static_cast<int32_t>(data.size() * sizeof(T)));
        }
        return data;
    }
    buffer_t *buffer = nullptr;

private:
    device_context_t *context_;
    int64_t size_ = 0;
};

// The same seed always replays the same generator sequence, so a failing case can be reproduced
// from the seed the tests print.
inline std::vector<float> random_floats(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> data(count);
    for (float &value : data) value = distribution(generator);
    return data;
}

inline std::vector<uint8_t> random_codes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> data(count);
    // Each code is the low byte of one 32-bit draw.
    for (uint8_t &value : data) value = static_cast<uint8_t>(generator() & 0xFF);
    return data;
}

// Index of the first element whose bits differ, or -1.
inline int64_t first_bit_difference(const std::vector<float> &a, const std::vector<float> &b) {
    // A length mismatch reports index 0, so -1 means equal length and identical bits; comparing
    // bits makes +0 and -0 differ.
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
    }
    return -1;
}
