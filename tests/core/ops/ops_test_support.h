// Shared pieces of the compute-op tests: a device context (CPU or the fake
// backend) that owns the buffers a test makes, instruction-set levels to
// force on a CPU device, and bit-level float helpers.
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
#include "support/fake_backend.h"

// The CPU levels a test forces by masking isa_flags, lowest first.
struct isa_level_t {
    const char *name;
    int32_t flags;
};
inline const std::vector<isa_level_t> &isa_levels() {
    static const std::vector<isa_level_t> levels = {
        {"sse2", 0},
        {"sse41", ISA_SSE4_1},
        {"avx", ISA_SSE4_1 | ISA_AVX},
        {"avx2", ISA_SSE4_1 | ISA_AVX | ISA_AVX2},
        {"avx512f", ISA_SSE4_1 | ISA_AVX | ISA_AVX2 | ISA_AVX512F},
    };
    return levels;
}
inline bool isa_level_present(const isa_level_t &level) {
    return (cpu_detect_isa_flags() & level.flags) == level.flags;
}

// A context with the buffers made through it; frees everything at the end.
class op_device_t {
  public:
    // A CPU device of `threads` threads.
    explicit op_device_t(int threads) {
        const std::string name = "cpu:" + std::to_string(threads);
        EXPECT_EQ(select_device(name.c_str(), &context_), KR_STATUS_SUCCESS);
    }
    // A context over the fake backend (host fallback for every op).
    explicit op_device_t(fake_backend_t *fake) : context_(fake_backend_context(fake)) {}
    ~op_device_t() {
        for (buffer_t *buffer : buffers_) memory_ops.buffer_free[context_->backend_kind](context_->backend, buffer);
        device_context_destroy(context_);
    }
    op_device_t(const op_device_t &) = delete;
    op_device_t &operator=(const op_device_t &) = delete;

    device_context_t *context() const { return context_; }
    cpu_device_t *cpu() const { return static_cast<cpu_device_t *>(context_->backend); }
    void set_isa(int32_t flags) { cpu()->isa_flags = flags; }

    buffer_t *bytes(int64_t size) {
        buffer_t *buffer = memory_ops.buffer_alloc[context_->backend_kind](context_->backend,
                                                                           static_cast<int32_t>(size), 0);
        EXPECT_NE(buffer, nullptr);
        buffers_.push_back(buffer);
        return buffer;
    }
    template <typename T>
    buffer_t *from(const std::vector<T> &values) {
        buffer_t *buffer = bytes(static_cast<int64_t>(values.size() * sizeof(T)));
        if (!values.empty()) memcpy(data(buffer), values.data(), values.size() * sizeof(T));
        return buffer;
    }
    uint8_t *data(buffer_t *buffer) const {
        if (context_->backend_kind == BACKEND_CPU) return cpu_buffer_bytes(buffer, 0);
        return static_cast<uint8_t *>(fake_buffer_data(buffer));
    }
    float *floats(buffer_t *buffer) const { return reinterpret_cast<float *>(data(buffer)); }
    std::vector<float> read(buffer_t *buffer, int64_t count) const {
        return std::vector<float>(floats(buffer), floats(buffer) + count);
    }

  private:
    device_context_t *context_ = nullptr;
    std::vector<buffer_t *> buffers_;
};

// `count` floats uniform in [lo, hi) from a seeded generator.
inline std::vector<float> random_floats(int64_t count, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(lo, hi);
    std::vector<float> values(static_cast<size_t>(count));
    for (float &value : values) value = distribution(generator);
    return values;
}

inline uint32_t float_bits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}

// Index of the first element whose bits differ, or -1.
inline int64_t first_bit_difference(const float *a, const float *b, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        if (float_bits(a[i]) != float_bits(b[i])) return i;
    }
    return -1;
}

#define EXPECT_BITS_EQUAL(actual, expected, count, what)                                                  \
    do {                                                                                                  \
        const int64_t at_ = first_bit_difference((actual), (expected), (count));                          \
        EXPECT_EQ(at_, -1) << (what) << ": first difference at " << at_ << ": " << (actual)[at_ < 0 ? 0 : at_] \
                           << " vs " << (expected)[at_ < 0 ? 0 : at_];                                     \
    } while (0)

// A float that is not any value an op writes, to spot bytes it touched.
constexpr float SENTINEL = -12345.5f;
