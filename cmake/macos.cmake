# The macOS build: the CPU backend and the Metal backend, no CUDA.
#
# Included by the top-level CMakeLists.txt after the common library sources
# are listed. Every build defines KR_MACOS_LIBRARY_SOURCES, the C++ sources
# the macOS library compiles besides the per-level kernel files: the Linux
# test build compiles them as macOS sees them (tests/macos), since no Apple
# compiler or SDK exists there. On macOS it also adds the Metal backend and
# the embedded kernel library to KR_LIBRARY_SOURCES, and kr_macos_link()
# gives a target the system frameworks.

file(GLOB KR_MACOS_BACKEND_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/backends/metal/*.cpp ${CMAKE_SOURCE_DIR}/platform/macos/*.cpp)
file(GLOB KR_MACOS_NODE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/node/*.cpp)
set(KR_MACOS_LIBRARY_SOURCES ${KR_COMMON_LIBRARY_SOURCES} ${CMAKE_SOURCE_DIR}/backends/cuda/cuda_unavailable.cpp
  ${KR_MACOS_BACKEND_SOURCES} ${KR_MACOS_NODE_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/shared_library.cpp)
list(FILTER KR_MACOS_LIBRARY_SOURCES EXCLUDE REGEX "[/_](avx512f|avx2|avx|sse41)[/_.]")

if(APPLE)
  # The kernels are compiled with Apple's Metal compiler, fast math off: the
  # attention mask's -infinity and the softmax rely on IEEE infinities, and
  # the kernels keep the host implementations' order of operations. The
  # library image is then embedded in the library's read-only data as
  # metal_library_image / metal_library_image_size (backends/metal/metal_backend.h).
  find_program(KR_XCRUN xcrun REQUIRED)
  file(GLOB KR_METAL_KERNEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backends/metal/kernels/*.metal)
  set(KR_METAL_AIR_FILES "")
  foreach(kernel IN LISTS KR_METAL_KERNEL_SOURCES)
    get_filename_component(stem ${kernel} NAME_WE)
    set(air ${CMAKE_BINARY_DIR}/metal/${stem}.air)
    add_custom_command(OUTPUT ${air}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/metal
      COMMAND ${KR_XCRUN} -sdk macosx metal -std=metal3.0 -fno-fast-math -c ${kernel} -o ${air}
      DEPENDS ${kernel} COMMENT "Compiling the Metal kernels of ${stem}")
    list(APPEND KR_METAL_AIR_FILES ${air})
  endforeach()
  set(KR_METAL_LIBRARY ${CMAKE_BINARY_DIR}/metal/kr_orrin.metallib)
  add_custom_command(OUTPUT ${KR_METAL_LIBRARY}
    COMMAND ${KR_XCRUN} -sdk macosx metallib ${KR_METAL_AIR_FILES} -o ${KR_METAL_LIBRARY}
    DEPENDS ${KR_METAL_AIR_FILES} COMMENT "Linking the Metal kernel library")
  set(KR_METAL_IMAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/metal_library_image.cpp)
  add_custom_command(OUTPUT ${KR_METAL_IMAGE_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${KR_METAL_LIBRARY} -DOUTPUT=${KR_METAL_IMAGE_SOURCE}
      -P ${CMAKE_SOURCE_DIR}/cmake/embed_metal_library.cmake
    DEPENDS ${KR_METAL_LIBRARY} ${CMAKE_SOURCE_DIR}/cmake/embed_metal_library.cmake
    COMMENT "Embedding the Metal kernel library")
  list(APPEND KR_LIBRARY_SOURCES ${KR_MACOS_BACKEND_SOURCES} ${KR_METAL_IMAGE_SOURCE})
endif()

# The frameworks of the Metal backend and the Objective-C runtime it sends
# its messages through. The Node-API functions are weak references bound
# inside Node (platform/node/node_api_weak.h); Apple's linker takes undefined
# references only when told to look them up at load.
function(kr_macos_link target)
  target_link_libraries(${target} PRIVATE "-framework Metal" "-framework Foundation" objc)
  target_link_options(${target} PRIVATE -Wl,-undefined,dynamic_lookup)
endfunction()
