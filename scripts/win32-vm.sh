#!/usr/bin/env bash
# A 32-bit Windows runtime for the i686 build: this machine kind cannot execute
# 32-bit x86 code, so a small Debian VM with wine32 and wine64 runs under
# qemu's full-system emulator (TCG; no KVM needed).
#
#   scripts/win32-vm.sh image            builds the VM image (cached)
#   scripts/win32-vm.sh run -- CMD...    boots the VM, runs CMD in it, returns
#                                        its output and exit status
#   scripts/win32-vm.sh test             runs the i686 build's Windows tests
#                                        in one boot, then reads the dump of an
#                                        end-to-end crash on the host
#
# The image is made from Debian packages only (debootstrap from the mirror the
# machine's apt sources name, Debian's kernel, wine32 through i386 multiarch)
# and kept in $CRASH_WIN32_VM_CACHE/<key> (default /var/cache/crash-win32-vm),
# the key being a hash of this script's image recipe (the part between the
# "image recipe" marks below), so that a changed recipe builds a new image
# while changes to the rest of the script reuse it. CRASH_WIN32_VM_KEY names
# another key. One build at a time per cache (a lock file); a build that fails
# or is stopped removes its half-built folder and names the failed step.
#
# In `run`, the checkout is shared with the guest at the same path (9p), the
# command runs from the current folder with `wine` on PATH and a ready prefix
# (WINEPREFIX=/root/.wine, a 32-bit prefix: 32-bit programs only). The image is never
# changed by a run (snapshot=on), so runs may go side by side. Programs must be
# copied into the guest's tmpfs (/tmp) before wine runs them: wine maps a
# program's file, and such maps of a 9p file read zeros here.
#
# Time limits (seconds, overridable): CRASH_WIN32_VM_BOOT_TIMEOUT (120) for the
# guest to start the command, CRASH_WIN32_VM_TIMEOUT (1800) for the command.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/.." && pwd)
self="$here/$(basename "$0")"
cache_root=${CRASH_WIN32_VM_CACHE:-/var/cache/crash-win32-vm}
boot_timeout=${CRASH_WIN32_VM_BOOT_TIMEOUT:-120}
command_timeout=${CRASH_WIN32_VM_TIMEOUT:-1800}

log() { echo "win32-vm: $*" >&2; }
die() { log "$*"; exit 1; }

recipe_key() {
  if [[ -n ${CRASH_WIN32_VM_KEY:-} ]]; then
    echo "$CRASH_WIN32_VM_KEY"
    return
  fi
  sed -n '/^# ---- image recipe begins/,/^# ---- image recipe ends/p' "$self" | sha256sum | cut -c1-16
}
key=$(recipe_key)
image_dir=$cache_root/$key

# ---- image recipe begins (a change here builds a new image)
# Bump when the image must be rebuilt for a reason outside this recipe.
image_recipe=1
suite=bookworm
packages_base=kmod,procps,ca-certificates,e2fsprogs
# The kernel comes with wine, once the initrd is set to be small (one initrd
# build instead of a large one and then a small one).
packages_wine="linux-image-amd64 wine wine64 wine32:i386 libwine libwine:i386"
# Loaded by the initrd to find the root disk; 9p comes from the root disk.
initrd_modules="virtio_pci virtio_blk ext4 crc32c_generic"

# The first URI of Debian's own deb entries in the machine's apt sources.
debian_mirror() {
  local mirror=
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    mirror=$(awk '
      /^Types:/ { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
      /^URIs:/ && deb { print $2; exit }' "$f" | grep -v security | head -n1 || true)
    [[ -n $mirror ]] && break
  done
  if [[ -z $mirror && -f /etc/apt/sources.list ]]; then
    mirror=$(awk '$1 == "deb" && $2 !~ /security/ && $3 ~ /^(bookworm|stable)/ { print $2; exit }' /etc/apt/sources.list)
  fi
  [[ -n $mirror ]] || mirror=http://deb.debian.org/debian
  echo "$mirror"
}

# The guest's first process while its root is the image's disk: it mounts what
# wine and the command need, mounts the run folder the host shares, and runs
# the init found there (the host script's current one), so that changing what a
# run does needs no new image. Powers off when that init returns.
write_guest_boot() {
  cat >"$1" <<'GUEST'
#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# The initrd has mounted proc, sys and dev already.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=0755 tmpfs /run
modprobe 9pnet_virtio
mkdir -p /crash-vm
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=none crashvm /crash-vm; then
  sh /crash-vm/init.sh
else
  echo "crash-vm: the run folder could not be mounted" >/dev/ttyS0
fi
sync
echo 1 >/proc/sys/kernel/sysrq
echo o >/proc/sysrq-trigger
sleep 30
GUEST
  chmod 755 "$1"
}

build_image() {
  local work=$1 mirror
  mirror=$(debian_mirror)
  local root=$work/root
  mkdir -p "$root"
  step "debootstrap $suite from $mirror" \
    debootstrap --variant=minbase --arch=amd64 --include="$packages_base" "$suite" "$root" "$mirror"
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
EOF
  # A small initrd: only what finds the root disk, uncompressed below (Debian's
  # default one adds seconds to every boot).
  mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/usr/share/initramfs-tools/modules.d"
  printf 'MODULES=list\nCOMPRESS=gzip\n' >"$root/etc/initramfs-tools/conf.d/crash-vm.conf"
  printf '%s\n' $initrd_modules >"$root/usr/share/initramfs-tools/modules.d/crash-vm"
  step "adding the i386 architecture" chroot "$root" dpkg --add-architecture i386
  step "apt-get update in the image" chroot "$root" apt-get update -qq
  step "installing the kernel, wine32 and wine64" chroot "$root" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends $packages_wine
  step "cleaning the package cache" chroot "$root" apt-get clean
  rm -rf "$root"/var/lib/apt/lists/*
  local kernel initrd
  kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n1)
  initrd=$(ls "$root"/boot/initrd.img-* | sort -V | tail -n1)
  [[ -f $kernel && -f $initrd ]] || { log "FAILED: no kernel or initrd in the image"; exit 1; }
  cp "$kernel" "$work/vmlinuz"
  step "uncompressing the initrd" sh -c 'gzip -dc "$1" >"$2"' sh "$initrd" "$work/initrd"
  write_guest_boot "$root/sbin/crash-vm-boot"
  echo "recipe $image_recipe, $(basename "$kernel")" >"$root/etc/crash-vm-image"
  step "making the disk image" mkfs.ext4 -q -F -L crash-vm -E root_owner=0:0 -d "$root" "$work/disk.img" 4G
  rm -rf "$root"
  # The priming boot writes the wine prefix into the image.
  step "priming boot (wineboot -i)" boot_vm "$work" prime
}
# ---- image recipe ends

# The folders of the build in progress; removed unless the build finishes.
in_progress=
qemu_pid=
cleanup() {
  if [[ -n $qemu_pid ]]; then kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; fi
  if [[ -n $in_progress ]]; then
    umount -l "$in_progress/root/proc" 2>/dev/null || true
    rm -rf "$in_progress"
  fi
  if [[ -n ${run_dir:-} && -z ${keep_run_dir:-} ]]; then rm -rf "$run_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a step with its output in $in_progress/<n>.log; on failure shows the
# log's end, keeps it in $cache_root/logs/ and names the step.
step_count=0
step() {
  local name=$1
  shift
  step_count=$((step_count + 1))
  local logfile=$in_progress/step-$step_count.log start=$SECONDS status=0
  log "image: $name"
  "$@" >"$logfile" 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    mkdir -p "$cache_root/logs"
    local kept
    kept="$cache_root/logs/$key-step-$step_count.log"
    cp "$logfile" "$kept"
    tail -n 25 "$kept" >&2
    log "FAILED: image step \"$name\" (status $status; log: $kept)"
    exit 1
  fi
  log "image: $name: $((SECONDS - start)) s"
}

lock_cache() {
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock"
  if ! flock -n 9; then
    log "another build is using $cache_root; waiting for it"
    flock 9
  fi
}

image_ready() { [[ -f $image_dir/ready ]]; }

ensure_image() {
  image_ready && return 0
  for tool in debootstrap qemu-system-x86_64 mkfs.ext4 flock; do
    command -v "$tool" >/dev/null || die "FAILED: $tool is missing (scripts/install-deps.sh --windows installs it)"
  done
  lock_cache
  if image_ready; then exec 9>&-; return 0; fi
  local stale
  for stale in "$cache_root"/work.*; do
    [[ -e $stale ]] || continue
    log "removing $stale, left by a build that did not finish"
    umount -l "$stale/root/proc" 2>/dev/null || true
    rm -rf "$stale"
  done
  local start=$SECONDS
  in_progress=$cache_root/work.$$
  rm -rf "$in_progress"
  mkdir -p "$in_progress"
  log "building the VM image in $image_dir"
  build_image "$in_progress"
  rm -f "$in_progress"/step-*.log "$in_progress"/console.log
  rm -rf "$image_dir"
  date -u +%FT%TZ >"$in_progress/ready"
  mv "$in_progress" "$image_dir"
  in_progress=
  exec 9>&-
  log "image ready in $((SECONDS - start)) s: $image_dir"
}

# The guest's part of a boot, run by the image's boot script from the run
# folder: $1 is "prime" (make the wine prefix in the image) or "run" (run
# command.sh in the shared checkout). The command's output and then its exit
# status go to the second serial port; progress goes to the console.
write_guest_init() {
  cat >"$1" <<'GUEST'
mode=$(cat /crash-vm/mode)
console=/dev/ttyS0
stty -F /dev/ttyS1 raw -echo 2>/dev/null
exec 3>/dev/ttyS1
export HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
# The host's shared folders, each at its own path (tags share0, share1, ...).
n=0
while read -r dir; do
  mkdir -p "$dir"
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=none "share$n" "$dir" ||
    echo "crash-vm: could not mount $dir" >$console
  n=$((n + 1))
done </crash-vm/shares
echo "crash-vm: command started" >$console
status=0
if [ "$mode" = prime ]; then
  # A 32-bit prefix: in a 64-bit one (wine's WoW64), this wine32 could not
  # load a 32-bit program's kernel32.dll (status c0000135).
  WINEARCH=win32 wineboot -i >&3 2>&1 </dev/null || status=$?
  wineserver -w
  # Every later boot uses snapshot=on; this one leaves a clean file system.
  sync
  mount -o remount,ro / || status=1
else
  cd "$(cat /crash-vm/cwd)" || status=125
  # Through a pipe: wine writing to a terminal adds its escape codes.
  if [ $status = 0 ]; then
    { sh /crash-vm/command.sh </dev/null 2>&1; echo $? >/tmp/crash-vm-status; } | cat >&3
    status=$(cat /tmp/crash-vm-status)
  fi
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
fi
sync
printf '\ncrash-vm-status: %d\n' "$status" >&3
echo "crash-vm: command ended with status $status" >$console
GUEST
}

# Boots the image in folder $1 in mode $2 (prime or run; run executes the
# script in $3 from the current folder). Prints the command's output and
# returns its exit status.
boot_vm() {
  local image=$1 mode=$2 command=${3:-}
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/crash-win32-vm.XXXXXX")
  echo "$mode" >"$run_dir/mode"
  write_guest_init "$run_dir/init.sh"
  local shares=() share
  if [[ $mode == run ]]; then
    cp "$command" "$run_dir/command.sh"
    pwd >"$run_dir/cwd"
    shares=("$checkout")
    case $PWD/ in "$checkout"/*) ;; *) shares+=("$PWD") ;; esac
    if [[ -n ${CRASH_WIN32_VM_SHARE:-} ]]; then
      local extra
      IFS=: read -r -a extra <<<"$CRASH_WIN32_VM_SHARE"
      shares+=("${extra[@]}")
    fi
  fi
  : >"$run_dir/shares"
  local qemu_shares=() n=0
  for share in "${shares[@]}"; do
    [[ $share != *,* ]] || die "a shared folder's path has a comma, which qemu cannot take: $share"
    echo "$share" >>"$run_dir/shares"
    qemu_shares+=(-virtfs "local,path=$share,mount_tag=share$n,security_model=passthrough")
    n=$((n + 1))
  done
  local drive="file=$image/disk.img,if=virtio,format=raw"
  if [[ $mode == prime ]]; then drive+=",cache=writeback"; else drive+=",snapshot=on,cache=unsafe"; fi
  : >"$run_dir/out"
  # -cpu max alone: the guest kernel oopses in every wine process (SMAP);
  # -smap avoids it.
  qemu-system-x86_64 -accel tcg,thread=multi -cpu max,-smap -smp "$(nproc)" -m 2048 \
    -nodefaults -display none -no-reboot -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd" \
    -append "root=/dev/vda rw console=ttyS0 quiet panic=-1 init=/sbin/crash-vm-boot" \
    -drive "$drive" \
    -virtfs "local,path=$run_dir,mount_tag=crashvm,security_model=passthrough" \
    "${qemu_shares[@]}" \
    -serial "file:$run_dir/console.log" \
    -chardev "file,id=out,path=$run_dir/out" -serial chardev:out \
    </dev/null >"$run_dir/qemu.log" 2>&1 &
  qemu_pid=$!
  local start=$SECONDS started=
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [[ -z $started ]] && grep -q 'crash-vm: command started' "$run_dir/console.log" 2>/dev/null; then
      started=$SECONDS
      log "booted in $((SECONDS - start)) s; running the command"
    fi
    if [[ -z $started ]] && ((SECONDS - start > boot_timeout)); then
      vm_stopped "the VM did not start the command within $boot_timeout s (CRASH_WIN32_VM_BOOT_TIMEOUT)"
      return 124
    fi
    if [[ -n $started ]] && ((SECONDS - started > command_timeout)); then
      vm_stopped "the command did not end within $command_timeout s (CRASH_WIN32_VM_TIMEOUT); its output so far:" out
      return 124
    fi
    sleep 1
  done
  wait "$qemu_pid" || true
  qemu_pid=
  local trailer status
  trailer=$(tail -n 1 "$run_dir/out")
  if [[ $trailer != crash-vm-status:\ * ]]; then
    cat "$run_dir/out"
    vm_stopped "the VM stopped without reporting the command's status"
    return 125
  fi
  status=${trailer#crash-vm-status: }
  # The output without the trailer ("\ncrash-vm-status: N\n").
  local size
  size=$(stat -c %s "$run_dir/out")
  head -c $((size - ${#trailer} - 2)) "$run_dir/out"
  return "$status"
}

# Ends the VM (if still running) and explains why, with the console's end.
vm_stopped() {
  if [[ -n $qemu_pid ]]; then kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; qemu_pid=; fi
  [[ ${2:-} != out ]] || tail -c 4000 "$run_dir/out" >&2
  log "$1"
  log "the VM's console ended with:"
  tail -n 20 "$run_dir/console.log" >&2 || true
  tail -n 5 "$run_dir/qemu.log" >&2 || true
}

run_command() {
  (($#)) || die "usage: $0 run -- COMMAND..."
  ensure_image
  local script
  script=$(mktemp)
  printf '%q ' "$@" >"$script"
  echo >>"$script"
  local status=0
  boot_vm "$image_dir" run "$script" || status=$?
  rm -f "$script"
  return "$status"
}

# ---- test: the i686 build's Windows tests in one boot, then the crash's dump
# read and walked on the host and compared with LLDB.

test_step() { echo "== $*"; }

# The i686 build, made (or brought up to date) where it is missing.
ensure_i686_build() {
  local build=$1
  if [[ ! -f $build/CMakeCache.txt ]]; then
    "$here/build-windows-deps.sh" i686 || { echo "== building the Windows libraries failed"; return 1; }
    cmake -S "$checkout" -B "$build" --toolchain "$checkout/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCRASH_WERROR=ON || { echo "== configuring $build failed"; return 1; }
  fi
  cmake --build "$build" -j"$(nproc)" || { echo "== building $build failed"; return 1; }
}

# dumpinfo for this machine: the plain build's, else one built for the purpose.
host_dumpinfo() {
  local build=$checkout/build
  if [[ -n ${CRASH_DUMPINFO:-} ]]; then echo "$CRASH_DUMPINFO"; return; fi
  if [[ ! -f $build/CMakeCache.txt ]]; then
    build=$checkout/build-win32-vm-host
    [[ -f $build/CMakeCache.txt ]] ||
      cmake -S "$checkout" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRASH_WERROR=ON >&2 || return 1
  fi
  cmake --build "$build" -j"$(nproc)" --target dumpinfo >&2 || return 1
  echo "$build/tools/dumpinfo/dumpinfo"
}

# The programs' verdicts: a status other than 0 fails, with the failed tests
# named from the program's output.
judge_programs() {
  local results=$1 failed=0 name status
  while read -r name status; do
    if [[ $status == 0 ]]; then
      echo "passed: $name$(grep -E '^\[  PASSED  \]' "$results/$name.log" 2>/dev/null | sed 's/^\[  PASSED  \]/ /')"
    else
      failed=1
      echo "FAILED: $name (status $status)"
      [[ -f $results/$name.log ]] && grep -E '^\[  FAILED  \] [^ ]+\.[^ ]+' "$results/$name.log" | sort -u | sed 's/^/  /'
    fi
  done <"$results/statuses"
  return $failed
}

# The crash's dump on the host: dumpinfo --json and --stack, and LLDB's bt on
# the same dump and files; the crashing thread's functions must be equal.
judge_crash() {
  local crash=$1 dumpinfo=$2 dump
  dump=$(find "$crash" -maxdepth 1 -name '*.dmp' ! -name '*-full.dmp' | head -n1)
  [[ -n $dump ]] || { echo "FAILED: the crash left no dump (kept: $crash)"; return 1; }
  echo "dump: $dump"
  # The system libraries and the program in a symbol-store folder for dumpinfo
  # (NAME/<STAMP><size>/NAME) and side by side for LLDB.
  local store=$crash/symbols flat=$crash/files
  rm -rf "$store" "$flat"
  mkdir -p "$store" "$flat"
  cp "$crash"/system/*.dll "$crash/crash_demo.exe" "$flat"/
  python3 - "$flat" "$store" <<'PY' || return 1
import os, shutil, struct, sys
flat, store = sys.argv[1:3]
for name in sorted(os.listdir(flat)):
    data = open(os.path.join(flat, name), 'rb').read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    stamp = struct.unpack_from('<I', data, pe + 8)[0]
    size = struct.unpack_from('<I', data, pe + 24 + 56)[0]
    folder = os.path.join(store, name, '%08X%x' % (stamp, size))
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(flat, name), folder)
PY
  local status=0
  "$dumpinfo" --json --stack --symbols "$store" "$dump" >"$crash/dumpinfo.json" 2>"$crash/dumpinfo.err" || {
    echo "FAILED: dumpinfo --json --stack: $(cat "$crash/dumpinfo.err")"; status=1; }
  "$dumpinfo" --stack --symbols "$store" "$dump" >"$crash/dumpinfo.txt" 2>&1 || {
    echo "FAILED: dumpinfo --stack: $(cat "$crash/dumpinfo.txt")"; status=1; }
  timeout 180 lldb --batch --no-lldbinit -O "settings set target.exec-search-paths $flat" \
    -c "$dump" "$flat/crash_demo.exe" -o bt >"$crash/lldb.txt" 2>&1 || {
    echo "FAILED: lldb failed or hung"; status=1; }
  echo "-- dumpinfo --stack (the crashing thread)"
  sed -n '/^Thread [0-9]* (crashed)/,/^Thread/p' "$crash/dumpinfo.txt" | sed '$!b;/^Thread [0-9]*:$/d'
  echo "-- lldb bt"
  sed -n '/frame #/p' "$crash/lldb.txt"
  python3 - "$crash/dumpinfo.json" "$crash/lldb.txt" <<'PY' || status=1
import json, re, sys

def plain(name):
    # "ns::f(int) + 12" and "f(value=3) at x.c:4" name the function f.
    name = name.replace('(anonymous namespace)', '{anonymous}')
    name = re.split(r' \+ | at |\(', name, maxsplit=1)[0]
    return name.strip()

try:
    info = json.load(open(sys.argv[1]))
except ValueError as error:
    sys.exit('FAILED: dumpinfo --json gave no JSON: %s' % error)
crashed = (info.get('exception') or {}).get('threadId')
threads = [t for t in info.get('threads', []) if t.get('id') == crashed]
if not threads:
    sys.exit('FAILED: dumpinfo names no crashed thread (exception thread %r)' % crashed)
ours = [f for f in threads[0].get('frames', []) if not f.get('inlined')]
lldb = []
for line in open(sys.argv[2], errors='replace'):
    m = re.match(r'\s*\*?\s*frame #\d+: (0x[0-9a-f]+) ([^`]*)`(.+)$', line)
    if m:
        lldb.append((int(m.group(1), 16), m.group(2).strip(), plain(m.group(3))))
print('dumpinfo: ' + ' < '.join('%s!%s' % (f.get('module'), plain(f.get('function') or '?')) for f in ours))
print('lldb:     ' + ' < '.join('%s!%s' % (module, name) for _, module, name in lldb))
if not lldb:
    sys.exit('FAILED: LLDB named no function of the crashing thread')
# Frame by frame: the same pc in the same module. The program's own frames
# carry the same names (both read its DWARF); a system library's frame is
# named by us too, though LLDB may name it by the nearest export where we
# take the nearest symbol. Past LLDB's last frame only scanned frames may
# follow, marked as such.
faults = []
for i, (pc, module, name) in enumerate(lldb):
    if i >= len(ours):
        faults.append('frame %d (%s!%s) is missing' % (i, module, name))
        continue
    f = ours[i]
    if int(f['pc'], 16) != pc or f.get('module') != module:
        faults.append('frame %d is %s in %s, LLDB: 0x%x in %s' % (i, f['pc'], f.get('module'), pc, module))
    elif module == 'crash_demo.exe' and plain(f.get('function') or '') != name:
        faults.append('frame %d is %s, LLDB: %s' % (i, f.get('function'), name))
    elif not f.get('function'):
        faults.append('frame %d has no function name, LLDB: %s' % (i, name))
for f in ours[len(lldb):]:
    if f.get('how') != 'scan':
        faults.append('frame %s past LLDB\'s last was found by %s' % (f['pc'], f.get('how')))
if faults:
    sys.exit('FAILED: the crashing thread differs from LLDB\'s:\n  ' + '\n  '.join(faults))
print('the crashing thread\'s frames equal LLDB\'s')
PY
  return $status
}

run_tests() {
  local build=${CRASH_WIN32_BUILD:-$checkout/build-windows-i686}
  build=$(mkdir -p "$build" && cd "$build" && pwd)
  local results=$build/vm-test status=0
  test_step "building $build"
  ensure_i686_build "$build" || return 1
  local dumpinfo
  test_step "building dumpinfo for this machine"
  dumpinfo=$(host_dumpinfo) || { echo "== building dumpinfo failed"; return 1; }
  ensure_image
  rm -rf "$results"
  mkdir -p "$results"
  local script
  script=$(mktemp)
  printf 'sh %q %q %q\n' "$here/win32-vm-tests.sh" "$build" "$results" >"$script"
  test_step "running the i686 tests in the VM"
  local start=$SECONDS vm_status=0
  boot_vm "$image_dir" run "$script" || vm_status=$?
  rm -f "$script"
  echo "== the VM run took $((SECONDS - start)) s (status $vm_status)"
  if [[ ! -s $results/statuses ]]; then echo "== the VM run failed: no results"; return 1; fi
  test_step "the programs' verdicts"
  judge_programs "$results" || { echo "== i686 test programs failed (outputs in $results)"; status=1; }
  test_step "the crash's dump on the host"
  judge_crash "$results/crash" "$dumpinfo" || {
    echo "== the end-to-end crash failed (dump, program and outputs kept in $results/crash)"; status=1; }
  ((vm_status == 0)) || { echo "== the VM run failed (status $vm_status)"; status=1; }
  ((status == 0)) && echo "== the i686 tests passed in the VM"
  return $status
}

case ${1:-} in
  image) ensure_image ;;
  run)
    shift
    [[ ${1:-} == -- ]] && shift
    run_command "$@"
    ;;
  test) run_tests ;;
  *) die "usage: $0 image | run -- COMMAND... | test" ;;
esac
