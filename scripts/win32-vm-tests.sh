#!/bin/sh
# The guest's half of `scripts/win32-vm.sh test`: runs inside the VM (see
# win32-vm.sh), with the i686 build shared at its own path.
#   win32-vm-tests.sh BUILD RESULTS
# Runs every i686 test program of BUILD, each from a copy of its folder in the
# guest's tmpfs (wine maps the program's file, and maps of 9p files read
# zeros), then one crash of the demo application caught by the i686 server.
# Each program's output and gtest XML, the statuses (one "NAME STATUS" line
# each) and the crash's files go to RESULTS, which the host then judges.
build=$1 results=$2
program_timeout=900
# The test of every crash kind starts sixteen servers and clients: 3.5 minutes
# in the emulated CPU when the host is busy.
test_timeout=480
: >"$results/statuses"

# The guest's init leaves the loopback interface down, and the upload tests
# talk to receivers on 127.0.0.1. Up it goes (SIOCSIFFLAGS: up, loopback,
# running) with the perl of the minimal system; the kernel gives it 127.0.0.1.
perl -MSocket -e 'socket(my $s, PF_INET, SOCK_DGRAM, 0) or die "socket: $!\n";
  my $request = pack("a16 s x22", "lo", 0x1 | 0x8 | 0x40);  # ioctl writes its answer back into it
  ioctl($s, 0x8914, $request) or die "bringing up lo: $!\n"' ||
  echo "the loopback interface stays down: the upload tests will fail"

# Copies the folder of the program $1 (its programs and libraries: the client
# tests start the server that lies beside them) into the guest's tmpfs, as
# $work.
copy_folder() {
  work=/tmp/tests/$(basename "$1" .exe)
  rm -rf "$work"
  mkdir -p "$work"
  cp "$(dirname "$1")"/*.exe "$work"/
  cp "$(dirname "$1")"/*.dll "$work"/ 2>/dev/null
}

# Runs the program from a copy of its folder.
run_program() {
  exe=$1 name=$(basename "$1" .exe)
  copy_folder "$exe"
  echo "==== $name"
  start=$(date +%s)
  (cd "$work" && timeout -k 10 "$program_timeout" wine "./$name.exe" --gtest_output=xml:results.xml </dev/null >output 2>&1)
  status=$?
  tr -d '\r' <"$work/output" >"$results/$name.log"
  cat "$results/$name.log"
  [ -f "$work/results.xml" ] && cp "$work/results.xml" "$results/$name.xml"
  [ "$status" = 124 ] && echo "$name did not end within $program_timeout s"
  echo "==== $name: status $status after $(($(date +%s) - start)) s"
  echo "$name $status" >>"$results/statuses"
  # What a program left running (a server) does not outlive it.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
}

# The same, one process per test, as ctest runs them: the server and client
# tests assume that a test's client ends with its process (the server of one
# test ends once its clients have gone, before the next starts its own).
run_each_test() {
  exe=$1 name=$(basename "$1" .exe)
  copy_folder "$exe"
  echo "==== $name (one process per test)"
  : >"$results/$name.log"
  tests=$(cd "$work" && timeout 120 wine "./$name.exe" --gtest_list_tests </dev/null 2>/dev/null | tr -d '\r' |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
  failed=0
  for test in $tests; do
    start=$(date +%s)
    (cd "$work" && timeout -k 10 "$test_timeout" wine "./$name.exe" --gtest_filter="$test" </dev/null >output 2>&1)
    status=$?
    tr -d '\r' <"$work/output" >>"$results/$name.log"
    [ "$status" = 124 ] && echo "$test did not end within $test_timeout s" | tee -a "$results/$name.log"
    echo "== $test: status $status after $(($(date +%s) - start)) s" | tee -a "$results/$name.log"
    [ "$status" = 0 ] || failed=$status
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
  done
  [ -n "$tests" ] || { echo "$name listed no tests"; failed=1; }
  grep -E '^\[  FAILED  \] [^ ]+\.[^ ]+ \(' "$results/$name.log"
  echo "==== $name: status $failed"
  echo "$name $failed" >>"$results/statuses"
}

# The order: the platform contract first, then the rest, the server and client
# tests last (their programs start servers).
all=$(cd "$build" && find . -name '*_tests.exe' | sed 's|^\./||' | sort)
first=$(echo "$all" | grep '/os_contract_tests\.exe$')
last=$(echo "$all" | grep -E '/(windows_server|client_windows)_tests\.exe$' | sort -r)
middle=$(echo "$all" | grep -vE '/(os_contract|windows_server|client_windows)_tests\.exe$')
for exe in $first $middle; do run_program "$build/$exe"; done
for exe in $last; do run_each_test "$build/$exe"; done

# One crash: the demo (our client) dies of an access violation and our server
# writes its dump. The upload goes nowhere (the VM has no network), so the
# report's files stay in the migrate folder.
echo "==== end-to-end crash"
e2e=/tmp/e2e
rm -rf "$e2e"
mkdir -p "$e2e/app" "$e2e/migrated" "$results/crash"
cp "$build/app/crash_handler_server.exe" "$build/examples/crash_demo/crash_demo.exe" "$e2e"/
server=$(winepath -w "$e2e/crash_handler_server.exe" 2>/dev/null)
(cd "$e2e/app" && timeout -k 10 180 wine ../crash_demo.exe "$server" http://127.0.0.1:9/upload \
  --migrate-dir "$(winepath -w "$e2e/migrated" 2>/dev/null)" </dev/null >"$e2e/demo.out" 2>&1)
status=$?
# The demo ends as its access violation would end it: wine's shell sees the
# low byte of 0xC0000005.
if [ "$status" = 5 ]; then echo "crash_demo 0"; else echo "crash_demo $status"; fi >>"$results/statuses"
# The server writes the dump and its report job ends before wine does.
timeout 120 wineserver -w
tr -d '\r' <"$e2e/demo.out" >"$results/crash/demo.log"
cat "$results/crash/demo.log"
find "$e2e" -name '*.dmp' -exec cp {} "$results/crash/" \;
find "$e2e" -name '*.log' -exec cp {} "$results/crash/" \;
cp "$e2e/crash_demo.exe" "$results/crash/"
# The system libraries the dump names, for the walker and LLDB on the host.
mkdir -p "$results/crash/system"
for dll in ntdll kernel32 kernelbase msvcrt ucrtbase user32 advapi32 dbghelp ws2_32 sechost rpcrt4 ; do
  cp "/usr/lib/i386-linux-gnu/wine/i386-windows/$dll.dll" "$results/crash/system/" 2>/dev/null
done
ls -l "$results/crash"
