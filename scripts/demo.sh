#!/usr/bin/env bash
# The demo: an application crashes, the crash server dumps it and sends the
# report to a collection service on loopback. Installs what it needs, builds,
# runs, and shows what happened. Exits non-zero if any step did not happen.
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

next "installing the Debian packages the demo needs (scripts/install-deps.sh)"
scripts/install-deps.sh || fail "the Debian packages could not be installed"

build_log=$(mktemp /tmp/crash-demo-build.XXXXXX)
next "configuring the build in build-demo/ (RelWithDebInfo)"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_log" 2>&1 ||
  { cat "$build_log"; fail "the build could not be configured"; }

next "building the server, the demo application, the collection services and dumpinfo"
say "   (the first build takes a few minutes: a line for each file as it is compiled)"
if ! cmake --build build-demo -j"$(nproc)" --target crash_handler_server crash_demo report_receiver crash_collector dumpinfo \
  2>&1 | tee -a "$build_log" | grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Built target)' |
  sed -u -E -e 's#^\[ *([0-9]+%)\] Building C(XX)? object ([^ ]*)CMakeFiles/[^/]+\.dir/(.*)\.o$#   compiling \3\4#' \
    -e 's/^\[ *([0-9]+%)\] Built target (.*)/   built \2/'; then
  tail -n 40 "$build_log"
  fail "the build failed (the whole output is in $build_log)"
fi
rm -f "$build_log"

work=$(mktemp -d /tmp/crash-demo.XXXXXX)
mkdir -p "$work/app" "$work/reports"
receiver_out="$work/receiver.out"

next "starting a collection service on loopback (report_receiver)"
build-demo/tools/report_receiver/report_receiver --dir "$work/reports" >"$receiver_out" &
receiver=$!
trap 'kill $receiver 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$receiver_out" ] && break; sleep 0.1; done
port=$(head -n1 "$receiver_out")
[ -n "$port" ] || fail "the collection service did not start"
say "   [service] listening on http://127.0.0.1:$port/upload, storing reports in $work/reports"

next "running the application: it starts the crash server, then crashes on purpose"
say "   The application (crash_demo) writes a null pointer and gets SIGSEGV. The server"
say "   catches that from outside, dumps it and reports it; then the application ends"
say "   with its own signal: status 139 = 128 + 11 (SIGSEGV). That crash is the demo."
say "   Lines marked [app] come from the application, [server] from the crash server."
# The server inherits the application's output, so both arrive here; the
# server's lines are the ones it is known to print. The shell's own
# "Segmentation fault" notice is left out: the lines below say what happened.
set +e
{
  (cd "$work/app" && exec "$root/build-demo/examples/crash_demo/crash_demo" \
    "$root/build-demo/app/crash_handler_server" "http://127.0.0.1:$port/upload") 2>&1 |
    sed -u -E '/^(Client(Connected|Crashed|Exit)|File : |Error)/{s/^/   [server] /;b};s/^/   [app]    /'
  status=${PIPESTATUS[0]}
} 2>/dev/null
set -e
if [ "$status" -eq 139 ]; then
  say "   The application ended with status 139: killed by SIGSEGV after its dump, as intended."
else
  fail "the application ended with status $status, not 139 (its crash)"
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
say "-- what the dump holds (dumpinfo):"
build-demo/tools/dumpinfo/dumpinfo "$dump" | indent || fail "dumpinfo cannot read the dump $dump"
say "-- the crashing thread's backtrace (LLDB):"
timeout 120 lldb --batch -c "$dump" -o 'bt' 2>/dev/null | grep -E 'frame #|stop reason' | indent | tee "$work/bt.txt" || true
say "-- the report log (the job's steps, asked for with the \"debug\" item):"
[ -f "$work/app/report.log" ] || fail "the server wrote no report log ($work/app/report.log)"
indent <"$work/app/report.log"
say "-- left in the application's directory (delivered files are deleted):"
ls -la "$work/app" | indent

next "checking"
grep -q RenderFrameAndCrash "$work/bt.txt" || fail "the backtrace does not name the crashing function"
grep -q 'upload success' "$work/app/report.log" || fail "the report log shows no upload"
say "   the backtrace names the crashing function, and the report was delivered"

next "the report in the crash collector's page (crash_collector)"
collector_out="$work/collector.out"
build-demo/tools/collector/crash_collector --data "$work/collector-data" --listen 127.0.0.1:0 >"$collector_out" &
collector=$!
trap 'kill $collector 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$collector_out" ] && break; sleep 0.1; done
collector_url=$(head -n1 "$collector_out")
[ -n "$collector_url" ] || fail "the crash collector did not start"
say "   [collector] listening on $collector_url; the archive that arrived is sent to it as the server would"
# The report, as the crash server sends it, then the text of the page's first group.
python3 - "$zip" "${collector_url}upload?version=1.0.0" "$collector_url" <<'PYTHON' | indent ||
import html.parser, sys, urllib.request
request = urllib.request.Request(sys.argv[2], data=open(sys.argv[1], "rb").read(), method="POST",
                                 headers={"Content-Type": "application/json;charset=UTF-8"})
print("upload answered", urllib.request.urlopen(request).status)
class FirstGroup(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.headers, self.cells, self.rows, self.cell = [], [], 0, None
    def handle_starttag(self, tag, attrs):
        if tag == "tr": self.rows += 1
        if tag in ("td", "th") and self.rows <= 2: self.cell = ""
    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            (self.headers if self.rows == 1 else self.cells).append(self.cell.strip()); self.cell = None
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
page = FirstGroup(); page.feed(urllib.request.urlopen(sys.argv[3]).read().decode())
if not page.cells: sys.exit("the page shows no group")
print("the page's first group:")
for name, value in zip(page.headers, page.cells): print(f"  {name + ':':12} {value}")
PYTHON
  fail "the crash collector's page does not show the report"
kill $collector 2>/dev/null || true
wait $collector 2>/dev/null || true
trap - EXIT
say ""
say "== demo complete: files in $work"
