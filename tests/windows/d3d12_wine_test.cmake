# The Direct3D 12 test program of the Windows build, run under Wine by
# scripts/windows_check.sh: tests/windows/d3d12_wine_test.cpp with the shared
# GPU op-check table (tests/gpu), over the internal library with the shader
# table the build embeds. Included by the Windows build (cmake/windows.cmake).
# GoogleTest is compiled from the sources Debian's googletest package installs.
set(KR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source folder")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB KR_OP_CHECK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gpu/op_check*.cpp)
add_executable(kr_windows_d3d12_test ${CMAKE_SOURCE_DIR}/tests/windows/d3d12_wine_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/gpu/d3d12_op_check_rules.cpp ${CMAKE_SOURCE_DIR}/tests/d3d12/qmatmul_check.cpp
  ${KR_OP_CHECK_SOURCES})
target_include_directories(kr_windows_d3d12_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# The committed model is read from the source folder (Wine sees it through
# its drive Z:).
target_compile_definitions(kr_windows_d3d12_test PRIVATE KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(kr_windows_d3d12_test PRIVATE kr_orrin_internal GTest::gtest GTest::gtest_main)
target_link_options(kr_windows_d3d12_test PRIVATE -static)
