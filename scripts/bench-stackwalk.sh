#!/usr/bin/env bash
# Builds the stack-walk benchmark (optimised), makes a dump of the demo with the
# real server (its report goes nowhere) and times walking and symbolizing
# every thread of it, cold and warm:
#   scripts/bench-stackwalk.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target stackwalk_bench crash_demo crash_handler_server >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 0700 "$dir/runtime"
(cd "$dir" && XDG_RUNTIME_DIR="$dir/runtime" XDG_STATE_HOME="$dir/runtime/state" \
  "$OLDPWD/$build/examples/crash_demo/crash_demo" "$OLDPWD/$build/app/crash_handler_server" \
  http://127.0.0.1:9/upload >"$dir/demo.log" 2>&1) 2>/dev/null || true  # the demo ends by its crash
dump=$(find "$dir" -name '*.dmp' | head -n 1)
[[ -n $dump ]] || { echo "the demo left no dump" >&2; cat "$dir/demo.log" >&2; exit 1; }
"$build/bench/stackwalk/stackwalk_bench" "$dump" "${1:-9}"
