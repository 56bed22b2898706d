# What both mingw-w64 toolchain files share. Every program is linked
# statically (C and C++ runtimes, winpthread, zlib, minizip), so
# it needs only the DLLs every Windows has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${CRASH_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CRASH_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${CRASH_MINGW_HOST}-windres)

# The libraries built by scripts/build-windows-deps.sh, and the toolchain's own.
if(DEFINED ENV{CRASH_WINDOWS_DEPS})
  set(CRASH_WINDOWS_DEPS_ROOT "$ENV{CRASH_WINDOWS_DEPS}")
else()
  set(CRASH_WINDOWS_DEPS_ROOT /var/cache/crash-windows-deps)
endif()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CRASH_WINDOWS_DEPS_PREFIX ${CRASH_WINDOWS_DEPS_ROOT}/x86_64)
else()
  set(CRASH_WINDOWS_DEPS_PREFIX ${CRASH_WINDOWS_DEPS_ROOT}/i686)
endif()
set(CMAKE_FIND_ROOT_PATH ${CRASH_WINDOWS_DEPS_PREFIX} /usr/${CRASH_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the toolchain also ships import libraries of DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# 64-bit programs (the tests among them) run here under wine64.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  # Debian keeps wine64 itself in /usr/lib/wine; /usr/bin/wine starts it too.
  find_program(CRASH_WINE64 NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CRASH_WINE64})
endif()
