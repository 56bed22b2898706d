#!/usr/bin/env bash
# Builds the minidump benchmark (optimised) and runs it:
#   scripts/bench-minidump.sh [ROUNDS]     the table: dump, plain copy, gcore and
#                                          kernel core, times and disk use
#   scripts/bench-minidump.sh --curves     the figures' data as CSV (one run per
#                                          point, up to 4 GiB touched)
# Needs the right to trace other processes (root, or ptrace_scope 0); gcore
# comes from gdb (scripts/install-deps.sh). The kernel core is measured when
# /proc/sys/kernel/core_pattern is "core".
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target minidump_bench minidump_bench_target >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/minidump/minidump_bench" "$build/bench/minidump/minidump_bench_target" "${1:-5}" "$dir"
