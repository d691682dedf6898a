// Shared pieces of the model-file, weight-matrix and key-value-cache tests:
// files made from bytes, device contexts, and the error-code checks.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/device_context.h"
#include "core/device_select.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tools/model_writer.h"
#include "support/memory_stream.h"

namespace io_test {

// A temporary regular file holding `bytes`, positioned at its start.
// Closed by the destructor.
struct byte_file {
    FILE *file = nullptr;
    explicit byte_file(const model_bytes_t &bytes) {
        file = temp_stream();
        if (file == nullptr) return;
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
        fflush(file);
        rewind(file);
    }
    ~byte_file() {
        if (file != nullptr) fclose(file);
    }
    byte_file(const byte_file &) = delete;
    byte_file &operator=(const byte_file &) = delete;
    long position() const { return ftell(file); }
};

// A stream over `bytes` that is not a regular file (its length is
// unknown to the reader), so every short read happens in fread itself.
struct memory_file {
    model_bytes_t bytes;
    FILE *file = nullptr;
    // `data` must not be empty (fmemopen refuses a buffer of size 0).
    explicit memory_file(const model_bytes_t &data) : bytes(data) { file = open_bytes(bytes.data(), bytes.size()); }
    ~memory_file() {
        if (file != nullptr) fclose(file);
    }
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;
};

// A device context made from a device string, destroyed at scope end.
struct context_holder {
    device_context_t *context = nullptr;
    explicit context_holder(const char *device, bool generic_only = false) {
        if (select_device(device, &context) == KR_STATUS_SUCCESS && generic_only) {
            context->flags |= DEVICE_FLAG_GENERIC_ONLY;
        }
    }
    ~context_holder() { device_context_destroy(context); }
    context_holder(const context_holder &) = delete;
    context_holder &operator=(const context_holder &) = delete;
};

// A context over the fake backend, whose counters show what a reader
// allocated and whether it all went back.
struct fake_context {
    fake_backend_t backend;
    device_context_t *context = nullptr;
    explicit fake_context(bool copy_mapping = false) {
        backend.copy_mapping = copy_mapping;
        context = fake_backend_context(&backend);
    }
    ~fake_context() { device_context_destroy(context); }
    fake_context(const fake_context &) = delete;
    fake_context &operator=(const fake_context &) = delete;
    // Host allocations minus the context record itself.
    int host_blocks_alive() const { return backend.host_allocs - backend.host_frees; }
};

inline bool contains_code(const std::vector<int64_t> &codes, int64_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

inline std::string join_codes(const std::vector<int64_t> &codes) {
    std::string text;
    for (int64_t code : codes) text += std::to_string(code) + " ";
    return text;
}

// Whether the calling thread's stack holds a 310 entry with this tag.
inline bool stack_has_tag(const std::vector<std::string> &lines, const std::string &tag) {
    for (const std::string &line : lines) {
        if (line.find(" 00000136: " + tag) != std::string::npos) return true;
    }
    return false;
}

// Deterministic pseudo-random values.
struct lcg {
    uint64_t state;
    explicit lcg(uint64_t seed) : state(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() % 1000000) / 1e6f; }
};

inline std::vector<float> random_floats(size_t count, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
    lcg random(seed);
    std::vector<float> values(count);
    for (float &value : values) value = random.uniform(lo, hi);
    return values;
}

}  // namespace io_test
