#!/usr/bin/env bash
# Builds the server, the logic and their tests with ThreadSanitizer and runs
# them. The programs that stand for crashing applications stay uninstrumented
# (crash_uninstrumented in CMakeLists.txt). Every report of every instrumented
# process, the tests' children included, lands in build-tsan/tsan-reports/; any
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-tsan
jobs=$(nproc)

rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRASH_TSAN=ON -DCRASH_WERROR=ON \
  "-DCRASH_SUBSYSTEMS=platform;common;dump;context;report;pipe_server;client;app;tools;examples;tests"
cmake --build "$dir" -j"$jobs"

# The runtime of this compiler cannot place its shadow memory when the kernel
# randomises mappings with more bits than it expects ("unexpected memory
# mapping"); the tests then run with address randomisation off.
launcher=()
probe=$dir/tests/common/common_tests
if ! output=$("$probe" --gtest_list_tests 2>&1); then
  if ! grep -q "unexpected memory mapping" <<<"$output"; then
    printf '%s\n' "$output"
    echo "tsan: the instrumented $probe does not start"
    exit 1
  fi
  launcher=(setarch "$(uname -m)" -R)
  "${launcher[@]}" "$probe" --gtest_list_tests >/dev/null ||
    { echo "tsan: the runtime does not start even with address randomisation off"; exit 1; }
  echo "tsan: address randomisation is off for the tests (the kernel's mmap_rnd_bits is too high for the runtime)"
fi

reports=$PWD/$dir/tsan-reports
mkdir -p "$reports"
status=0
# The install tests package the build and build against the package: no matter
# of threads, and the other builds run them.
TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  "${launcher[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 -E '^install[.]' || status=1
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  echo "tsan: ThreadSanitizer reported the above (files in $reports)"
  status=1
fi
exit "$status"
