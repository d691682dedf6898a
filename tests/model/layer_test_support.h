// Support for the layer tests: model-file bytes built in memory and read
// back through a FILE, random float32 weights shared by the engine and the
// double-precision reference, and the two contexts every layer runs on (the
// CPU device and the same device restricted to the host implementations).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_context.h"
#include "core/error_stack.h"
#include "core/device_select.h"
#include "model/layers.h"
#include "tests/core/ops/op_test_buffers.h"
#include "tests/model/reference_layers.h"
#include "support/memory_stream.h"

// Bytes of a network section under construction.
struct layer_bytes_t {
    std::vector<uint8_t> bytes;

    void i32(int32_t value) { append(&value, 4); }
    void f32(float value) { append(&value, 4); }
    void append(const void *data, size_t size) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    // A float32 matrix (tag 0): rows, cols, values row-major.
    void matrix(const reference::matrix &m) {
        i32(0);
        i32(static_cast<int32_t>(m.rows));
        i32(static_cast<int32_t>(m.cols));
        for (double v : m.w) f32(static_cast<float>(v));
    }
    // A stored vector: a 1 x n float32 matrix.
    void vector(const reference::vec &v) { matrix({1, static_cast<int64_t>(v.size()), v}); }
};

// The bytes as a read-only FILE (closed by the owner).
struct memory_file_t {
    std::vector<uint8_t> bytes;
    FILE *file = nullptr;
    explicit memory_file_t(const layer_bytes_t &section) : bytes(section.bytes) {
        if (bytes.empty()) bytes.push_back(0);
        file = open_bytes(bytes.data(), section.bytes.size());
    }
    ~memory_file_t() {
        if (file != nullptr) fclose(file);
    }
    // Bytes not yet read.
    long remaining() { return static_cast<long>(bytes.size()) - ftell(file); }
};

// Weights exactly representable in float32, so the engine and the
// reference start from the same values.
struct weight_source_t {
    std::mt19937 generator;
    explicit weight_source_t(uint32_t seed) : generator(seed) {}

    double uniform(double low, double high) {
        std::uniform_real_distribution<float> distribution(static_cast<float>(low), static_cast<float>(high));
        return static_cast<double>(distribution(generator));
    }
    reference::vec values(int64_t count, double scale) {
        reference::vec v(static_cast<size_t>(count));
        for (double &x : v) x = uniform(-scale, scale);
        return v;
    }
    // Weights of about unit gain: uniform in +-sqrt(3 / cols).
    reference::matrix matrix(int64_t rows, int64_t cols) {
        return {rows, cols, values(rows * cols, std::sqrt(3.0 / static_cast<double>(cols)))};
    }
    // Norm weights around 1 (or around 0 for norms read with the unit offset).
    reference::vec norm_weights(int64_t dim, bool unit_offset) {
        reference::vec v = values(dim, 0.25);
        if (!unit_offset) {
            for (double &x : v) x += 1.0;
        }
        return v;
    }
};

// A gated MLP of random weights, and its file layout (gate, down, up).
inline reference::gated_mlp random_gated_mlp(weight_source_t &source, int kind, int64_t dim, int64_t inner) {
    reference::gated_mlp mlp;
    mlp.kind = kind;
    mlp.gate = source.matrix(inner, dim);
    mlp.down = source.matrix(dim, inner);
    mlp.up = source.matrix(inner, dim);
    return mlp;
}
inline void write_gated_mlp(layer_bytes_t &section, const reference::gated_mlp &mlp) {
    section.matrix(mlp.gate);
    section.matrix(mlp.down);
    section.matrix(mlp.up);
}

enum test_context_kind_t { TEST_CONTEXT_CPU, TEST_CONTEXT_GENERIC };

inline const char *test_context_name(const testing::TestParamInfo<test_context_kind_t> &info) {
    return info.param == TEST_CONTEXT_CPU ? "cpu" : "generic";
}

// A two-thread CPU context, restricted to the host implementations for
// TEST_CONTEXT_GENERIC.
inline context_ptr make_test_context(test_context_kind_t kind) {
    context_ptr context = make_cpu_context(2);
    if (context != nullptr && kind == TEST_CONTEXT_GENERIC) context->flags |= DEVICE_FLAG_GENERIC_ONLY;
    return context;
}

// A test run once per context kind, with a fresh error stack.
class layer_context_test : public testing::TestWithParam<test_context_kind_t> {
protected:
    void SetUp() override {
        error_stack_begin();
        context = make_test_context(GetParam());
        ASSERT_NE(context, nullptr);
    }
    context_ptr context;
};

inline std::vector<float> to_floats(const reference::vec &v) { return std::vector<float>(v.begin(), v.end()); }

// Every |actual - expected| within tolerance[i] (a single value repeated
// when the tolerance has one element); prints the first few violations.
inline void expect_close(const std::vector<float> &actual, const reference::vec &expected,
                         const reference::vec &tolerance, const char *what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < actual.size(); i++) {
        const double bound = tolerance.size() == 1 ? tolerance[0] : tolerance[i];
        const double error = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        if (!(error <= bound) && reported++ < 5) {
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected " << expected[i]
                          << " (error " << error << ", bound " << bound << ")";
        }
    }
}

// Tolerance of a float32 result whose exact value is a sum of terms of
// total magnitude `magnitude`: `ops` roundings of relative size 2^-24 each.
inline reference::vec rounding_bound(const reference::vec &magnitude, double ops) {
    reference::vec bound(magnitude.size());
    for (size_t i = 0; i < magnitude.size(); i++) bound[i] = ops * std::ldexp(1.0, -24) * magnitude[i] + 1e-30;
    return bound;
}

// Lowers the largest working buffer of the layers for one scope, so that
// small inputs take the chunked paths of long ones.
struct scratch_limit_guard_t {
    int64_t saved;
    explicit scratch_limit_guard_t(int64_t bytes) : saved(layer_scratch_byte_limit) {
        layer_scratch_byte_limit = bytes;
    }
    ~scratch_limit_guard_t() { layer_scratch_byte_limit = saved; }
};
