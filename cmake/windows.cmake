# Settings of the Windows (mingw-w64) build; included by the top-level
# CMakeLists.txt before its options.

enable_language(RC)

# Every folder's own tests are Linux tests (image files, fork, the e2fsprogs
# oracles); the Windows build has its own, run under Wine: the Win32 layer's
# under platform/tests/win32, the rest under tests/win32.
set(TAVRIX_TESTS OFF CACHE BOOL "Build the tests (Linux builds only)" FORCE)
option(TAVRIX_WINE_TESTS "Build the Windows tests that run under Wine" ON)

if(TAVRIX_WINE_TESTS)
  enable_testing()
  # Debian's googletest sources, built with the cross compiler.
  set(TAVRIX_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TAVRIX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # (it defines GTest::gtest and GTest::gtest_main itself)
  include(GoogleTest)
endif()

# LzmaDec.c of lzma-dev is a host source file compiled into the Windows
# build; the toolchain's root-path rules would look for it under the mingw root.
find_path(TAVRIX_LZMA_SDK_DIR LzmaDec.c PATHS /usr/include/lzma NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
