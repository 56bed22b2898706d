#!/usr/bin/env bash
# The Windows demo under wine64: a Windows application crashes with an access
# violation, the 64-bit Windows crash server beside it dumps it with dbghelp
# and posts the report to a collection service running natively on loopback.
# Installs what it needs, builds both sides, runs, and shows what happened.
# Exits non-zero if any step did not happen.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
steps=8
step=0
say() { printf '%s\n' "$*"; }
next() {
  step=$((step + 1))
  say ""
  say "== step $step of $steps: $*"
}
fail() {
  say "FAILED: $*"
  exit 1
}
indent() { sed 's/^/   /'; }
# The first existing path of a glob's matches; fails when nothing matched.
first() {
  local path
  for path in "$@"; do [ -e "$path" ] && { printf '%s\n' "$path"; return 0; }; done
  return 1
}
# A step that fails without a message of its own still says what did not happen.
trap 'say "FAILED: step $step stopped at line $LINENO: $BASH_COMMAND"' ERR
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all

next "installing the Debian packages (scripts/install-deps.sh --windows: mingw-w64, wine64)"
scripts/install-deps.sh --windows || fail "the Debian packages could not be installed"

next "building minizip for 64-bit Windows (scripts/build-windows-deps.sh; cached)"
say "   (the first build takes a long time; later runs take seconds)"
scripts/build-windows-deps.sh x86_64 2>&1 | tail -n 3 | indent

build_log=$(mktemp /tmp/crash-demo-windows-build.XXXXXX)
next "building the collection service and dumpinfo for Linux (build-demo/)"
{
  cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build-demo -j"$(nproc)" --target report_receiver dumpinfo
} >"$build_log" 2>&1 || { tail -n 40 "$build_log"; fail "the Linux build failed (all of it in $build_log)"; }

windows=build-demo-windows-x86_64
next "building the server and the demo application for 64-bit Windows ($windows/)"
{
  cmake -S . -B "$windows" --toolchain cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$windows" -j"$(nproc)" --target crash_handler_server crash_demo
} >"$build_log" 2>&1 || { tail -n 40 "$build_log"; fail "the Windows build failed (all of it in $build_log)"; }
rm -f "$build_log"

work=$(mktemp -d /tmp/crash-demo-windows.XXXXXX)
mkdir -p "$work/app" "$work/reports"
# What an application ships: its .exe and crash_handler_server.exe beside it.
cp "$windows/examples/crash_demo/crash_demo.exe" "$windows/app/crash_handler_server.exe" "$work/app/"
say "   the application's folder $work/app:"
ls -l "$work/app" | tail -n +2 | indent

next "starting a collection service on loopback (report_receiver, a Linux program)"
receiver_out="$work/receiver.out"
build-demo/tools/report_receiver/report_receiver --dir "$work/reports" >"$receiver_out" &
receiver=$!
trap 'kill $receiver 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$receiver_out" ] && break; sleep 0.1; done
port=$(head -n1 "$receiver_out")
[ -n "$port" ] || fail "the collection service did not start"
say "   [service] listening on http://127.0.0.1:$port/upload, storing reports in $work/reports"

next "running the Windows application under wine64: it starts the crash server, then crashes"
wineboot -i >/dev/null 2>&1 || true  # the wine prefix, once
say "   crash_demo.exe starts crash_handler_server.exe, registers, and writes through a null"
say "   pointer in RenderFrameAndCrash: an access violation (0xC0000005). Its unhandled-"
say "   exception filter hands the crash to the server, which dumps it with dbghelp; the"
say "   application then ends with that code (wine gives the shell its low byte, 5)."
say "   Lines marked [app] come from the application, [server] from the crash server."
server_path=$(winepath -w "$work/app/crash_handler_server.exe" 2>/dev/null)
set +e
(cd "$work/app" && timeout 120 wine ./crash_demo.exe "$server_path" "http://127.0.0.1:$port/upload") \
  >"$work/output" 2>&1
status=$?
set -e
# The server writes its last line after the report: wait for it.
for _ in $(seq 600); do grep -q '^ClientExit' "$work/output" && break; sleep 0.1; done
tr -d '\r' <"$work/output" | sed -E '/^(Client(Connected|Crashed|Exit)|File : |Error)/{s/^/   [server] /;b};s/^/   [app]    /'
if [ "$status" -eq 5 ]; then
  say "   The application ended with 0xC0000005 (status 5), after its dump, as intended."
else
  fail "the application ended with status $status, not 5 (its access violation)"
fi
for _ in $(seq 300); do grep -q '^report ' "$receiver_out" && break; sleep 0.1; done
kill $receiver 2>/dev/null || true
wait $receiver 2>/dev/null || true
trap - EXIT
grep -q '^report ' "$receiver_out" || fail "no report arrived"
tail -n +2 "$receiver_out" | sed 's/^/   [service] /'

next "what arrived"
zip=$(first "$work/reports"/*.zip) || fail "the service says it stored a report, but holds no archive"
say "-- entries of the report archive $(basename "$zip"):"
python3 -c 'import sys,zipfile; [print(i.filename, i.file_size, "bytes") for i in zipfile.ZipFile(sys.argv[1]).infolist()]' \
  "$zip" | indent || fail "the archive $zip cannot be read"
mkdir -p "$work/extracted"
python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/extracted" ||
  fail "the archive $zip cannot be unpacked"
dump=$(first "$work/extracted"/*.dmp) || fail "the archive holds no dump"
say "-- what the Windows dump holds (dumpinfo):"
build-demo/tools/dumpinfo/dumpinfo "$dump" 2>&1 | indent || say "   (dumpinfo could not read it)"
say "-- the crashing thread's backtrace (LLDB, with the application's symbols):"
timeout 120 lldb --batch "$work/app/crash_demo.exe" -c "$dump" -o 'bt' 2>/dev/null | grep -E 'frame #|stop reason' |
  indent || say "   (LLDB does not open this dump)"
python3 tests/client_windows/inspect_minidump.py "$dump" >"$work/dump.txt" ||
  fail "the dump $dump cannot be read (inspect_minidump.py)"
# Where the exception happened, named by the demo's own symbols: the address
# relative to the module, at the address the image prefers.
read -r base end < <(sed -n 's/^module \(0x[0-9a-f]*\) \(0x[0-9a-f]*\) crash_demo\.exe$/\1 \2/p' "$work/dump.txt") ||
  fail "the dump lists no module crash_demo.exe"
address=$(sed -n 's/^exception_address //p' "$work/dump.txt")
code=$(sed -n 's/^exception_code //p' "$work/dump.txt")
[ -n "$address" ] && [ -n "$code" ] || fail "the dump holds no exception"
image_base=0x$(x86_64-w64-mingw32-objdump -p "$work/app/crash_demo.exe" | sed -n 's/^ImageBase\s*//p')
[ "$image_base" != 0x ] || fail "crash_demo.exe names no image base"
function=$(x86_64-w64-mingw32-addr2line -f -C -e "$work/app/crash_demo.exe" \
  "$(printf '0x%x' $((address - base + image_base)))" | head -n1)
say "-- the exception: code $code at $address, in crash_demo.exe, in the function $function"
say "-- the report log (the job's steps, asked for with the \"debug\" item):"
[ -f "$work/app/report.log" ] || fail "the server wrote no report log ($work/app/report.log)"
indent <"$work/app/report.log"
say "-- left in the application's directory (delivered files are deleted):"
ls -la "$work/app" | indent

next "checking"
[ "$code" = 0xc0000005 ] || fail "the dump's exception is $code, not an access violation"
[[ $function == *RenderFrameAndCrash* ]] || fail "the exception is not in RenderFrameAndCrash but in $function"
grep -q 'upload success' "$work/app/report.log" || fail "the report log shows no upload"
say "   an access violation in RenderFrameAndCrash, dumped and delivered"
say ""
say "== demo complete: files in $work"
