# Cross-compiling for 64-bit Windows with MinGW-w64 (the POSIX-threads variant, for std::thread):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Test programs run under wine (see the top-level CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KD_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KD_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler's own runtime (libgcc, libstdc++, winpthreads) is linked in statically, so a
# plug-in needs nothing beside the host's libraries and Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
