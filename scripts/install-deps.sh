#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (clang
# and its runtimes for the fuzz targets). With --windows, also what the
# Windows builds need: mingw-w64, wine64 for their tests, zlib for mingw,
# dpkg-dev for apt-get source (scripts/build-windows-deps.sh), and qemu with
# debootstrap for the VM that runs the 32-bit tests (scripts/win32-vm.sh).
set -euo pipefail
packages=(build-essential cmake pkg-config googletest libgtest-dev libgmock-dev
  libcurl4-openssl-dev libminizip-dev zlib1g-dev libssl-dev libcpp-httplib-dev
  lldb gdb strace unzip python3 procps openssl
  libdw-dev libelf-dev libdebuginfod-dev debuginfod curl  # stack walks; their tests
  clang libclang-rt-14-dev
  ca-certificates  # libcurl only recommends it; without it HTTPS has no trust store at all
  dpkg-dev file    # CPack's Debian package works out its dependencies with them
  libsqlite3-dev libpq-dev nlohmann-json3-dev  # the collection service's storage and JSON
  postgresql chromium)  # its tests: a temporary PostgreSQL cluster, its page in a headless browser
if [[ ${1:-} == --windows ]]; then
  packages+=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
    qemu-system-x86 debootstrap e2fsprogs)  # the 32-bit tests: a VM with wine32 (scripts/win32-vm.sh)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
