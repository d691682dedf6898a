// The shader table of a Windows build made without the Windows shader
// compiler: no bytecode, so every op keeps its host implementation.
#include "backends/d3d12/d3d12_backend.h"

const d3d12_shader_code_t d3d12_shader_codes[D3D12_SHADER_COUNT] = {};
