// The group clamp of the Direct3D 12 backend on the test device: the count
// the ops clamp their stepped dispatch axes to and the step the shaders'
// grid-stride loops take, lowered together so that small shapes run the
// loops' later rounds.
#pragma once

#include <stdint.h>

#include "backends/d3d12/d3d12_backend.h"
#include "tests/d3d12/device/test_device.h"

// Dispatch axes as the test device counts them.
enum d3d12_axis_bits_t : uint32_t { D3D12_AXIS_X = 1, D3D12_AXIS_Y = 2, D3D12_AXIS_Z = 4 };

// The dispatch axes that the ops do not clamp, by design: their counts are
// small and fixed by the op, and their shaders take no grid-stride step
// along them. While the clamp is lowered the test device refuses every other
// axis above it.
struct d3d12_unclamped_axes_t {
    d3d12_shader_id_t shader;
    uint32_t axes;
    const char *reason;
};
inline constexpr d3d12_unclamped_axes_t D3D12_UNCLAMPED_AXES[] = {
    {SHADER_attention_kv_u8_scores_kernel, D3D12_AXIS_X | D3D12_AXIS_Y,
     "x: the query rows of a pass (1 or 8); y: one group per head (more than 65535 heads are declined)"},
    {SHADER_attention_kv_softmax_kernel, D3D12_AXIS_X | D3D12_AXIS_Y,
     "x: the query rows of a pass; y: one group per head"},
    {SHADER_attention_kv_u8_values_kernel, D3D12_AXIS_Y | D3D12_AXIS_Z,
     "y: one group per head; z: the query rows of a pass"},
};

// `clamp` groups (65535 or more, or below 1: the device's 65535), for the
// pipelines made afterwards: set it before the device context is made.
inline void d3d12_set_group_clamp(int32_t clamp) {
    const bool lowered = clamp >= 1 && clamp < static_cast<int32_t>(D3D12_GROUP_LIMIT);
    d3d12_group_clamp = lowered ? static_cast<uint32_t>(clamp) : D3D12_GROUP_LIMIT;
    d3d12_test_set_group_clamp(static_cast<int32_t>(d3d12_group_clamp));
    for (const d3d12_unclamped_axes_t &allowed : D3D12_UNCLAMPED_AXES) {
        const d3d12_shader_code_t &code = d3d12_shader_codes[allowed.shader];
        if (code.bytecode != nullptr) {
            d3d12_test_allow_unclamped_axes(code.bytecode, static_cast<size_t>(code.size), allowed.axes);
        }
    }
}
