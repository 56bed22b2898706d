#!/usr/bin/env bash
# Builds the libraries the Windows programs link statically, for i686 and
# x86-64 with mingw-w64, from Debian's own packages and source packages:
#   zlib     Debian's libz-mingw-w64-dev (prebuilt for mingw; used as it is)
#   minizip  the contrib sources of Debian's zlib source package
#   OpenSSL  Debian's openssl source package (static libraries only)
#   libcurl  Debian's curl source package, against that OpenSSL and zlib
# Each architecture's result is cached by the versions it was built from, so a
# second run on the same machine only checks versions and takes seconds.
#
#   scripts/build-windows-deps.sh [i686|x86_64]...   (both when none is given)
#
# Each architecture's prefix is reached through the link
#   $CRASH_WINDOWS_DEPS/<arch>   (default /var/cache/crash-windows-deps),
# which the toolchain files in cmake/ read.
set -euo pipefail

cache=${CRASH_WINDOWS_DEPS:-/var/cache/crash-windows-deps}
jobs=${CRASH_WINDOWS_DEPS_JOBS:-2}
# Bump when the way the libraries are built changes, so old caches are rebuilt.
recipe=1

log() { echo "build-windows-deps: $*" >&2; }

# apt-get source needs a deb-src entry. Debian 12 keeps its sources in deb822
# form (debian.sources) or, on older installs, in sources.list; the entry added
# mirrors Debian's own deb entries.
ensure_deb_src() {
  if [[ $(apt-cache showsrc --only-source zlib 2>/dev/null) == *Version:* ]]; then
    return
  fi
  local deb822=/etc/apt/sources.list.d/debian.sources
  if [[ -f $deb822 ]] && grep -q '^Types:.*\bdeb\b' "$deb822"; then
    # The same stanzas with their type turned into deb-src.
    sed -e 's/^Types:.*/Types: deb-src/' "$deb822" >/etc/apt/sources.list.d/crash-deb-src.sources
  elif [[ -f /etc/apt/sources.list ]] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n -e 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/crash-deb-src.list
  else
    log "no Debian deb entry found to add a deb-src entry beside"
    exit 1
  fi
  log "added a deb-src entry; updating the package lists"
  apt-get update -qq
}

# The versions of source package $1 that apt knows, newest first. A mirror may
# list a version whose files it does not carry (a security update's sources),
# so the build tries them in this order.
source_versions() {
  local versions=() v i
  mapfile -t versions < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  ((${#versions[@]})) || { log "apt knows no source package $1"; exit 1; }
  # Insertion sort with Debian's own version order.
  local sorted=()
  for v in "${versions[@]}"; do
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      dpkg --compare-versions "$v" gt "${sorted[i]}" && break
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done
  echo "${sorted[*]}"
}

# Unpacks the newest fetchable version of Debian's source package $1 (patches
# applied) into $2; prints the version and the unpacked folder.
fetch_source() {
  local package=$1 into=$2 version
  mkdir -p "$into"
  for version in $(source_versions "$package"); do
    rm -rf "${into:?}"/*
    if (cd "$into" && apt-get source -qq "$package=$version" >/dev/null 2>&1); then
      echo "$version $(find "$into" -mindepth 1 -maxdepth 1 -type d -name "${package}-*" | head -n1)"
      return
    fi
    log "$package $version: sources not fetchable, trying an older version"
  done
  log "apt-get source $package failed for every version"
  exit 1
}

build_minizip() {
  local host=$1 zlib_src=$2 prefix=$3
  local dir=$zlib_src/contrib/minizip objects=()
  mkdir -p "$prefix/include/minizip" "$prefix/lib"
  for unit in ioapi iowin32 zip unzip; do
    "$host-gcc" -O2 -c -o "$dir/$unit.o" "$dir/$unit.c" -I"/usr/$host/include"
    objects+=("$dir/$unit.o")
  done
  "$host-ar" rcs "$prefix/lib/libminizip.a" "${objects[@]}"
  cp "$dir"/{ioapi,iowin32,zip,unzip,crypt}.h "$prefix/include/minizip/"
}

build_openssl() {
  local host=$1 src=$2 prefix=$3 options=(no-shared no-tests)
  # The 32-bit assembler sources come out position-independent in the ELF way
  # (GOT relocations), which a PE object cannot hold: plain C there.
  [[ $host == x86_64-* ]] && options+=(mingw64) || options+=(mingw no-asm)
  (cd "$src" &&
    ./Configure "${options[@]}" --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib \
      >configure.log 2>&1 &&
    make -j"$jobs" build_libs >build.log 2>&1 &&
    make install_dev >install.log 2>&1) || {
    log "OpenSSL for $host failed; logs in $src"
    exit 1
  }
}

build_curl() {
  local host=$1 src=$2 prefix=$3
  (cd "$src" &&
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lcrypt32 -lws2_32 -lbcrypt" \
      ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
      --with-openssl="$prefix" --with-zlib="/usr/$host" --disable-ldap --disable-ldaps --disable-rtsp \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
      --disable-gopher --disable-mqtt --disable-manual --disable-docs --without-libpsl --without-libidn2 \
      --without-brotli --without-zstd --without-nghttp2 --without-libssh2 --without-librtmp \
      >configure.log 2>&1 &&
    make -j"$jobs" -C lib >build.log 2>&1 &&
    make -C lib install >install.log 2>&1 &&
    make -C include install >>install.log 2>&1) || {
    log "curl for $host failed; logs in $src"
    exit 1
  }
}

build_arch() {
  local arch=$1 host=$1-w64-mingw32
  command -v "$host-gcc" >/dev/null || { log "$host-gcc missing (scripts/install-deps.sh installs it)"; exit 1; }
  # What a build depends on; a cached build made from the same is reused.
  local inputs
  inputs=$(printf 'recipe %s\nlibz-mingw-w64 %s\nzlib %s\nopenssl %s\ncurl %s\n' "$recipe" \
    "$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" "$(source_versions zlib)" \
    "$(source_versions openssl)" "$(source_versions curl)")
  local done_file
  for done_file in "$cache/$arch"-*/.inputs; do
    if [[ -f $done_file && $(cat "$done_file") == "$inputs" ]]; then
      log "$arch: cached ($(dirname "$done_file"))"
      ln -sfn "$(basename "$(dirname "$done_file")")" "$cache/$arch"
      return
    fi
  done

  local work prefix
  work=$(mktemp -d "$cache/work.$arch.XXXXXX")
  prefix=$(mktemp -d "$cache/$arch-building.XXXXXX")
  log "$arch: building into $prefix"
  mkdir -p "$prefix/lib" "$prefix/include"
  # zlib itself is Debian's mingw build; copied so the prefix is complete.
  cp "/usr/$host/lib/libz.a" "$prefix/lib/"
  cp "/usr/$host/include/"{zlib.h,zconf.h} "$prefix/include/"

  local zlib openssl curl
  read -r -a zlib <<<"$(fetch_source zlib "$work/zlib")"
  build_minizip "$host" "${zlib[1]}" "$prefix"
  log "$arch: minizip from zlib ${zlib[0]} done"
  read -r -a openssl <<<"$(fetch_source openssl "$work/openssl")"
  build_openssl "$host" "${openssl[1]}" "$prefix"
  log "$arch: OpenSSL ${openssl[0]} done"
  read -r -a curl <<<"$(fetch_source curl "$work/curl")"
  build_curl "$host" "${curl[1]}" "$prefix"
  log "$arch: curl ${curl[0]} done"

  rm -rf "$work"
  printf 'zlib (minizip) %s\nopenssl %s\ncurl %s\n' "${zlib[0]}" "${openssl[0]}" "${curl[0]}" >"$prefix/versions"
  local key="$arch-openssl${openssl[0]}-curl${curl[0]}"
  key=${key//[:~+]/_}
  rm -rf "${cache:?}/$key"
  chmod 755 "$prefix"  # mktemp made it private
  mv "$prefix" "$cache/$key"
  echo "$inputs" >"$cache/$key/.inputs"
  ln -sfn "$key" "$cache/$arch"
  # Other builds of this architecture are no longer used.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$arch-*" ! -name "$key" -exec rm -rf {} +
}

mkdir -p "$cache"
ensure_deb_src
archs=("$@")
((${#archs[@]})) || archs=(x86_64 i686)
for arch in "${archs[@]}"; do
  case $arch in
    i686 | x86_64) build_arch "$arch" ;;
    *) log "unknown architecture $arch (i686 or x86_64)"; exit 2 ;;
  esac
done
