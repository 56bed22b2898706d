#!/bin/bash
# LLDB's view of a Windows dump written by dbghelp: the fixture (run under
# wine64) dumps its child, which died of an access violation; LLDB on the
# host must open the dump as a Windows x86-64 process, stop on the exception
# and unwind from the named function to main.
# Usage: lldb_view.sh WINE FIXTURE.exe LLDB
set -u
wine=$1 fixture=$2 lldb=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
cd "$work" || fail "no work folder"
timeout 120 "$wine" "$fixture" dump crash.dmp || fail "the fixture wrote no dump"
[ -s "$work/crash.dmp" ] || fail "the dump is empty"

# LLDB can hang on a dump it does not understand: always under a time-out.
# Its start-up may print script-interpreter errors; they are not the dump's.
# The dump names the program by its Windows path (Z:\...); LLDB finds the file
# with its symbols in the search path.
timeout 120 "$lldb" --batch --no-lldbinit -O "settings set target.exec-search-paths $(dirname "$fixture")" \
  --core "$work/crash.dmp" \
  -o 'thread list' -o 'bt' -o 'image list' -o 'register read rip rsp' >"$work/lldb.out" 2>&1 ||
  fail "lldb failed or hung: $(cat "$work/lldb.out")"
cat "$work/lldb.out"

expect() {
  grep -qE -- "$1" "$work/lldb.out" || fail "lldb does not show /$1/"
}
expect "Core file '.*crash\.dmp' \(x86_64\) was loaded"
expect 'stop reason = Exception 0xc0000005 encountered at address 0x'
expect 'frame #0: 0x[0-9a-f]+ windows_crash_fixture\.exe`crash_in_named_function at crash_fixture\.c:[0-9]+'
expect 'windows_crash_fixture\.exe`child'
expect 'windows_crash_fixture\.exe`main'
expect 'ntdll\.dll'
expect 'kernel32\.dll'
echo "lldb opened the Windows dump and unwound from the faulting function"
