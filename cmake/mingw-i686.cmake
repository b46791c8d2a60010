# Cross-building KORVEX32.OCX for 32-bit Windows with the mingw-w64 toolchain:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#   cmake --build build-win32
# The POSIX thread model of the compiler is chosen because it is the one
# whose C++ runtime has std::mutex; the runtime is linked in statically, so
# the module needs nothing beside the system's own DLLs.

set(CMAKE_SYSTEM_NAME Windows)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type")
endif()
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KORVEX_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KORVEX_MINGW_PREFIX}-gcc-posix ${KORVEX_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVEX_MINGW_PREFIX}-g++-posix ${KORVEX_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KORVEX_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVEX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here (the type library generator, the test host) run under
# Wine during the build and the tests.
find_program(KORVEX_WINE NAMES wine)
if(KORVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVEX_WINE})
endif()

# GCC 12 for this target reports std::optional of a record with vectors as
# maybe used uninitialized after reset() (a known false positive of its
# optimiser); -Werror would turn that into a failed build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-maybe-uninitialized")

# The GoogleTest suites are programs of the build machine; the tests of the
# Windows module (tests/windows) run under Wine instead.
set(KORVEX_BUILD_TESTS OFF CACHE BOOL "Build the test suite")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
