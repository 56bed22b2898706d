#!/usr/bin/env bash
# The Windows demo crashes under wine64 with an access violation; the Windows
# server dumps it with dbghelp and posts the report to the Linux receiver on
# loopback. Checks the demo's end, the server's lines, the archive and its
# entries, the files left behind and what the dump holds (read by an
# independent reader).
#   crash_report_test.sh main|full|planted|untrusted DEMO.exe SERVER.exe RECEIVER INSPECT.py WINE PYTHON [STAND_IN.dll]
# untrusted: the receiver serves HTTPS with a certificate of its own that no
# one trusts; the report is refused by the server's side and its files stay.
# Windows refuses the certificate (ERROR_WINHTTP_SECURE_FAILURE, 12175); wine's
# secure channel cannot complete a handshake with this receiver even with the
# checks switched off (ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 12157), so under
# wine this shows the refusal and its handling, not the certificate check.
# planted: the demo and the server run from a folder of their own that also
# holds STAND_IN.dll under the names of system DLLs they use (crypt32.dll,
# bcrypt.dll, winhttp.dll, dbghelp.dll), as an application's folder may; wine
# is told to prefer such DLLs over its own (as Windows takes a DLL from the
# program's folder before the system's, for any DLL not in KnownDLLs). None
# may be loaded, and the report still arrives.
set -uo pipefail
mode=$1 demo=$2 server=$3 receiver=$4 inspect=$5 wine=$6 python=$7 stand_in=${8:-}
overrides="mscoree,mshtml="
planted=(crypt32 bcrypt winhttp dbghelp)

work=$(mktemp -d "${TMPDIR:-/tmp}/crash-win-e2e.XXXXXX")
if [ "$mode" = planted ]; then
  [ -f "$stand_in" ] || { echo "no stand-in DLL given"; exit 1; }
  mkdir -p "$work/programs"
  cp "$demo" "$server" "$work/programs/"
  demo=$work/programs/$(basename "$demo") server=$work/programs/$(basename "$server")
  for name in "${planted[@]}"; do cp "$stand_in" "$work/programs/$name.dll"; done
  overrides="$overrides;$(IFS=,; echo "${planted[*]}")=n,b"
fi
export WINEDLLOVERRIDES="$overrides" WINEDEBUG=-all
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_line() {  # FILE PATTERN WHAT
  grep -Eq "$2" "$1" || fail "$3 (no line matching '$2' in $(basename "$1"))"
}

finish() {
  if [ "$failures" -eq 0 ]; then
    rm -rf "$work"
    echo "passed"
  else
    echo "$failures checks failed; the files are in $work"
    exit 1
  fi
  exit 0
}

mkdir -p "$work/reports" "$work/app" "$work/unpacked"
tls=() scheme=http
if [ "$mode" = untrusted ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.out" 2>&1 || { cat "$work/openssl.out"; exit 1; }
  tls=(--cert "$work/cert.pem" --key "$work/key.pem") scheme=https
fi
"$receiver" --dir "$work/reports" "${tls[@]}" >"$work/receiver.out" 2>&1 &
receiver_pid=$!
trap 'kill $receiver_pid 2>/dev/null; wait $receiver_pid 2>/dev/null' EXIT
port=
for _ in $(seq 100); do
  port=$(head -n1 "$work/receiver.out" 2>/dev/null)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the receiver did not start"; cat "$work/receiver.out"; exit 1; }

# A report that is not delivered is kept in the user's pending folder for a
# later attempt; this test's own are removed at its end, so that no later
# server sends them again.
pending=
if [ "$mode" = untrusted ]; then
  local_appdata=$("$wine" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
  pending=$(winepath -u "$local_appdata\\crash-handler-server\\pending" 2>/dev/null)
  ls "$pending" 2>/dev/null | sort >"$work/pending.before"
fi

extra=()
[ "$mode" = full ] && extra=(--full)
# The demo and the server it starts share the demo's output.
(cd "$work/app" && timeout 120 "$wine" "$demo" "$(winepath -w "$server" 2>/dev/null)" \
  "$scheme://127.0.0.1:$port/upload" "${extra[@]}" >"$work/demo.out" 2>&1)
status=$?
# The server goes on writing after the demo has ended: its report job runs,
# then it writes ClientExit and ends.
for _ in $(seq 600); do
  grep -q '^ClientExit' "$work/demo.out" && break
  sleep 0.1
done
tr -d '\r' <"$work/demo.out" >"$work/output"
echo "--- the demo's and the server's output (exit status $status)"
cat "$work/output"
# wine hands the shell the low byte of the exit code 0xC0000005.
[ "$status" -eq 5 ] || fail "the demo ended with status $status, not 5 (0xC0000005)"
for line in ClientConnected ClientCrashed ClientExit; do expect_line "$work/output" "^$line\$" "$line"; done

if [ "$mode" = untrusted ]; then
  tr -d '\r' <"$work/app/report.log" >"$work/report.log" 2>/dev/null
  echo "--- the report log"
  cat "$work/report.log"
  expect_line "$work/report.log" '^Error: dump file upload failed, urlRetCode:(12175|12157)$' "the refused TLS peer"
  [ -z "$(ls "$work/reports")" ] || fail "the receiver got a report over a certificate no one trusts"
  ls "$work/app" | grep -Eq '^win-[0-9a-f-]{36}\.dmp$' || fail "the undelivered dump was not kept"
  # Not a lasting failure: the report waits for a later attempt.
  ls "$pending" 2>/dev/null | sort | comm -13 "$work/pending.before" - >"$work/pending.new"
  [ -s "$work/pending.new" ] || fail "the undelivered report was not kept for a later attempt"
  while IFS= read -r kept; do rm -f "$pending/$kept"; done <"$work/pending.new"
  finish
fi

if [ "$mode" = planted ] && [ -e "$work/programs/stand-in-loaded" ]; then
  fail "a DLL from the programs' folder was loaded: $(tr '\n' ' ' <"$work/programs/stand-in-loaded")"
fi

archive=$work/reports/report-1.zip
[ -f "$archive" ] || fail "no archive at the receiver"
echo "--- the receiver"
cat "$work/receiver.out"
"$python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2]); [print(i.filename, i.file_size) for i in zipfile.ZipFile(sys.argv[1]).infolist()]' \
  "$archive" "$work/unpacked" >"$work/entries" 2>&1 || fail "the archive cannot be read"
echo "--- its entries"
cat "$work/entries"
expect_line "$work/entries" '^win-[0-9a-f-]{36}\.dmp [0-9]+$' "the dump in the archive"
expect_line "$work/entries" '^crash_demo\.log [0-9]+$' "the named log in the archive"

# Delivered files are deleted; the full dump is not sent and stays.
echo "--- left in the application's directory"
ls "$work/app"
ls "$work/app" | grep -Eq '^win-[0-9a-f-]{36}\.dmp$' && fail "the delivered dump was not deleted"
[ -e "$work/app/crash_demo.log" ] && fail "the delivered log was not deleted"
full_dumps=$(ls "$work/app" | grep -Ec -- '-full\.dmp$')
if [ "$mode" = full ]; then
  [ "$full_dumps" -eq 1 ] || fail "no full-memory dump beside the main one"
else
  [ "$full_dumps" -eq 0 ] || fail "a full-memory dump nobody asked for"
fi

dump=$(ls "$work"/unpacked/win-*.dmp 2>/dev/null | head -n1)
if [ -n "$dump" ]; then
  "$python" "$inspect" "$dump" >"$work/dump.txt" || fail "the dump cannot be read"
  echo "--- the dump"
  grep -v '^module' "$work/dump.txt"
  crashing=$(sed -n 's/^crashing thread \([0-9]*\)$/\1/p' "$work/output")
  expect_line "$work/dump.txt" '^exception_code 0xc0000005$' "the exception code"
  expect_line "$work/dump.txt" "^exception_thread $crashing\$" "the crashing thread ($crashing) in the exception stream"
  expect_line "$work/dump.txt" "^threads( [0-9]+)* $crashing( |\$)" "the crashing thread in the thread list"
  expect_line "$work/dump.txt" '^architecture 9$' "an x86-64 system"
  expect_line "$work/dump.txt" '^platform 2$' "a Windows NT platform"
  expect_line "$work/dump.txt" '^module .* crash_demo\.exe$' "the demo in the module list"
  expect_line "$work/dump.txt" '^text script: level3\.py line 42' "the script-runtime text in the context text"
  expect_line "$work/dump.txt" '^text Info: Read Excption Code c0000005' "the exception code in the context text"
  # The faulting instruction lies in the demo's own code.
  read -r base end < <(sed -n 's/^module \(0x[0-9a-f]*\) \(0x[0-9a-f]*\) crash_demo\.exe$/\1 \2/p' "$work/dump.txt")
  address=$(sed -n 's/^exception_address //p' "$work/dump.txt")
  if [ -n "${base:-}" ] && [ -n "$address" ]; then
    (( address >= base && address < end )) || fail "the exception address $address is not in crash_demo.exe"
  fi
else
  fail "no dump in the archive"
fi
if [ "$mode" = full ] && [ "$full_dumps" -eq 1 ]; then
  "$python" "$inspect" "$work"/app/*-full.dmp >"$work/full.txt" || fail "the full dump cannot be read"
  expect_line "$work/full.txt" '^memory64 yes$' "the process's memory in the full dump"
  expect_line "$work/full.txt" '^exception_code 0xc0000005$' "the exception code in the full dump"
fi

finish
