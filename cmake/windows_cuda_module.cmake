# The Windows CUDA module kr_qdev_impl_cuda_orrin.dll over the real CUDA
# runtime, built on Windows with the CUDA toolkit:
# - nvcc compiles the kernel modules (backends/cuda/kernels) into one fat
#   binary, sm_75 machine code and compute_75 PTX, with Microsoft's compiler
#   (cl) for their host side, as backends/cuda/CMakeLists.txt does on Linux;
# - clang-cl compiles the backend's host code, the runtime binding
#   (backends/cuda/cuda_runtime_real.cpp) and the compute-core code they call
#   (error stack, op shape checks, host implementations): Microsoft's ABI and
#   C runtime, and the GNU dialect those sources are written in
#   (attributes, builtins, <cpuid.h>, __int128), which cl does not take;
# - the CUDA runtime is linked statically (cudart_static), as on Linux, and
#   the C runtime too (/MT), so the module needs only system DLLs and the
#   NVIDIA driver; it exports exactly the 59 names of
#   platform/windows/kr_qdev_impl_cuda_orrin.def;
# - `cmake --install` puts it beside kr_orrin.dll in prebuilds/win32-x64 of
#   the package folder given as the prefix, over the stand-in there.
#
# From a Visual Studio x64 developer prompt with the CUDA toolkit (13, as on
# Linux), Visual Studio's clang-cl, Ninja, and pthreadpool and POSIX threads
# for Windows (PThreads4W) as static libraries with the static C runtime
# (vcpkg's x64-windows-static pthreadpool and pthreads, for example), whose
# install prefix goes to CMAKE_PREFIX_PATH:
#   cmake -S . -B build\cuda-module -G Ninja -DCMAKE_BUILD_TYPE=Release ^
#     -DCMAKE_C_COMPILER=clang-cl -DCMAKE_CXX_COMPILER=clang-cl -DCMAKE_CUDA_HOST_COMPILER=cl ^
#     -DCMAKE_PREFIX_PATH=<prefix of pthreadpool and PThreads4W>
#   cmake --build build\cuda-module
#   cmake --install build\cuda-module --prefix <package folder> --component windows_prebuilds
#
# The top-level CMakeLists.txt includes this file, and nothing else, when
# the compiler is Microsoft's or clang-cl; kr_orrin.dll itself is the
# mingw-w64 cross build (cmake/windows.cmake). Written out only: the build
# machines of this project have no Windows toolkit, so none of it has run.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
  message(FATAL_ERROR "The CUDA module's C++ sources use the GNU dialect: configure with "
                      "-DCMAKE_C_COMPILER=clang-cl -DCMAKE_CXX_COMPILER=clang-cl (nvcc keeps cl).")
endif()

# The top level's options are the GNU spellings; these are clang-cl's.
# No a*b+c contraction (the host implementations fix their rounding), no
# exceptions, no run-time type information; the UCRT's "secure" variants
# are not used.
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:/clang:-ffp-contract=off> $<$<COMPILE_LANGUAGE:CXX>:/EHs-c->
                    $<$<COMPILE_LANGUAGE:CXX>:/GR->)
add_compile_definitions($<$<COMPILE_LANGUAGE:C,CXX>:_CRT_SECURE_NO_WARNINGS>)
set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreaded)

# sm_75 machine code plus compute_75 PTX, as the Linux build.
set(CMAKE_CUDA_ARCHITECTURES "75-real;75-virtual")
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

find_path(PTHREADPOOL_INCLUDE_DIR pthreadpool.h REQUIRED)
find_library(PTHREADPOOL_LIBRARY pthreadpool REQUIRED)
find_path(PTHREADS_INCLUDE_DIR pthread.h REQUIRED)
find_library(PTHREADS_LIBRARY NAMES pthreadVC3 libpthreadVC3 pthreadVC2 pthread REQUIRED)
kr_check_pthreadpool(${PTHREADPOOL_INCLUDE_DIR} ${PTHREADPOOL_LIBRARY})

# The kernels' fat binary (kr_cuda_kernels) and the runtime binding over the
# static runtime (kr_cuda_device), as on Linux.
add_subdirectory(backends/cuda)

# The compute core as a static library: the module links only the objects
# its host code reaches (the error stack, the op checks and, through them,
# the host implementations with their kernels), as the emulated module does
# (tests/windows/cuda_module_emulated.cmake). Their kr_ functions are not
# exported from the module.
file(GLOB_RECURSE KR_CUDA_MODULE_CORE_SOURCES CONFIGURE_DEPENDS core/*.cpp qmatmul/*.cpp)
list(FILTER KR_CUDA_MODULE_CORE_SOURCES EXCLUDE REGEX "/core/device_select\\.cpp$")
list(APPEND KR_CUDA_MODULE_CORE_SOURCES ${CMAKE_SOURCE_DIR}/platform/windows/open_file_utf8.cpp)
kr_set_isa_flags(${KR_CUDA_MODULE_CORE_SOURCES})
add_library(kr_cuda_module_core STATIC ${KR_CUDA_MODULE_CORE_SOURCES})
target_include_directories(kr_cuda_module_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated
  ${PTHREADPOOL_INCLUDE_DIR} ${PTHREADS_INCLUDE_DIR})
# PThreads4W's headers declare DLL imports unless told the library is static.
target_compile_definitions(kr_cuda_module_core PUBLIC KR_ORRIN_NO_EXPORTS PTW32_STATIC_LIB __PTW32_STATIC_LIB)
if(KR_HAVE_PTHREADPOOL_1D_WITH_THREAD)
  target_compile_definitions(kr_cuda_module_core PUBLIC KR_HAVE_PTHREADPOOL_1D_WITH_THREAD=1)
endif()
target_link_libraries(kr_cuda_module_core PUBLIC ${PTHREADPOOL_LIBRARY} ${PTHREADS_LIBRARY})

# The module: the backend's host code, the launchers exported under their
# own names (KR_CUDA_MODULE), and the definition file's 59 exports.
file(GLOB_RECURSE KR_CUDA_MODULE_HOST_SOURCES CONFIGURE_DEPENDS backends/cuda/*.cpp)
list(FILTER KR_CUDA_MODULE_HOST_SOURCES EXCLUDE REGEX "/cuda_runtime_real\\.cpp$|/cuda_unavailable\\.cpp$")
add_library(kr_qdev_impl_cuda_orrin SHARED ${KR_CUDA_MODULE_HOST_SOURCES}
  ${CMAKE_SOURCE_DIR}/platform/windows/kr_qdev_impl_cuda_orrin.def)
target_compile_definitions(kr_qdev_impl_cuda_orrin PRIVATE KR_CUDA_MODULE=1)
target_link_libraries(kr_qdev_impl_cuda_orrin PRIVATE kr_cuda_device kr_cuda_module_core)

install(TARGETS kr_qdev_impl_cuda_orrin RUNTIME DESTINATION prebuilds/win32-x64 COMPONENT windows_prebuilds)
