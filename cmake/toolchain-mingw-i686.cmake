# Cross build for 32-bit Windows with MinGW-w64 (Debian g++-mingw-w64-i686):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TALVEN_MINGW_TRIPLET i686-w64-mingw32)
# The posix thread model: with GCC 12 only it gives the tests std::thread
# and std::mutex. TALVEN.dll links its thread support statically, so it
# needs no MinGW runtime DLL either way.
set(CMAKE_C_COMPILER ${TALVEN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVEN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVEN_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${TALVEN_MINGW_TRIPLET}-dlltool)
set(CMAKE_OBJDUMP ${TALVEN_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TALVEN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
