# Shared by the install tests (sourced): runs the example application against
# an installed collection service and checks that its report was delivered.
set -euo pipefail

# Clean-up steps run at exit, the latest first.
cleanup_steps=()
at_exit() { cleanup_steps=("$1" ${cleanup_steps[@]+"${cleanup_steps[@]}"}); }
run_cleanup() {
  local step
  for step in ${cleanup_steps[@]+"${cleanup_steps[@]}"}; do eval "$step" || true; done
}
trap run_cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A private per-user folder for the server's names, and a scratch folder.
new_workspace() {
  work=$(mktemp -d)
  at_exit "rm -rf '$work'"
  mkdir -m 0700 "$work/xdg"
  export XDG_RUNTIME_DIR=$work/xdg
}

# build_example SOURCE BUILD [cmake arguments...]: builds it outside the tree.
build_example() {
  local source=$1 build=$2
  shift 2
  env -u CMAKE_PREFIX_PATH cmake -S "$source" -B "$build" "$@" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the example does not configure"; }
  cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example does not build"; }
}

# run_to_report RECEIVER DUMPINFO APP [SERVER]: the application crashes beside
# a collection service; sets $server_line to what it said about its server.
run_to_report() {
  local receiver=$1 dumpinfo=$2 app=$3
  shift 3
  mkdir -p "$work/reports" "$work/run"
  "$receiver" --dir "$work/reports" >"$work/receiver.out" &
  local receiver_pid=$!
  at_exit "kill $receiver_pid 2>/dev/null"
  for _ in $(seq 100); do [ -s "$work/receiver.out" ] && break; sleep 0.1; done
  local port
  port=$(head -n1 "$work/receiver.out")
  [ -n "$port" ] || fail "the collection service did not start"

  local status=0
  (cd "$work/run" && "$app" "http://127.0.0.1:$port/upload" "$@") >"$work/app.out" 2>&1 || status=$?
  cat "$work/app.out"
  [ "$status" -eq 139 ] || fail "the application ended with $status, not 139 (128 + SIGSEGV)"
  server_line=$(grep '^hello_crash: crash server' "$work/app.out") || fail "the application did not start its server"

  for _ in $(seq 300); do grep -q '^report ' "$work/receiver.out" && break; sleep 0.1; done
  kill "$receiver_pid" 2>/dev/null || true
  wait "$receiver_pid" 2>/dev/null || true
  grep -q '^report 1 ' "$work/receiver.out" || fail "no report arrived"
  grep -q 'upload success' "$work/run/report.log" || fail "the report log shows no delivery: $(cat "$work/run/report.log")"

  local zip=$work/reports/report-1.zip
  mkdir -p "$work/unpacked"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/unpacked"
  cmp -s "$work/unpacked/hello_crash.log" <(echo "hello_crash started; this log travels with its crash report") ||
    fail "the application's log is not in the report"
  local dump
  dump=$(ls "$work/unpacked"/win-*.dmp) || fail "the report holds no dump"
  "$dumpinfo" "$dump" >"$work/dumpinfo.out" || fail "dumpinfo cannot read the dump"
  local named
  for named in 'Exception: code 11 (SIGSEGV) flags 0x1 (SEGV_MAPERR)' 'architecture 9 (x86-64)' \
    'platform 0x8201 (Linux)' '0x00000006 Exception '; do
    grep -qF "$named" "$work/dumpinfo.out" || fail "dumpinfo does not say '$named': $(cat "$work/dumpinfo.out")"
  done
  [ ! -e "$work/run/hello_crash.log" ] || fail "the delivered log was not deleted"
  echo "report delivered: $(ls "$work/unpacked" | tr '\n' ' ')"
}
