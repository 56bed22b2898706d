# 32-bit Windows, the designed target, with Debian's mingw-w64 (posix threads).
# Nothing 32-bit runs on the build machine: this build is compiled and linked
# only. Libraries from scripts/build-windows-deps.sh.
set(CRASH_MINGW_HOST i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
