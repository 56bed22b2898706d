#!/bin/bash
# The server refuses a client of the other width, with real processes of both
# widths: the 64-bit server against a 32-bit client (and a 64-bit one), and the
# 32-bit server against a 64-bit client (and a 32-bit one). Needs a system that
# runs both: wine with its 32-bit part (the 32-bit VM), or 64-bit Windows.
#
#   bash tests/windows_server/cross_width_test.sh BUILD_X86_64 BUILD_I686 [WINE]
#
# The programs are copied into a local folder first: run from a shared folder
# mounted without a cache, a large program may be read as zeros.
set -u
[ $# -ge 2 ] || { echo "usage: $0 BUILD_X86_64 BUILD_I686 [WINE]" >&2; exit 2; }
wine=${3:-wine}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for pair in "64:$1" "32:$2"; do
  width=${pair%%:*} build=${pair#*:}
  mkdir -p "$work/$width"
  for program in width_client width_registration_test; do
    cp "$build/tests/windows_server/$program.exe" "$work/$width/" ||
      { echo "FAIL: $build/tests/windows_server/$program.exe is missing (build the target $program)"; exit 1; }
  done
done
status=0
for server in 64 32; do
  other=$((96 - server))
  echo "== the $server-bit server"
  # Output through a pipe: wine writing to a terminal adds escape codes.
  "$wine" "$work/$server/width_registration_test.exe" "$work/$other/width_client.exe" \
    "$work/$server/width_client.exe" 2>&1 | cat
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
[ "$status" -eq 0 ] && echo "== every client had the answer of its width" || echo "== FAILED"
exit "$status"
