# A working kr_qdev_impl_cuda_orrin.dll for the checks under Wine, built only
# in the mingw-w64 cross build (cmake/windows.cmake includes this file): the
# CUDA backend's host code (every source of backends/cuda but the binding of
# the CUDA runtime) over the GPU tests' fake runtime, whose launches run the
# kernel modules' own sources on the system's fibers (tests/gpu/emulator). It
# exports the 59 names of the module's definition file and nothing else.
# It goes to cuda_emulated/ beside the stand-in of the same name, which stays
# the module of every other program here; scripts/windows_check.sh runs the
# library with this one beside it.

file(GLOB_RECURSE KR_CUDA_MODULE_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backends/cuda/*.cpp)
list(FILTER KR_CUDA_MODULE_HOST_SOURCES EXCLUDE REGEX "/cuda_runtime_real\\.cpp$|/cuda_unavailable\\.cpp$")

# The backend of a build without the toolkit is a host source too: compiled
# here (never linked), so every host source of backends/cuda passes the
# mingw-w64 compiler (the runtime binding below).
add_library(kr_cuda_unavailable_objects OBJECT ${CMAKE_SOURCE_DIR}/backends/cuda/cuda_unavailable.cpp)
target_include_directories(kr_cuda_unavailable_objects PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(kr_cuda_unavailable_objects PRIVATE -fno-exceptions -fno-rtti)

# The binding of the CUDA runtime, which only the real module links
# (cmake/windows_cuda_module.cmake), compiled here (never linked) against this
# machine's CUDA toolkit headers, the same files the Windows toolkit carries
# (mingw-w64 reads their GNU branches, Microsoft's compiler their own). They
# are ordinary include folders, not system ones, so the build's warnings
# (and -Werror) cover what the toolkit's headers do in this file too.
find_path(KR_CUDA_TOOLKIT_INCLUDE cuda_runtime.h PATHS /usr/local/cuda/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH DOC "The CUDA toolkit's include folder (cuda_runtime.h)")
if(KR_CUDA_TOOLKIT_INCLUDE)
  add_library(kr_cuda_runtime_binding_objects OBJECT ${CMAKE_SOURCE_DIR}/backends/cuda/cuda_runtime_real.cpp)
  target_include_directories(kr_cuda_runtime_binding_objects PRIVATE ${CMAKE_SOURCE_DIR} ${KR_CUDA_TOOLKIT_INCLUDE})
  target_compile_options(kr_cuda_runtime_binding_objects PRIVATE -fno-exceptions -fno-rtti)
endif()

# The real module compiles the compute core with KR_ORRIN_NO_EXPORTS, so that
# it exports only its definition file's names; the error stack is the one
# object it links that defines kr_ functions. Compiled here so, it must
# declare none of them for export (scripts/windows_deliverables.sh).
add_library(kr_cuda_module_error_stack_objects OBJECT ${CMAKE_SOURCE_DIR}/core/error_stack.cpp)
target_include_directories(kr_cuda_module_error_stack_objects PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(kr_cuda_module_error_stack_objects PRIVATE KR_ORRIN_NO_EXPORTS)
target_compile_options(kr_cuda_module_error_stack_objects PRIVATE -fno-exceptions -fno-rtti)

# The kernel modules for the fibers, as tests/gpu compiles them on Linux.
include(${CMAKE_SOURCE_DIR}/tests/gpu/emulated_kernels.cmake)
file(GLOB KR_CUDA_MODULE_KERNELS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backends/cuda/kernels/*.cu)
kr_emulated_kernel_wrappers(KR_CUDA_MODULE_KERNEL_WRAPPERS ${CMAKE_BINARY_DIR}/cuda_emulated/kernels
  ${KR_CUDA_MODULE_KERNELS})

file(GLOB KR_CUDA_MODULE_EMULATOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gpu/emulator/*.cpp)
add_library(kr_cuda_module_emulated SHARED ${KR_CUDA_MODULE_HOST_SOURCES} ${KR_CUDA_MODULE_EMULATOR_SOURCES}
  ${KR_CUDA_MODULE_KERNEL_WRAPPERS} ${CMAKE_SOURCE_DIR}/tests/windows/cuda_module_emulated.cpp
  ${CMAKE_SOURCE_DIR}/platform/windows/kr_qdev_impl_cuda_orrin.def)
set_target_properties(kr_cuda_module_emulated PROPERTIES OUTPUT_NAME kr_qdev_impl_cuda_orrin PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/cuda_emulated ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/cuda_emulated)
# The launchers are the module's exports (backends/cuda/cuda_backend.h).
target_compile_definitions(kr_cuda_module_emulated PRIVATE KR_CUDA_MODULE=1)
target_include_directories(kr_cuda_module_emulated PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests
  ${CMAKE_BINARY_DIR}/generated ${KR_WINDOWS_DEPS}/include)
target_compile_options(kr_cuda_module_emulated PRIVATE -fno-exceptions -fno-rtti)
# What the host code takes from the compute core (the error stack, the ops'
# shape checks, aligned allocation) comes from the library's objects, not
# compiled again: a copy of their archive without the export directives of
# the library's kr_ functions (the module exports the .def's names only),
# linked as a plain archive (only the objects needed) without the library's
# link interface, which names the import library of this very module.
set(KR_CUDA_MODULE_CORE ${CMAKE_BINARY_DIR}/cuda_emulated/libkr_core_without_exports.a)
add_custom_command(OUTPUT ${KR_CUDA_MODULE_CORE}
  COMMAND ${CMAKE_OBJCOPY} --remove-section=.drectve $<TARGET_FILE:kr_orrin_internal> ${KR_CUDA_MODULE_CORE}
  DEPENDS kr_orrin_internal VERBATIM)
add_custom_target(kr_cuda_module_core DEPENDS ${KR_CUDA_MODULE_CORE})
add_dependencies(kr_cuda_module_emulated kr_cuda_module_core)
target_link_libraries(kr_cuda_module_emulated PRIVATE ${KR_CUDA_MODULE_CORE} ${KR_WINDOWS_DEPENDENCIES}
  Threads::Threads)
target_link_options(kr_cuda_module_emulated PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
