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
  # The user's state folder of the runs as root lies here, not in /root.
  export XDG_STATE_HOME=$work/state
}

# build_example SOURCE BUILD [cmake arguments...]: builds it outside the tree.
build_example() {
  local source=$1 build=$2
  shift 2
  env -u CMAKE_PREFIX_PATH cmake -S "$source" -B "$build" "$@" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the example does not configure"; }
  cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example does not build"; }
}

# What became of the collection service, for a failure's message.
receiver_state() {
  local pid=$1
  if [ -d "/proc/$pid" ]; then
    echo "runs ($(sed -n 's/^State:\s*//p' "/proc/$pid/status"), waits in $(cat "/proc/$pid/wchan" 2>/dev/null))"
  else
    echo "has ended"
  fi
  echo "its output: $(cat "$work/receiver.out")"
  echo "its errors: $(cat "$work/receiver.err")"
}

# What the server left of a run, for a failure's message: its output (it
# shares the application's, and writes after the application has ended), its
# report logs and what the user's state folder holds.
server_state() {
  local dir=$1 log
  echo "the application's and its server's output:"
  cat "$work/app.out"
  for log in "$dir/report.log" "$dir/DumpError.log" "${state_dir:-$XDG_STATE_HOME/crash-handler-server}/DumpError.log"; do
    [ -e "$log" ] && { echo "$log:"; cat "$log"; }
  done
  local folder=${state_dir:-$XDG_STATE_HOME/crash-handler-server} record
  if [ -e "$folder" ]; then
    echo "$folder holds:"
    find "$folder" -ls
    for record in "$folder"/pending/*.report; do
      [ -e "$record" ] && { echo "$record:"; cat "$record"; }
    done
  fi
  return 0
}

# server_ended PID: waits (up to 60 s) until the server process has ended; a
# server reparented to a PID 1 that does not reap stays a zombie, ended all
# the same.
server_ended() {
  local pid=$1
  [ -n "$pid" ] || return 1
  for _ in $(seq 600); do
    [ -e "/proc/$pid" ] || return 0
    [ "$(sed -n 's/^State:\s*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)" != Z ] || return 0
    sleep 0.1
  done
  return 1
}

# run_to_report RECEIVER DUMPINFO APP [SERVER]: the application crashes beside
# a collection service; sets $server_line to what it said about its server.
# How it runs: $runner (words put before the application's command: another
# user, a private mount), $run_dir (its working folder, $work/run unless
# set; when the application cannot write it, it has no log of its own and
# its server writes the dump elsewhere) and $state_dir (where the user's
# state folder must be, when set). Whatever happens, the server's folder gains
# no file and nothing undelivered is left in the state folder.
run_to_report() {
  local receiver=$1 dumpinfo=$2 app=$3
  shift 3
  local dir=${run_dir:-$work/run}
  mkdir -p "$work/reports" "$dir"
  rm -f "$work/reports"/*
  # Emptied here, before the service starts: the shell that starts it in the
  # background truncates its output only once it runs, and until then the
  # file still holds the port of an earlier run's service, long gone. Read
  # then, a crash is reported to nobody, and its report waits in the queue.
  : >"$work/receiver.out"
  : >"$work/receiver.err"
  "$receiver" --dir "$work/reports" >"$work/receiver.out" 2>"$work/receiver.err" &
  local receiver_pid=$!
  at_exit "kill $receiver_pid 2>/dev/null"
  for _ in $(seq 300); do [ -s "$work/receiver.out" ] && break; sleep 0.1; done
  local port
  port=$(head -n1 "$work/receiver.out")
  [ -n "$port" ] || fail "the collection service did not start: $(receiver_state "$receiver_pid")"

  local server_folder
  server_folder=$(dirname "$(realpath "${1:-$(dirname "$app")/crash_handler_server}")")
  touch "$work/before-run"
  sleep 1  # a file made in the run is newer than the mark, also on coarse clocks

  # A server of its own: one of an earlier run may not have ended yet.
  local runtime
  runtime=$(mktemp -d "$work/xdg.XXXXXX")
  local status=0
  (cd "$dir" && XDG_RUNTIME_DIR=$runtime ${runner:-} "$app" "http://127.0.0.1:$port/upload" "$@") >"$work/app.out" 2>&1 ||
    status=$?
  cat "$work/app.out"
  [ "$status" -eq 139 ] || fail "the application ended with $status, not 139 (128 + SIGSEGV)"
  server_line=$(grep '^hello_crash: crash server' "$work/app.out") || fail "the application did not start its server"

  for _ in $(seq 600); do grep -q '^report ' "$work/receiver.out" && break; sleep 0.1; done
  # The service prints its line before it answers, and the server deletes what
  # was delivered only once it has the answer: the service stays until the
  # server has ended (it ends once its client has gone and its report is done).
  local server_pid
  server_pid=$(echo "$server_line" | awk '{print $4}')
  server_ended "$server_pid" || fail "the server $server_pid did not end after its client
$(server_state "$dir")"
  local receiver_state
  receiver_state=$(receiver_state "$receiver_pid")
  kill "$receiver_pid" 2>/dev/null || true
  wait "$receiver_pid" 2>/dev/null || true
  grep -q '^report 1 ' "$work/receiver.out" ||
    fail "no report arrived at port $port; the service: $receiver_state
$(server_state "$dir")"
  # The server's folder is never written when it is not the user's alone, and
  # a delivered report leaves nothing in it when it is.
  local added
  added=$(find "$server_folder" -maxdepth 1 -newer "$work/before-run" -type f)
  [ -z "$added" ] || fail "the run left files beside the server in $server_folder: $added"

  local zip=$work/reports/report-1.zip
  rm -rf "$work/unpacked"
  mkdir -p "$work/unpacked"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/unpacked"
  if [ -e "$dir/report.log" ]; then
    grep -q 'upload success' "$dir/report.log" || fail "the report log shows no delivery: $(cat "$dir/report.log")"
    cmp -s "$work/unpacked/hello_crash.log" <(echo "hello_crash started; this log travels with its crash report") ||
      fail "the application's log is not in the report"
    [ ! -e "$dir/hello_crash.log" ] || fail "the delivered log was not deleted"
  fi
  local dump
  dump=$(ls "$work/unpacked"/win-*.dmp) || fail "the report holds no dump"
  "$dumpinfo" "$dump" >"$work/dumpinfo.out" || fail "dumpinfo cannot read the dump"
  local named
  for named in 'Exception: code 11 (SIGSEGV) flags 0x1 (SEGV_MAPERR)' 'architecture 9 (x86-64)' \
    'platform 0x8201 (Linux)' '0x00000006 Exception '; do
    grep -qF "$named" "$work/dumpinfo.out" || fail "dumpinfo does not say '$named': $(cat "$work/dumpinfo.out")"
  done
  if [ -n "${state_dir:-}" ] && [ -e "$state_dir" ]; then
    [ "$(stat -c %a "$state_dir")" = 700 ] || fail "the state folder $state_dir is not private: $(stat -c %a "$state_dir")"
    local left
    left=$(find "$state_dir" -type f \( -name '*.dmp' -o -name '*.zip' \))
    [ -z "$left" ] || fail "delivered files are left in the state folder: $left
$(server_state "$dir")"
  fi
  echo "report delivered: $(ls "$work/unpacked" | tr '\n' ' ')"
}
