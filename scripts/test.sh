#!/usr/bin/env bash
# test.sh: installs what is needed, builds the plain build in build/ (kept
# between runs, so only what changed is rebuilt) and runs its tests: the
# everyday command.
# test.sh --all: builds from scratch and runs every test suite (plain,
# sanitizers, ThreadSanitizer, fuzzing, the Windows stage, the 32-bit Windows
# tests in a VM), as CI does.
# Each suite is announced, runs even when an earlier one failed, and gets one
# line in the summary at the end. Exits non-zero when any suite failed.
#
# A suite is one line below: `suite NAME COMMAND...`. The command's output goes
# to the terminal and to build-logs/NAME.log; its exit status decides the
# suite. `build_and_test DIR CMAKE-ARGUMENTS...` configures DIR afresh, builds
# it and runs its tests. The Windows stage comes last; CRASH_WINDOWS=0 leaves
# it out.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
logs=build-logs
summary=()
failures=0

# Our own lines never exceed 80 columns.
say() { printf '%s\n' "$*" | cut -c1-80; }

clock() {
  local seconds=$1
  printf '%d:%02d' $((seconds / 60)) $((seconds % 60))
}

suite() {
  local name=$1
  shift
  local log=$logs/$name.log
  say "==== suite $name: $*"
  local start=$SECONDS
  "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local took
  took=$(clock $((SECONDS - start)))
  # The suite's own verdict: the step that failed, or else ctest's count.
  local detail
  detail=$(grep -E '^== .*(failed|FAILED)' "$log" | tail -n1 | sed 's/^== //')
  [ -n "$detail" ] || detail=$(grep -E 'tests passed' "$log" | tail -n1)
  local verdict=passed
  if [ "$status" -ne 0 ]; then
    verdict=FAILED
    failures=$((failures + 1))
    detail=${detail:-exit status $status}
  fi
  summary+=("$(printf '%-14s %-6s %6s  %s' "$name" "$verdict" "$took" "$detail")")
  say "==== suite $name: $verdict after $took"
}

build_and_test() {
  local dir=$1
  shift
  rm -rf "$dir"
  build_and_test_in "$dir" "$@"
}

# The same in a build folder that is kept: only what changed is rebuilt.
build_and_test_in() {
  local dir=$1
  shift
  say "== configuring $dir"
  cmake -S . -B "$dir" -DCRASH_WERROR=ON "$@" || { say "== configuring $dir failed"; return 1; }
  say "== building $dir"
  cmake --build "$dir" -j"$jobs" || { say "== building $dir failed"; return 1; }
  say "== running the tests of $dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 || return 1
}

# Windows: the libraries (built once, then cached), the designed 32-bit
# program (its tests run in the win32-vm suite: nothing 32-bit runs here
# natively), and the 64-bit build whose tests run under wine64. Every .exe must import nothing but DLLs
# that every Windows has. Each step says its name when it fails and its time
# when it is done.
windows_step() {
  local name=$1 start=$SECONDS
  shift
  say "== $name"
  "$@" || { say "== $name failed"; return 1; }
  say "== $name: done after $(clock $((SECONDS - start)))"
}

# wine as the tests need it: headless, no Mono or Gecko prompts, quiet, with a
# prefix made once before tests start wine processes side by side.
wine_prefix() {
  export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
  # wine keeps its prefix under HOME, which a bare root environment may lack.
  if [ -z "${HOME:-}" ]; then
    HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
    export HOME
  fi
  wineboot -i >/dev/null 2>&1
}

# Only DLLs that every Windows has and that the loader takes from its KnownDLLs
# (the system folder) when the program starts: a load-time import of any other
# DLL would be looked for in the program's own folder first, before main can
# set a safe search order. Others (winhttp, crypt32, dbghelp) are loaded at
# first use from the system folder only.
windows_imports_only() {
  local dir=$1 exe dll status=0
  while IFS= read -r exe; do
    while IFS= read -r dll; do
      case ${dll,,} in
        kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | gdi32.dll | shell32.dll | shlwapi.dll | \
          psapi.dll | ws2_32.dll | ole32.dll | rpcrt4.dll | api-ms-win-*) ;;
        *) echo "$exe imports $dll, which is not a known DLL of every Windows (load it at first use from the system folder)" >&2; status=1 ;;
      esac
    done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  done < <(find "$dir" -name '*.exe' -not -path '*/CMakeFiles/*')
  return $status
}

# The programs a user runs carry their manifest: run as the user who starts
# them, never elevated and never redirected to a per-user copy of a folder.
windows_manifests() {
  local dir=$1 program status=0
  for program in app/crash_handler_server.exe examples/crash_demo/crash_demo.exe tools/dumpinfo/dumpinfo.exe; do
    if [ ! -f "$dir/$program" ]; then
      echo "$dir/$program was not built" >&2
      status=1
    elif ! grep -qa 'requestedExecutionLevel level="asInvoker"' "$dir/$program"; then
      echo "$dir/$program carries no asInvoker manifest" >&2
      status=1
    fi
  done
  return $status
}

windows_build() {
  local arch=$1 dir=build-windows-$1
  rm -rf "$dir"
  windows_step "configuring $dir" cmake -S . -B "$dir" --toolchain "cmake/mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCRASH_WERROR=ON || return 1
  windows_step "building $dir" cmake --build "$dir" -j"$jobs" || return 1
  windows_step "checking the DLLs $dir imports" windows_imports_only "$dir" || return 1
  windows_step "checking the manifests of $dir" windows_manifests "$dir" || return 1
  say "== $(stat -c '%s bytes' "$dir/app/crash_handler_server.exe"): $dir/app/crash_handler_server.exe"
}

windows_stage() {
  windows_step "installing mingw-w64 and wine" scripts/install-deps.sh --windows || return 1
  windows_step "building the Windows libraries" scripts/build-windows-deps.sh || return 1
  windows_step "preparing the wine prefix" wine_prefix || return 1
  # A failed 32-bit build still lets the 64-bit one and its tests run.
  local status=0
  windows_build i686 || status=1
  windows_build x86_64 || return 1
  windows_step "running the tests of build-windows-x86_64 under wine64" \
    ctest --test-dir build-windows-x86_64 --output-on-failure -j"$jobs" --timeout 300 || return 1
  return $status
}

# The sanitizers stop at the first fault and report leaks.
sanitized() (
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  "$@"
)

case ${1:-} in
  "") all=0 ;;
  --all) all=1 ;;
  *) say "usage: scripts/test.sh [--all]"; exit 2 ;;
esac

say "==== installing the Debian packages the build and the tests need"
scripts/install-deps.sh || { say "==== FAILED: the packages could not be installed"; exit 1; }
mkdir -p "$logs"

if [ "$all" = 0 ]; then
  suite plain build_and_test_in build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  say "==== summary (logs in $logs/; every suite: scripts/test.sh --all)"
  for line in "${summary[@]}"; do say "$line"; done
  [ "$failures" -eq 0 ]
  exit
fi

# The VM image of the 32-bit stage is mostly downloading and unpacking: on a
# new machine it is made beside the first suites instead of after them. The
# stage's own `test` waits for it (the image has a lock) and names a failure.
vm_image=
if [ "${CRASH_WINDOWS:-1}" != 0 ]; then
  say "==== making the 32-bit VM image in the background ($logs/win32-vm-image.log)"
  { scripts/install-deps.sh --windows && scripts/win32-vm.sh image; } >"$logs/win32-vm-image.log" 2>&1 &
  vm_image=$!
fi

suite plain build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite sanitize sanitized build_and_test build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCRASH_SANITIZE=ON
suite tsan scripts/tsan.sh
suite fuzz scripts/fuzz.sh 30
# CRASH_WINDOWS=0 leaves the Windows stage out, and with it the 32-bit one:
# the i686 build of the Windows stage, its tests run by wine32 in a VM (the
# image is built once, then cached; scripts/win32-vm.sh).
if [ "${CRASH_WINDOWS:-1}" != 0 ]; then
  suite windows windows_stage
  wait "$vm_image" || say "==== the background VM image failed; the stage tries again"
  suite win32-vm scripts/win32-vm.sh test
fi

say "==== summary (logs in $logs/)"
for line in "${summary[@]}"; do say "$line"; done
[ "$failures" -eq 0 ]
