# The tokenizer, model and API test programs of the Windows build, run under
# Wine by scripts/windows_tests.sh: they take the library's pool, file and
# Unicode paths through the Windows layer, ICU and pthreadpool as built for
# Windows. Built only when KR_WINDOWS_GTEST names a GoogleTest built for
# mingw-w64 (scripts/windows_tests.sh builds one from Debian's sources).
# They link the library's objects like the Linux test programs, and the CUDA
# module's stand-in must be beside them when they run.

set(KR_WINDOWS_GTEST "" CACHE PATH "Install prefix of a GoogleTest built for mingw-w64 (enables the test programs)")
if(NOT KR_WINDOWS_GTEST)
  return()
endif()
find_package(GTest REQUIRED CONFIG PATHS ${KR_WINDOWS_GTEST} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
# The checkpoint reader of the model tests inflates .npz entries: Debian's
# zlib for mingw-w64 (libz-mingw-w64-dev), linked statically.
find_library(KR_WINDOWS_ZLIB NAMES libz.a REQUIRED)

file(GLOB KR_WINDOWS_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
foreach(name tokenizer model api)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  add_executable(kr_test_${name} ${sources} ${KR_WINDOWS_TEST_SUPPORT})
  target_include_directories(kr_test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The whole archive, as in the DLL: the backend slots are filled by code
  # that runs at load and that nothing else refers to.
  target_link_libraries(kr_test_${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kr_orrin_internal>"
    GTest::gtest GTest::gmock GTest::gtest_main ${KR_WINDOWS_ZLIB})
  # M_PI and its kin: mingw's math.h defines them in strict C++ only on request.
  target_compile_definitions(kr_test_${name} PRIVATE KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" _USE_MATH_DEFINES)
  target_link_options(kr_test_${name} PRIVATE -static)
  # The test code itself at -O1, which compiles in a fifth less time; the
  # library it tests keeps -O2.
  target_compile_options(kr_test_${name} PRIVATE -O1)
endforeach()
