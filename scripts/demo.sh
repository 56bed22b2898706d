#!/usr/bin/env bash
# The demo: an application crashes, the crash server dumps it and sends the
# report to a collection service on loopback. Installs what it needs, builds,
# runs, and shows what happened. Exits non-zero if any step did not happen.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-demo -j"$(nproc)" --target crash_handler_server crash_demo report_receiver dumpinfo >/dev/null

work=$(mktemp -d /tmp/crash-demo.XXXXXX)
mkdir -p "$work/app" "$work/reports"
receiver_out="$work/receiver.out"
build-demo/tools/report_receiver/report_receiver --dir "$work/reports" >"$receiver_out" &
receiver=$!
trap 'kill $receiver 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$receiver_out" ] && break; sleep 0.1; done
port=$(head -n1 "$receiver_out")
echo "== collection service listening on 127.0.0.1:$port"

echo "== the application starts the crash server and crashes"
status=0
(cd "$work/app" && "$root/build-demo/examples/crash_demo/crash_demo" "$root/build-demo/app/crash_handler_server" \
  "http://127.0.0.1:$port/upload") || status=$?
echo "   application ended with status $status (signal $((status - 128)))"

for _ in $(seq 300); do grep -q '^report ' "$receiver_out" && break; sleep 0.1; done
kill $receiver 2>/dev/null || true
wait $receiver 2>/dev/null || true
trap - EXIT
grep -q '^report ' "$receiver_out" || { echo "FAILED: no report arrived"; exit 1; }
echo "== the collection service got:"
tail -n +2 "$receiver_out" | sed 's/^/   /'
zip=$(ls "$work/reports"/*.zip | head -n1)
echo "== entries of $(basename "$zip"):"
python3 -c 'import sys,zipfile; [print("  ", i.filename, i.file_size, "bytes") for i in zipfile.ZipFile(sys.argv[1]).infolist()]' "$zip"
mkdir -p "$work/extracted"
python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/extracted"
dump=$(ls "$work/extracted"/*.dmp | head -n1)
[ -n "$dump" ] || { echo "FAILED: the archive holds no dump"; exit 1; }
echo "== what the dump holds (dumpinfo):"
build-demo/tools/dumpinfo/dumpinfo "$dump" | sed 's/^/   /'
echo "== the crashing thread's backtrace (LLDB):"
timeout 120 lldb --batch -c "$dump" -o 'bt' 2>/dev/null | grep -E 'frame #|stop reason' | sed 's/^/   /' | tee "$work/bt.txt" || true
echo "== the report log:"
sed 's/^/   /' "$work/app/report.log"
echo "== left in the application's directory (delivered files are deleted):"
ls -la "$work/app" | sed 's/^/   /'
grep -q RenderFrameAndCrash "$work/bt.txt" || { echo "FAILED: the backtrace does not name the crashing function"; exit 1; }
grep -q 'upload success' "$work/app/report.log" || { echo "FAILED: the report log shows no upload"; exit 1; }
echo "== demo complete: files in $work"
