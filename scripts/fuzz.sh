#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each on its seed corpus for a bounded
# time. A finding fails the run; its input is kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS is per target (30 by default); TARGET is a name such as
# minidump_reader (every target by default). Inputs a run finds interesting are
# kept in build-fuzz/corpus/TARGET/ and used again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift $(($# > 0 ? 1 : 0))
dir=build-fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzzer}")
  done
fi

# Only the libraries the targets link are built. Warnings as errors are the
# other builds' business (GCC); clang here warns about other things.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCRASH_FUZZ=ON "-DCRASH_SUBSYSTEMS=platform;common;dump;context;report;pipe_server;app;tools" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/%/_fuzzer}"

mkdir -p "$dir/findings"
# One target's run; its exit status is libFuzzer's.
fuzz_one() {
  local target=$1
  mkdir -p "$dir/corpus/$target"
  # New inputs go to the first folder; the seeds and regression inputs in the
  # repository are read, never written.
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$dir/fuzz/${target}_fuzzer" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/findings/$target-" \
    "$dir/corpus/$target" "fuzz/corpus/$target" >"$dir/fuzz-$target.log" 2>&1
}

# As many targets at a time as there are cores; each leaves its exit status.
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  { fuzz_one "$target" && echo 0 || echo $?; } >"$dir/fuzz-$target.status" &
done
wait
failed=()
for target in "${targets[@]}"; do
  log=$dir/fuzz-$target.log
  if [ "$(cat "$dir/fuzz-$target.status")" = 0 ]; then
    echo "fuzz $target: clean, $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n1 | sed -E 's/^#([0-9]+).*cov: ([0-9]+).*/\1 runs, \2 coverage points/')"
  else
    failed+=("$target")
    tail -n 60 "$log"
    echo "fuzz $target: FINDING (full log $log; input in $dir/findings/)"
    echo "  after the fix, add the input to fuzz/corpus/$target/ as regression-<what>"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
