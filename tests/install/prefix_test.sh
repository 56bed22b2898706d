#!/usr/bin/env bash
# prefix_test.sh BUILD SOURCE: installs the build into a prefix of its own, then
# builds the example application against it twice (with find_package and with
# pkg-config) and runs the CMake-built one to a delivered report, with the
# server copy that its build put beside it: once in a folder of its own, and
# once in a working folder nobody may write.
build=$1
source=$2
. "$source/tests/install/installed_example.sh"
new_workspace

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in bin/crash_handler_server bin/dumpinfo bin/report_receiver bin/crash_collector bin/pending_reports lib/libcrash_client.a \
  include/crash_handler_server/client/crash_client.h lib/cmake/CrashClient/CrashClientConfig.cmake \
  lib/pkgconfig/crash_client.pc; do
  [ -e "$prefix/$f" ] || fail "the install has no $f"
done

# pkg-config: the flags alone build and link it.
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs crash_client) || fail "pkg-config"
server=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --variable=server crash_client)
[ "$(realpath "$server")" = "$prefix/bin/crash_handler_server" ] || fail "pkg-config names the server $server"
c++ -std=c++20 -o "$work/hello_pkgconfig" "$source/examples/hello_crash/main.cpp" $flags ||
  fail "the example does not build with pkg-config's flags ($flags)"

build_example "$source/examples/hello_crash" "$work/hello" -DCMAKE_PREFIX_PATH="$prefix"
[ -x "$work/hello/crash_handler_server" ] || fail "the example's build did not put the server beside it"
run_to_report "$prefix/bin/report_receiver" "$prefix/bin/dumpinfo" "$work/hello/hello_crash"
case $server_line in
  *" runs $work/hello/crash_handler_server") ;;
  *) fail "not the server beside the application: $server_line" ;;
esac

# A working folder that cannot be written, not even by root (a read-only
# mount): the dump goes to the user's state folder and the report arrives.
if unshare --mount --propagation private true 2>/dev/null; then
  mkdir -p "$work/read-only"
  run_dir=$work/read-only state_dir=$XDG_STATE_HOME/crash-handler-server \
    runner="unshare --mount --propagation private bash $source/tests/install/read_only_folder.sh" \
    run_to_report "$prefix/bin/report_receiver" "$prefix/bin/dumpinfo" "$work/hello/hello_crash"
  [ -d "$XDG_STATE_HOME/crash-handler-server" ] || fail "the dump did not go to the user's state folder"
  [ -z "$(ls -A "$work/read-only")" ] || fail "the read-only folder was written: $(ls -A "$work/read-only")"
else
  echo "no private mount namespace here: the read-only working folder is not tried"
fi
