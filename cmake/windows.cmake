# The Windows build, cross-compiled with mingw-w64:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKR_WINDOWS_DEPS=$(scripts/windows_deps.sh)
# kr_orrin.dll is the library and the Node.js add-on in one, as on Linux: the
# CPU and Direct3D 12 backends, the Windows platform layer and the Node-API
# binding, with ICU, utf8proc, mbedTLS, pthreadpool and the C and C++
# runtimes linked in. It needs only system DLLs, d3d12, dxgi and the CUDA
# module kr_qdev_impl_cuda_orrin.dll, and takes the Node-API functions from
# the hosting executable when first called.

set(KR_WINDOWS_DEPS "" CACHE PATH
  "Folder with include/ and lib/ of the static Windows dependencies (printed by scripts/windows_deps.sh)")
# The source that defines the Direct3D 12 backend's shader table
# (d3d12_shader_codes): the shader-model 5.0 bytecode kept in the repository
# (scripts/d3d12_bytecode.sh); tests/windows/no_shaders.cpp is an empty table.
set(KR_D3D12_SHADER_TABLE ${CMAKE_SOURCE_DIR}/backends/d3d12/bytecode/d3d12_shader_table.cpp CACHE FILEPATH
  "Source defining the Direct3D 12 shader table d3d12_shader_codes")

set(KR_WINDOWS_DEPENDENCIES)
foreach(library sicuin sicuuc sicudt utf8proc mbedcrypto pthreadpool)
  set(file ${KR_WINDOWS_DEPS}/lib/lib${library}.a)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} not found: set KR_WINDOWS_DEPS to the folder scripts/windows_deps.sh prints")
  endif()
  list(APPEND KR_WINDOWS_DEPENDENCIES ${file})
endforeach()
find_package(Threads REQUIRED)

kr_check_pthreadpool(${KR_WINDOWS_DEPS}/include ${KR_WINDOWS_DEPS}/lib/libpthreadpool.a Threads::Threads)

# ---- The library -------------------------------------------------------------
# The same sources as on Linux; the GPU backends are Direct3D 12 in the
# library and CUDA in its own module, whose exports fill backend slot 1.
file(GLOB_RECURSE KR_LIBRARY_SOURCES CONFIGURE_DEPENDS
  core/*.cpp qmatmul/*.cpp tokenizer/*.cpp model/*.cpp api/*.cpp backends/d3d12/*.cpp platform/windows/*.cpp)
# Device selection is the Windows layer's (CUDA module, then Direct3D 12).
list(FILTER KR_LIBRARY_SOURCES EXCLUDE REGEX "/core/device_select\\.cpp$")
list(APPEND KR_LIBRARY_SOURCES ${KR_D3D12_SHADER_TABLE})
kr_set_isa_flags(${KR_LIBRARY_SOURCES})

add_library(kr_orrin_internal STATIC ${KR_LIBRARY_SOURCES})
target_include_directories(kr_orrin_internal PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated
  ${KR_WINDOWS_DEPS}/include)
# The dependencies are static libraries: their headers must not declare
# their functions as DLL imports. ICU's features compiled out are in its
# installed uconfig.h, so the library sees the same configuration.
target_compile_definitions(kr_orrin_internal PUBLIC U_STATIC_IMPLEMENTATION UTF8PROC_STATIC
  WIDL_EXPLICIT_AGGREGATE_RETURNS)
if(KR_HAVE_PTHREADPOOL_1D_WITH_THREAD)
  target_compile_definitions(kr_orrin_internal PUBLIC KR_HAVE_PTHREADPOOL_1D_WITH_THREAD=1)
endif()
target_compile_options(kr_orrin_internal PRIVATE -fno-exceptions -fno-rtti)

# kr_import_library(<target> <library> <.def> <DLL name> [dlltool options]):
# an import library made by dlltool from a definition file, as <target>.
function(kr_import_library target library def dll)
  add_custom_command(OUTPUT ${library}
    COMMAND ${CMAKE_DLLTOOL} -d ${def} -D ${dll} ${ARGN} VERBATIM DEPENDS ${def})
  add_custom_target(${target} DEPENDS ${library})
endfunction()

# The CUDA module's import library, from the module's definition file.
set(KR_CUDA_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/libkr_qdev_impl_cuda_orrin.a)
kr_import_library(kr_cuda_import_library ${KR_CUDA_IMPORT_LIBRARY}
  ${CMAKE_SOURCE_DIR}/platform/windows/kr_qdev_impl_cuda_orrin.def kr_qdev_impl_cuda_orrin.dll
  -l ${KR_CUDA_IMPORT_LIBRARY})
add_dependencies(kr_orrin_internal kr_cuda_import_library)
target_link_libraries(kr_orrin_internal PUBLIC ${KR_WINDOWS_DEPENDENCIES} ${KR_CUDA_IMPORT_LIBRARY}
  d3d12 dxgi Threads::Threads)

# ---- kr_orrin.dll ------------------------------------------------------------
add_library(kr_orrin SHARED cmake/shared_library.cpp)
target_link_libraries(kr_orrin PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kr_orrin_internal>")
target_compile_options(kr_orrin PRIVATE -fno-exceptions -fno-rtti)
# kr_orrin.dll, not libkr_orrin.dll; the C and C++ runtimes (and winpthread)
# linked in.
set_target_properties(kr_orrin PROPERTIES PREFIX "" IMPORT_PREFIX "")
target_link_options(kr_orrin PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)

# The add-on's Node-API imports are bound to "node.exe" through an import
# library made for delay loading: nothing is resolved at load, so C programs
# load the DLL too, and on the first call node_delay_load_hook hands the
# delay-load routine the executable that hosts the add-on (Node.js under
# any name). The functions are those platform/node/node_api_weak.h lists.
find_path(NODE_API_INCLUDE_DIR node_api.h PATHS /usr/include PATH_SUFFIXES node REQUIRED NO_CMAKE_FIND_ROOT_PATH)
file(STRINGS ${CMAKE_SOURCE_DIR}/platform/node/node_api_weak.h KR_NODE_API_LINES REGEX "^#pragma weak napi_")
list(TRANSFORM KR_NODE_API_LINES REPLACE "^#pragma weak " "    ")
list(JOIN KR_NODE_API_LINES "\n" KR_NODE_API_EXPORTS)
set(KR_NODE_API_DEF ${CMAKE_BINARY_DIR}/node_api_imports.def)
file(CONFIGURE OUTPUT ${KR_NODE_API_DEF} CONTENT "LIBRARY node.exe\nEXPORTS\n@KR_NODE_API_EXPORTS@\n" @ONLY)
set(KR_NODE_DELAY_LIBRARY ${CMAKE_BINARY_DIR}/libnode_api_delay.a)
kr_import_library(kr_node_delay_library ${KR_NODE_DELAY_LIBRARY} ${KR_NODE_API_DEF} node.exe
  --output-delaylib ${KR_NODE_DELAY_LIBRARY})
add_dependencies(kr_orrin kr_node_delay_library)
file(GLOB KR_NODE_SOURCES CONFIGURE_DEPENDS platform/node/*.cpp)
target_sources(kr_orrin PRIVATE ${KR_NODE_SOURCES})
target_include_directories(kr_orrin PRIVATE ${NODE_API_INCLUDE_DIR})
target_compile_definitions(kr_orrin PRIVATE NAPI_VERSION=8)
target_link_libraries(kr_orrin PRIVATE ${KR_NODE_DELAY_LIBRARY})

# ---- Programs run under Wine -----------------------------------------------------
# tests/windows: the transcript program that scripts/windows_check.sh runs
# against the Windows and the Linux library alike; the same program linked
# with the library's objects and a Direct3D 12 backend that accepts Wine's
# adapter; the test program of the platform layer and the Direct3D 12
# device; and a lister of a process's modules. Programs linked with the
# objects take the whole archive, so that the code run at load (the backend
# slots) is in.
add_executable(kr_windows_transcript tests/windows/transcript.c)
target_include_directories(kr_windows_transcript PRIVATE ${CMAKE_SOURCE_DIR}/api)
target_link_libraries(kr_windows_transcript PRIVATE kr_orrin)

add_executable(kr_windows_transcript_any_adapter tests/windows/transcript.c tests/windows/any_adapter.cpp)
target_include_directories(kr_windows_transcript_any_adapter PRIVATE ${CMAKE_SOURCE_DIR}/api)
target_link_libraries(kr_windows_transcript_any_adapter PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kr_orrin_internal>")

add_executable(kr_windows_test tests/windows/windows_test.cpp)
target_link_libraries(kr_windows_test PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kr_orrin_internal>")

# The lister of a process's loaded modules, by which the package's tests in
# Windows Node.js tell which kr_orrin.dll they loaded.
add_executable(kr_windows_modules tests/windows/loaded_modules.c)
target_link_libraries(kr_windows_modules PRIVATE psapi)

foreach(program kr_windows_transcript kr_windows_transcript_any_adapter kr_windows_test kr_windows_modules)
  set_target_properties(${program} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_link_options(${program} PRIVATE -static)
endforeach()

# A stand-in for the CUDA module with its 59 exports, which fails as the real
# one does on a machine without an NVIDIA driver.
add_library(kr_qdev_impl_cuda_orrin SHARED tests/windows/cuda_module_standin.cpp)
set_target_properties(kr_qdev_impl_cuda_orrin PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".standin.a")
target_include_directories(kr_qdev_impl_cuda_orrin PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(kr_qdev_impl_cuda_orrin PRIVATE -static)
# A CUDA module that works, for the checks under Wine only: the backend's
# host code over the GPU tests' fake runtime and emulated kernels, in
# cuda_emulated/.
include(${CMAKE_SOURCE_DIR}/tests/windows/cuda_module_emulated.cmake)
# The stand-in as the module beside a GPU the kernels cannot run on: one
# device listed, its creation refused with the module's messages on the
# module's own error stack (the library's objects give it one, as they do
# the emulated module), in cuda_refused/.
add_library(kr_cuda_module_refused SHARED tests/windows/cuda_module_standin.cpp)
set_target_properties(kr_cuda_module_refused PROPERTIES OUTPUT_NAME kr_qdev_impl_cuda_orrin PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/cuda_refused ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/cuda_refused)
target_compile_definitions(kr_cuda_module_refused PRIVATE KR_STANDIN_REFUSES_DEVICE=1)
target_include_directories(kr_cuda_module_refused PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(kr_cuda_module_refused kr_cuda_module_core)
target_link_libraries(kr_cuda_module_refused PRIVATE ${KR_CUDA_MODULE_CORE} Threads::Threads)
target_link_options(kr_cuda_module_refused PRIVATE -static)

# The Direct3D 12 tests on the shader bytecode, run under Wine.
include(${CMAKE_SOURCE_DIR}/tests/windows/d3d12_wine_test.cmake)

# ---- The package's prebuilt DLLs -------------------------------------------------
# `cmake --install <build> --prefix <package folder> --component
# windows_prebuilds --strip` puts kr_orrin.dll and the CUDA module (here the
# stand-in) in prebuilds/win32-x64 of the Node.js package, where its loader
# looks first on Windows (scripts/windows_build.sh; platform/node/load.js).
# The real module's build installs itself there too
# (cmake/windows_cuda_module.cmake).
install(TARGETS kr_orrin kr_qdev_impl_cuda_orrin RUNTIME DESTINATION prebuilds/win32-x64 COMPONENT windows_prebuilds)
