# Cross-build for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64):
#
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DZARQO_BUILD_TESTS=OFF -DZARQO_BUILD_BENCH=OFF -DZARQO_BUILD_TOOLS=OFF
#
# The "posix" thread model of the compiler is the one whose libstdc++ has
# std::thread and std::mutex (on winpthreads). libgcc, libstdc++ and
# winpthreads are linked statically, so ZarqoSDK.dll needs nothing beyond the
# system's own DLLs (KERNEL32, msvcrt, SETUPAPI, HID).

set(CMAKE_SYSTEM_NAME Windows)
# mingw-w64-i686.cmake sets both for the 32-bit DLL before it includes this file.
if(NOT DEFINED ZARQO_MINGW_TRIPLET)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(ZARQO_MINGW_TRIPLET x86_64-w64-mingw32)
endif()

# The -posix compilers by name, so that the alternatives system pointing the
# plain names at the win32 thread model does not change the build.
find_program(CMAKE_C_COMPILER NAMES ${ZARQO_MINGW_TRIPLET}-gcc-posix ${ZARQO_MINGW_TRIPLET}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZARQO_MINGW_TRIPLET}-g++-posix ${ZARQO_MINGW_TRIPLET}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZARQO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZARQO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No mingw runtime DLL to ship: -static takes libgcc, libstdc++ and
# winpthreads from their static archives into the DLL itself. The system's
# DLLs (kernel32, setupapi, hid, msvcrt) are still reached through their
# import libraries, which are archives too.
set(ZARQO_MINGW_STATIC_RUNTIME "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZARQO_MINGW_STATIC_RUNTIME}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ZARQO_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZARQO_MINGW_STATIC_RUNTIME}")

# The DLL is built to be shipped: optimised and without a symbol table
# unless another build type is asked for.
if(NOT DEFINED CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type")
endif()
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
