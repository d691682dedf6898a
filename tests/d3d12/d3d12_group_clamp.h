// The group clamp of the Direct3D 12 backend on the test device: the count
// the ops clamp their stepped dispatch axes to and the step the shaders'
// grid-stride loops take, lowered together so that small shapes run the
// loops' later rounds.
#pragma once

#include <stdint.h>

#include "backends/d3d12/d3d12_backend.h"
#include "tests/d3d12/device/test_device.h"

// `clamp` groups (65535 or more, or below 1: the device's 65535), for the
// pipelines made afterwards: set it before the device context is made.
inline void d3d12_set_group_clamp(int32_t clamp) {
    const bool lowered = clamp >= 1 && clamp < static_cast<int32_t>(D3D12_GROUP_LIMIT);
    d3d12_group_clamp = lowered ? static_cast<uint32_t>(clamp) : D3D12_GROUP_LIMIT;
    d3d12_test_set_group_clamp(static_cast<int32_t>(d3d12_group_clamp));
}
