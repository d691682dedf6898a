// A Direct3D 12 device context on the test device, with helpers to move
// floats in and out of its buffers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "backends/d3d12/d3d12_backend.h"
#include "core/error_stack.h"
#include "tests/d3d12/d3d12_group_clamp.h"
#include "tests/d3d12/device/test_device.h"

// Gives each test a freshly reset test device and a lazily made context. TearDown fails the test
// on any hazard, unimplemented call, empty view or object still alive.
class D3d12Test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes first: it drops the previous test's injections, counters and
        // unclamped-shader entries before the clamp and the backend are set up again.
        d3d12_test_reset();
        // 0 is below 1, so it restores the full group limit for every pipeline made in this test.
        d3d12_set_group_clamp(0);
        d3d12_register_backend();
        error_stack_begin();
    }
    void TearDown() override {
        // The context is destroyed before the checks, so the objects it owns are released and the
        // live-object count can reach zero.
        if (context_ != nullptr) device_context_destroy(context_);
        context_ = nullptr;
        // The last hazard's text is streamed so a failure names which rule was broken.
        EXPECT_EQ(d3d12_test_hazard_count(), 0) << d3d12_test_last_hazard();
        EXPECT_EQ(d3d12_test_unimplemented_calls(), 0);
        EXPECT_EQ(d3d12_test_empty_views(), 0);
        EXPECT_EQ(d3d12_test_live_objects(), 0);
    }

    // A context over adapter 0; fails the test when it cannot be made.
    device_context_t *context() {
        // Made once and cached, so upload, download and device share one context.
        if (context_ != nullptr) return context_;
        d3d12_device_t *device = nullptr;
        kr_status_t status = d3d12_device_create(0, &device);
        EXPECT_EQ(status, KR_STATUS_SUCCESS);
        if (status != KR_STATUS_SUCCESS) return nullptr;
        status = device_context_create(BACKEND_D3D12, device, &context_);
        EXPECT_EQ(status, KR_STATUS_SUCCESS);
        // The context was not made, so nothing took the device and it is destroyed here.
        if (status != KR_STATUS_SUCCESS) d3d12_device_destroy(device);
        return context_;
    }
    d3d12_device_t *device() { return static_cast<d3d12_device_t *>(context()->backend); }

    buffer_t *upload(const std::vector<float> &values) {
        // 4 bytes per float: 3 values give a 12-byte buffer, written from offset 0.
        buffer_t *buffer = alloc_buffer(BACKEND_D3D12, device(), static_cast<int32_t>(values.size() * 4));
        EXPECT_NE(buffer, nullptr);
        EXPECT_EQ(d3d12_buffer_write(device(), buffer, values.data(), 0, static_cast<int32_t>(values.size() * 4)),
                  KR_STATUS_SUCCESS);
        return buffer;
    }
    std::vector<float> download(buffer_t *buffer, size_t count) {
        // Reads count floats starting at byte 0 of the buffer, 4 bytes each.
        std::vector<float> values(count);
        EXPECT_EQ(d3d12_buffer_read(device(), buffer, values.data(), 0, static_cast<int32_t>(count * 4)),
                  KR_STATUS_SUCCESS);
        return values;
    }

    device_context_t *context_ = nullptr;
};
