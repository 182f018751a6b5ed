# Cross-build for 32-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-i686-posix and binutils-mingw-w64-i686):
#
#   cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DZARQO_BUILD_TESTS=OFF -DZARQO_BUILD_BENCH=OFF -DZARQO_BUILD_TOOLS=OFF
#
# The same settings as the 64-bit build (mingw-w64.cmake: -posix compilers,
# static runtime, stripped Release) for the i686 triplet. A 32-bit process
# (VB6, VBA, Delphi, .NET set to x86) can only load this DLL. Its functions
# are __stdcall (ZARQO_CALL in zarqo.h) and exported undecorated.

set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZARQO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
