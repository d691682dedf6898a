// The shader table of the Windows build: the shader-model 5.0 bytecode of
// every shader, compiled ahead of time from backends/d3d12/shaders by
// scripts/d3d12_bytecode.sh and kept beside this file (bytecode.inc). A
// shader missing from bytecode.inc fails the build here.
#include <stdint.h>

#include "backends/d3d12/d3d12_backend.h"

#include "backends/d3d12/bytecode/bytecode.inc"

const d3d12_shader_code_t d3d12_shader_codes[D3D12_SHADER_COUNT] = {
#define KR_D3D12_SHADER_CODE(name) {name##_dxbc, static_cast<int32_t>(sizeof(name##_dxbc))},
    KR_D3D12_SHADERS(KR_D3D12_SHADER_CODE)
#undef KR_D3D12_SHADER_CODE
};
