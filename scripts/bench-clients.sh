#!/usr/bin/env bash
# One server holding many clients: registers 1, 100 and 1000 client processes
# (or the counts given) and prints the server's threads, descriptors, resident
# memory, idle CPU and the last client's request-to-release time:
#   scripts/bench-clients.sh [COUNTS...]
# The server's names live in a private runtime directory of its own, so it never
# meets the user's real server.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target clients_bench >/dev/null
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime "$build/bench/clients/clients_bench" "$@"
