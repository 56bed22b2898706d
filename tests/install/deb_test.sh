#!/usr/bin/env bash
# deb_test.sh BUILD SOURCE: makes the Debian package with CPack, installs it
# with dpkg -i, builds the example application against the system (no prefix
# given), runs it with the packaged server /usr/bin/crash_handler_server to a
# delivered report, as root and as an ordinary user made for the test (in a
# folder of theirs and in /, which they cannot write), and purges the package.
# The server's folder /usr/bin never gains a file.
#
# It changes the real system, so it is careful: it needs root and dpkg (else it
# is skipped), never touches a package or files that it did not install itself
# (skipped when the package or any of its files is already there), and always
# purges what it installed, also when it fails. A run that was killed leaves a
# marker, so the next run knows the package is its own and purges it first.
build=$1
source=$2
. "$source/tests/install/installed_example.sh"

package=crash-handler-server
marker=/var/tmp/$package.installed-by-test
skip() {
  echo "SKIPPED: $*"
  exit 77
}
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; }
# dpkg takes a lock; wait (up to 10 minutes) for another dpkg or apt run.
with_dpkg_lock() {
  local attempt
  for attempt in $(seq 300); do
    "$@" 2>"$work/dpkg.err" && return 0
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
    [ "$attempt" -gt 1 ] || echo "waiting for another program's dpkg lock"
    sleep 2
  done
  cat "$work/dpkg.err" >&2
  return 1
}
purge() { with_dpkg_lock dpkg --purge "$package" >/dev/null; }

[ "$(id -u)" = 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null && command -v cpack >/dev/null || skip "needs dpkg and cpack"
new_workspace

if installed || dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'config-files'; then
  [ -e "$marker" ] || skip "$package is installed, and not by this test: leaving it alone"
  echo "purging $package left by an earlier run of this test"
  purge || fail "cannot purge the package an earlier run left"
fi

(cd "$work" && cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/"$package"_*.deb) || fail "cpack made no .deb"
echo "package: $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for library in libcurl4 libminizip1 libcpp-httplib libc6 libstdc++6; do
  [[ $depends == *"$library"* ]] || fail "the package does not declare $library"
done

# Files of the package that exist already belong to someone else.
while read -r path; do
  [ -d "$path" ] || [ ! -e "$path" ] || skip "$path exists already: not overwriting it"
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; /\/$/d')

touch "$marker"
at_exit "rm -f '$marker'"
at_exit "purge"
# The server writes its report archive beside itself; one that was never
# delivered would stay in /usr/bin.
at_exit "find /usr/bin -maxdepth 1 -newer '$marker' -name '*.zip' -delete"
with_dpkg_lock dpkg -i "$deb" >"$work/dpkg.log" || { cat "$work/dpkg.log"; fail "dpkg -i"; }
installed || fail "dpkg -i did not install the package"

[ "$(env -u PKG_CONFIG_PATH pkg-config --modversion crash_client)" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "pkg-config does not find the installed crash_client"
build_example "$source/examples/hello_crash" "$work/hello"
grep -q "CrashClient_DIR:PATH=/usr/" "$work/hello/CMakeCache.txt" || fail "find_package did not find the package in /usr"
run_to_report /usr/bin/report_receiver /usr/bin/dumpinfo "$work/hello/hello_crash" /usr/bin/crash_handler_server
case $server_line in
  *" runs /usr/bin/crash_handler_server") ;;
  *) fail "not the packaged server: $server_line" ;;
esac

[ -d "$XDG_STATE_HOME/crash-handler-server" ] || fail "root's report did not go through root's state folder"

# An ordinary user, as a user of the package is: builds the example against
# the system in their home and has its crashes reported, with their state
# folder in its default place.
command -v useradd >/dev/null && command -v runuser >/dev/null || fail "needs useradd and runuser"
user=crashtest$$
useradd --create-home --shell /bin/bash "$user" || fail "cannot create the user $user"
at_exit "pkill -KILL -u '$user' 2>/dev/null; sleep 1; userdel --remove '$user' 2>/dev/null"
home=$(getent passwd "$user" | cut -d: -f6)
as_user() { runuser -u "$user" -- env -u XDG_STATE_HOME -u XDG_RUNTIME_DIR HOME="$home" "$@"; }
cp -r "$source/examples/hello_crash" "$home/hello_src"
chown -R "$user:" "$home/hello_src"
as_user cmake -S "$home/hello_src" -B "$home/hello" >"$work/user-configure.log" 2>&1 ||
  { cat "$work/user-configure.log"; fail "the example does not configure for $user"; }
as_user cmake --build "$home/hello" >"$work/user-build.log" 2>&1 ||
  { cat "$work/user-build.log"; fail "the example does not build for $user"; }
as_user mkdir -p "$home/run"
for folder in "$home/run" /; do
  echo "as $user in $folder"
  runtime=$(as_user mktemp -d "$home/.runtime.XXXXXX")
  run_dir=$folder state_dir=$home/.local/state/crash-handler-server \
    runner="runuser -u $user -- env -u XDG_STATE_HOME HOME=$home XDG_RUNTIME_DIR=$runtime" \
    run_to_report /usr/bin/report_receiver /usr/bin/dumpinfo "$home/hello/hello_crash" /usr/bin/crash_handler_server
  [ -d "$home/.local/state/crash-handler-server" ] || fail "$user's report did not go through their state folder"
  [ "$(stat -c %U "$home/.local/state/crash-handler-server")" = "$user" ] || fail "the state folder is not $user's"
done
[ ! -e /hello_crash.log ] && [ -z "$(find / -maxdepth 1 -name 'win-*.dmp' -newer "$marker")" ] ||
  fail "the run in / wrote into /"

purge || fail "dpkg --purge"
! installed || fail "the package is still installed after the purge"
for program in crash_handler_server dumpinfo report_receiver crash_collector pending_reports; do
  [ ! -e "/usr/bin/$program" ] || fail "/usr/bin/$program is left after the purge"
done
echo "installed, used and purged $package"
