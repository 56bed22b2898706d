#!/usr/bin/env bash
# Plants includes that point the wrong way into a small tree and expects the
# structure check to fail and to name each of them, and nothing else.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
plant() {  # FILE INCLUDE
  mkdir -p "$(dirname "$tree/$1")"
  printf '#include "%s"\n' "$2" >>"$tree/$1"
}
# Allowed: stay silent.
plant app/main.cpp dump/dump_request.h
plant dump/dump_writer.cpp protocol/client_memory.h
plant report/zip_packager.cpp report/zip_packager.h
plant tests/anything.cpp app/main.h
# Wrong way: each must be named.
plant dump/dump_request.cpp app/dump_request_pipeline.h
plant dump/dump_writer.cpp pipe_server/client_record.h
plant report/zip_packager.cpp dump/dump_message_buffer.h
plant platform/win32/testing/contract.cpp tests/os_contract/contract_support.h
plant protocol/pipe_message.h client/crash_block.h

if output=$(bash "$check" "$tree" 2>&1); then
  echo "the check passed a tree with wrong-way includes" >&2
  exit 1
fi
status=0
for expected in "dump/dump_request.cpp:1: dump/ must not include app/dump_request_pipeline.h" \
  "dump/dump_writer.cpp:2: dump/ must not include pipe_server/client_record.h" \
  "report/zip_packager.cpp:2: report/ must not include dump/dump_message_buffer.h" \
  "platform/win32/testing/contract.cpp:1: platform/ must not include tests/os_contract/contract_support.h" \
  "protocol/pipe_message.h:1: protocol/ must not include client/crash_block.h"; do
  grep -qF "$expected" <<<"$output" || { echo "not named: $expected" >&2; status=1; }
done
lines=$(grep -c 'must not include' <<<"$output")
[ "$lines" -eq 5 ] || { echo "expected 5 findings, got $lines:" >&2; echo "$output" >&2; status=1; }
exit $status
