# 64-bit Windows with Debian's mingw-w64 (posix threads); the tests run under
# wine64. Libraries from scripts/build-windows-deps.sh.
set(CRASH_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
