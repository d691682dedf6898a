// Shared between the DXGI part (plain C++ interfaces), the Direct3D 12 part
// (C method tables) and the SPIR-V reading of the test device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tests/d3d12/device/test_device.h"

// Counts the call and returns the injected result, or 0.
int32_t test_device_inject(d3d12_test_call_t call);
void test_device_note_unimplemented(void);
void test_device_count_object(int32_t delta);
// The configuration of an adapter object made by the DXGI part (null when
// the pointer is not one of its adapters).
const d3d12_test_adapter_t *test_device_adapter_config(const void *adapter);

// A resource a shader declares: its SPIR-V binding, its kind (the
// descriptor kinds of d3d12_test_view_t: 1 CBV, 2 UAV, 3 SRV) and its
// register (b<n>, u<n> or t<n>).
enum shader_resource_kind_t : int32_t { SHADER_RESOURCE_CBV = 1, SHADER_RESOURCE_UAV = 2, SHADER_RESOURCE_SRV = 3 };
struct shader_binding_t {
    int32_t binding;
    int32_t kind;
    int32_t shader_register;
};
// The resources of a compute shader in binding order: constant blocks are
// CBVs, read-only buffers SRVs, read-write buffers UAVs; registers follow
// the shaders' compilation (b0 at binding 0, u<i> at 1 + i, t<j> after the
// UAVs). False for a module that cannot be read or a resource outside set 0.
bool spirv_shader_bindings(const uint32_t *words, size_t count, std::vector<shader_binding_t> *out);
// The module with every grid-stride step k x 65535 (an integer constant
// added to an index, k up to 1024 threads per group) turned into k x clamp.
std::vector<uint32_t> spirv_lower_group_step(const uint32_t *words, size_t count, uint32_t clamp);
