#!/usr/bin/env bash
# Builds the libraries the Windows programs link statically, for i686 and
# x86-64 with mingw-w64, from Debian's own packages and source packages:
#   zlib     Debian's libz-mingw-w64-dev (prebuilt for mingw; used as it is)
#   minizip  the contrib sources of Debian's zlib source package
# (Uploads on Windows go through the system's WinHTTP, loaded at run time: no
# HTTP or TLS library is built here.)
# Each architecture's result is cached by the versions it was built from, so a
# second run on the same machine only checks versions and takes seconds.
#
#   scripts/build-windows-deps.sh [i686|x86_64]...   (both when none is given)
#
# Each architecture's prefix is reached through the link
#   $CRASH_WINDOWS_DEPS/<arch>   (default /var/cache/crash-windows-deps),
# which the toolchain files in cmake/ read.
#
# One run at a time per cache (a lock file); a run that fails or is stopped
# removes its half-built folders, and the next run removes those of a run that
# was killed outright. A failed step's log is kept in $cache/logs/.
set -euo pipefail

cache=${CRASH_WINDOWS_DEPS:-/var/cache/crash-windows-deps}
building=
# Bump when the way the libraries are built changes, so old caches are rebuilt.
recipe=4

log() { echo "build-windows-deps: $*" >&2; }

# The folders of the build in progress; removed unless the build finishes.
in_progress=()
remove_in_progress() {
  if ((${#in_progress[@]})); then rm -rf "${in_progress[@]}"; fi
  in_progress=()
}
# A step runs as a job of its own process group (job control on), so that a
# stop ends the whole step, make and its compilers, before the clean-up.
set -m
step_pid=
stop() {
  log "stopped"
  if [[ -n $step_pid ]]; then kill -TERM -- "-$step_pid" 2>/dev/null || true; wait "$step_pid" 2>/dev/null || true; fi
  exit "$1"
}
trap remove_in_progress EXIT
trap 'stop 130' INT
trap 'stop 143' TERM

# Holds the cache's lock until the script ends; with it held, any half-built
# folder is a killed run's leftover.
lock_cache() {
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  if ! flock -n 9; then
    log "another run is using $cache; waiting for it"
    flock 9
  fi
  local stale
  for stale in "$cache"/work.* "$cache"/*-building.*; do
    [[ -e $stale ]] || continue
    log "removing $stale, left by a run that did not finish"
    rm -rf "$stale"
  done
}

# Runs the command after $2 in folder $1 with its output in $1/<step>.log; on
# failure keeps that log in $cache/logs/, shows its end and names the step.
step() {
  local dir=$1 name=$2
  shift 2
  local logfile=$dir/$name.log start=$SECONDS status=0
  (cd "$dir" && "$@") >"$logfile" 2>&1 </dev/null &
  step_pid=$!
  wait "$step_pid" || status=$?
  step_pid=
  if ((status != 0)); then
    mkdir -p "$cache/logs"
    local kept="$cache/logs/$building-$name.log"
    cp "$logfile" "$kept"
    tail -n 25 "$kept" >&2
    log "FAILED: $name (log: $kept)"
    exit 1
  fi
  log "$building $name: $((SECONDS - start)) s"
}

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

# Run in minizip's folder.
compile_minizip() {
  local host=$1 prefix=$2 unit
  for unit in ioapi iowin32 zip unzip; do
    "$host-gcc" -O2 -c -o "$unit.o" "$unit.c" -I"/usr/$host/include"
  done
  "$host-ar" rcs "$prefix/lib/libminizip.a" ioapi.o iowin32.o zip.o unzip.o
  mkdir -p "$prefix/include/minizip"
  cp ioapi.h iowin32.h zip.h unzip.h crypt.h "$prefix/include/minizip/"
}

build_minizip() {
  local host=$1 zlib_src=$2 prefix=$3
  step "$zlib_src/contrib/minizip" minizip compile_minizip "$host" "$prefix"
}

build_arch() {
  local arch=$1 host=$1-w64-mingw32
  building=$arch
  command -v "$host-gcc" >/dev/null || { log "$host-gcc missing (scripts/install-deps.sh installs it)"; exit 1; }
  # What a build depends on; a cached build made from the same is reused.
  local inputs
  inputs=$(printf 'recipe %s\nlibz-mingw-w64 %s\nzlib %s\n' "$recipe" \
    "$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" "$(source_versions zlib)")
  local done_file
  for done_file in "$cache/$arch"-*/.inputs; do
    if [[ -f $done_file && $(cat "$done_file") == "$inputs" ]]; then
      log "$arch: cached ($(dirname "$done_file"))"
      ln -sfn "$(basename "$(dirname "$done_file")")" "$cache/$arch"
      return
    fi
  done

  local work prefix started=$SECONDS
  work=$(mktemp -d "$cache/work.$arch.XXXXXX")
  prefix=$(mktemp -d "$cache/$arch-building.XXXXXX")
  in_progress=("$work" "$prefix")
  log "$arch: building into $prefix"
  mkdir -p "$prefix/lib" "$prefix/include"
  # zlib itself is Debian's mingw build; copied so the prefix is complete.
  cp "/usr/$host/lib/libz.a" "$prefix/lib/"
  cp "/usr/$host/include/"{zlib.h,zconf.h} "$prefix/include/"

  local zlib fetched
  fetched=$(fetch_source zlib "$work/zlib") || exit 1
  read -r -a zlib <<<"$fetched"
  build_minizip "$host" "${zlib[1]}" "$prefix"
  log "$arch: minizip from zlib ${zlib[0]} done"

  printf 'zlib (minizip) %s\n' "${zlib[0]}" >"$prefix/versions"
  local key="$arch-r$recipe-zlib${zlib[0]}"
  key=${key//[:~+]/_}
  rm -rf "${cache:?}/$key"
  chmod 755 "$prefix"  # mktemp made it private
  mv "$prefix" "$cache/$key"
  echo "$inputs" >"$cache/$key/.inputs"
  ln -sfn "$key" "$cache/$arch"
  remove_in_progress
  log "$arch: built in $((SECONDS - started)) s"
  # Other builds of this architecture are no longer used.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$arch-*" ! -name "$key" -exec rm -rf {} +
}

lock_cache
ensure_deb_src
archs=("$@")
((${#archs[@]})) || archs=(x86_64 i686)
for arch in "${archs[@]}"; do
  case $arch in
    i686 | x86_64) build_arch "$arch" ;;
    *) log "unknown architecture $arch (i686 or x86_64)"; exit 2 ;;
  esac
done
