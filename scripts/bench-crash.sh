#!/usr/bin/env bash
# Crash to release and crash to report, median of runs (default 7).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target crash_latency_bench >/dev/null
build-bench/bench/crash_latency/crash_latency_bench "${1:-7}"
