#!/usr/bin/env bash
# Builds tools/report_receiver for Linux from SOURCE into DIR with the host's
# compiler, for the Windows end-to-end tests (which run the Windows programs
# under wine64 and the receiver natively).
#   build_linux_receiver.sh SOURCE DIR
set -euo pipefail
source=$1 dir=$2
if [ ! -f "$dir/CMakeCache.txt" ]; then
  env -u CC -u CXX cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
fi
cmake --build "$dir" --target report_receiver -j"$(nproc)"
