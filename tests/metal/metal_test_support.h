// Fixtures of the Metal backend tests: the backend installed over the test
// runtime, a Metal context per test configuration, and a check that every
// test ends with no live runtime object.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backends/metal/metal_backend.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "tests/metal/runtime/metal_runtime.h"
#include "tests/metal/runtime/objc_runtime.h"

// SIMD width and threadgroup limit of one run.
struct metal_shape_t {
    uint32_t simd_width;
    uint32_t max_threads;
};
inline std::string shape_name(const metal_shape_t &shape) {
    return "W" + std::to_string(shape.simd_width) + "_T" + std::to_string(shape.max_threads);
}
// SIMD widths 32 and 8, each at a limit of whole SIMD groups and at one that
// is not a power of two, and the widths 64 and 16 of other GPUs.
inline const metal_shape_t kShapes[] = {{32, 1024}, {32, 896}, {8, 256}, {8, 200}, {64, 1024}, {16, 512}};

class MetalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        metal_backend_install();
        metal_test_reset();
    }
    void TearDown() override {
        EXPECT_EQ(objc_test_live_objects(), 0) << "live: " << objc_test_live_summary();
        metal_test_reset();
    }
    // A Metal context made through the "gpu" device string, or null.
    device_context_t *metal_context() {
        device_context_t *context = nullptr;
        if (select_device("gpu", &context) != KR_STATUS_SUCCESS) return nullptr;
        return context;
    }
};
