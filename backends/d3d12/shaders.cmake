# The compute shaders of the Direct3D 12 backend: one HLSL source per shader
# in backends/d3d12/shaders/, with its number of read-write buffers (u0 ...),
# in the order of the backend's shader table (KR_D3D12_SHADERS).
set(KR_D3D12_SHADERS
  add_kernel:3 mul_kernel:3 add_row_kernel:1 add_row_scalar_kernel:1 mul_add_row_kernel:1
  gelu_tanh_kernel:2 gelu_erf_kernel:2 silu_kernel:2 copy_kernel:2 zero_kernel:1
  layer_norm_kernel:1 rms_norm_kernel:1 rope_apply_halves_kernel:1 rope_apply_interleaved_kernel:1
  rope_table_scaled_kernel:1 swap_axes_kernel:1 topk_softmax_kernel:2 kv_append_u8_kernel:3
  attention_kv_u8_scores_kernel:1 attention_kv_softmax_kernel:1 attention_kv_u8_values_kernel:2
  qmatmul_gather_input_columns_kernel:1 qmatmul_matvec_kernel:1 qmatmul_dequantize_kernel:1
  qmatmul_dense_kernel:1 repack_weights_b3_kernel:1 repack_weights_b5_kernel:1
  repack_weights_b6_kernel:1 repack_weights_b7_kernel:1)

# kr_d3d12_embed_shaders(<output .cpp> <compiler> <variable>)
#   SPIRV: compiles every shader with glslang's HLSL front end to SPIR-V (the
#          Linux test build: the Direct3D 12 test device runs SPIR-V on
#          Vulkan). Descriptor-table order is b0, then u0 ..., then t0 ...:
#          binding = 1 + register for UAVs, 1 + UAV count + register for SRVs.
#   FXC:   compiles every shader with the Windows shader compiler
#          (fxc /T cs_5_0 /E main) into shader-model 5.0 bytecode, on a
#          Windows host only.
# Writes a source file defining d3d12_shader_codes; a shader whose source is
# absent gets a null entry (its op then runs on the host).
function(kr_d3d12_embed_shaders output compiler)
  file(GLOB shared_sources ${CMAKE_SOURCE_DIR}/backends/d3d12/shaders/*.hlsli)
  set(includes "")
  set(entries "")
  set(headers "")
  foreach(item IN LISTS KR_D3D12_SHADERS)
    string(REPLACE ":" ";" parts ${item})
    list(GET parts 0 name)
    list(GET parts 1 uavs)
    set(source ${CMAKE_SOURCE_DIR}/backends/d3d12/shaders/${name}.hlsl)
    if(NOT EXISTS ${source})
      string(APPEND entries "    {nullptr, 0},  // ${name}: no source\n")
      continue()
    endif()
    set(header ${CMAKE_CURRENT_BINARY_DIR}/d3d12_shaders/${name}.h)
    if(compiler STREQUAL "SPIRV")
      math(EXPR srv_base "1 + ${uavs}")
      add_custom_command(OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/d3d12_shaders
        COMMAND ${KR_GLSLANG} -V -S comp -e main --target-env vulkan1.1 -D --hlsl-iomap
                --shift-UAV-binding 1 --shift-texture-binding ${srv_base}
                --vn ${name}_bytecode -o ${header} ${source}
        DEPENDS ${source} ${shared_sources} VERBATIM)
    else()
      add_custom_command(OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/d3d12_shaders
        COMMAND ${KR_FXC} /nologo /T cs_5_0 /E main /O3 /Vn ${name}_bytecode /Fh ${header} ${source}
        DEPENDS ${source} ${shared_sources} VERBATIM)
    endif()
    list(APPEND headers ${header})
    string(APPEND includes "#include \"d3d12_shaders/${name}.h\"\n")
    string(APPEND entries "    {${name}_bytecode, static_cast<int32_t>(sizeof(${name}_bytecode))},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output}.in CONTENT
"// Generated: the embedded compute shaders, in the order of KR_D3D12_SHADERS.
#include <stdint.h>
#include \"backends/d3d12/d3d12_backend.h\"
@includes@
const d3d12_shader_code_t d3d12_shader_codes[D3D12_SHADER_COUNT] = {
@entries@};
" @ONLY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${output}.in ${output}
    DEPENDS ${headers} ${output}.in VERBATIM)
endfunction()
