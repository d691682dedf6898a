# kr_emulated_kernel_wrappers(<variable> <folder> <module>...): the CUDA
# kernel modules for the CPU execution layer (emulator/). One wrapper per
# module, written into <folder> and rewritten only when its text changes,
# includes the .cu file; the wrappers are compiled by the host compiler with
# the CUDA prelude. Sets <variable> to the wrappers' paths.
function(kr_emulated_kernel_wrappers variable folder)
  set(wrappers "")
  foreach(module IN LISTS ARGN)
    get_filename_component(name ${module} NAME_WE)
    set(wrapper ${folder}/${name}.cpp)
    set(content "// Generated: the kernel module ${name}.cu for the CPU execution layer.\n#include \"${module}\"\n")
    set(old_content "")
    if(EXISTS ${wrapper})
      file(READ ${wrapper} old_content)
    endif()
    if(NOT old_content STREQUAL content)
      file(WRITE ${wrapper} "${content}")
    endif()
    list(APPEND wrappers ${wrapper})
  endforeach()
  # Only the kernel wrappers see the prelude.
  set_source_files_properties(${wrappers} PROPERTIES COMPILE_OPTIONS
    "-include;${CMAKE_SOURCE_DIR}/tests/gpu/emulator/cuda_prelude.h;-Wno-unused-parameter;-Wno-unknown-pragmas")
  set(${variable} ${wrappers} PARENT_SCOPE)
endfunction()
