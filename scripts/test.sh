#!/usr/bin/env bash
# Installs what is needed, builds from scratch and runs every test: once as a
# plain build, once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCRASH_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCRASH_SANITIZE=ON

# Windows: the libraries (built once, then cached), the designed 32-bit
# program compiled and linked only (nothing 32-bit runs here), and the 64-bit
# build whose tests run under wine64. Every .exe must import nothing but DLLs
# that every Windows has.
windows_stage() {
  scripts/build-windows-deps.sh
  export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1  # once, before tests start wine processes side by side
  local arch dir exe dll
  for arch in i686 x86_64; do
    dir=build-windows-$arch
    rm -rf "$dir"
    cmake -S . -B "$dir" --toolchain "cmake/mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release -DCRASH_WERROR=ON
    cmake --build "$dir" -j"$jobs"
    while IFS= read -r exe; do
      while IFS= read -r dll; do
        case ${dll,,} in
          kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | gdi32.dll | shell32.dll | shlwapi.dll | \
            psapi.dll | ws2_32.dll | crypt32.dll | bcrypt.dll | ole32.dll | rpcrt4.dll | api-ms-win-*) ;;
          *) echo "$exe needs $dll, which Windows does not ship" >&2; return 1 ;;
        esac
      done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    done < <(find "$dir" -name '*.exe' -not -path '*/CMakeFiles/*')
    ls -l "$dir/app/crash_handler_server.exe"
  done
  ctest --test-dir build-windows-x86_64 --output-on-failure -j"$jobs" --timeout 300
}
windows_stage
