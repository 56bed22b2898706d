// Memory and disk figures.
//
// Memory comes from /proc: a process's peak working set is its VmHWM (the
// high-water mark of its resident set), the machine's available and total
// memory are MemAvailable and MemTotal of /proc/meminfo.
//
// A "drive" is a mounted file system that can hold user data, named by its
// mount point; kernel interfaces (proc, sysfs, cgroup, ...) are left out. The
// drive list keeps mount order and names each mount point once.
//
// Drive types, by file system:
//   local block-device file systems (ext2/3/4, xfs, btrfs, vfat, exfat, ntfs,
//   f2fs, overlay, ...)            DRIVE_FIXED, or DRIVE_REMOVABLE when the block
//                                  device says so (/sys/dev/block/M:m/removable,
//                                  or its disk's for a partition)
//   nfs, cifs, smb3, sshfs, 9p, ...  DRIVE_REMOTE
//   tmpfs, ramfs                     DRIVE_RAMDISK
//   iso9660, udf                     DRIVE_CDROM
//   a path that is no mount point    DRIVE_NO_ROOT_DIR
//   anything else                    DRIVE_UNKNOWN
//
// Looks at a file system (its root's stat, its statvfs) can block for ever on a
// dead hard network mount or a FUSE daemon that never replies; each runs on a
// helper thread with a deadline, and a drive that does not answer in time is
// not ready.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/linux_os.h"
#include "platform/linux/process_objects.h"
#include "platform/linux/system_figures.h"
#include "platform/utf.h"

namespace crash {
namespace linux_impl {
namespace {

bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (value == s) return true;
  }
  return false;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::vector<MountEntry> ReadMounts(int* err) {
  std::vector<MountEntry> mounts;
  std::ifstream in("/proc/self/mountinfo");
  if (!in) {
    *err = errno ? errno : ENOENT;
    return mounts;
  }
  std::string line;
  while (std::getline(in, line)) {
    MountEntry entry;
    if (ParseMountInfoLine(line, entry)) mounts.push_back(std::move(entry));
  }
  *err = 0;
  return mounts;
}

// A drive root is a directory; files bind-mounted into a container (hosts,
// resolv.conf) are not drives. No automount is triggered for the look. A root
// that does not answer in time is kept: it is reported as not ready.
bool IsDirectoryOrSilent(const std::string& path) {
  auto st = std::make_shared<struct stat>();
  const FileSystemAnswer answer =
      LookInTime(path, [path, st] { return ::fstatat(AT_FDCWD, path.c_str(), st.get(), AT_NO_AUTOMOUNT); });
  return !answer.answered || (answer.error == 0 && S_ISDIR(st->st_mode));
}

// Paths whose last look has not come back yet. Never destroyed: a blocked
// look may come back while the process exits.
struct SilentPaths {
  std::mutex lock;
  std::unordered_set<std::string> paths;
};
SilentPaths& Silent() {
  static auto* silent = new SilentPaths;
  return *silent;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the block device major:minor is removable; a partition asks its disk.
bool IsRemovableDevice(unsigned major, unsigned minor) {
  if (major == 0) return false;  // no block device behind it
  const std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  for (const char* rel : {"/removable", "/../removable"}) {
    if (auto text = ReadSmallFile(base + rel)) return !text->empty() && (*text)[0] == '1';
  }
  return false;
}

// The path as the mount table spells it: no trailing slash except for "/".
std::string NormalizeMountPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string PathArgument(const WCHAR* path) {
  return path ? Utf16ToUtf8(std::u16string_view(path)) : std::string();
}

// A "Name:   1234 kB" figure of a /proc status-like file, in bytes.
std::optional<uint64_t> KilobyteField(const std::string& text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      const std::string number(line.substr(name.size() + 1));
      return static_cast<uint64_t>(std::strtoull(number.c_str(), nullptr, 10)) * 1024;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

FileSystemAnswer LookInTime(const std::string& path, std::function<int()> look, std::chrono::milliseconds deadline) {
  struct Pending {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    int error = 0;
  };
  SilentPaths& silent = Silent();
  {
    std::lock_guard<std::mutex> guard(silent.lock);
    if (silent.paths.count(path)) return {};
  }
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, path, look, &silent] {
      const int error = look() == 0 ? 0 : errno;
      std::lock_guard<std::mutex> silentGuard(silent.lock);
      std::lock_guard<std::mutex> guard(pending->lock);
      pending->finished = true;
      pending->error = error;
      if (pending->abandoned) silent.paths.erase(path);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: look directly.
    return {true, look() == 0 ? 0 : errno};
  }
  {
    std::unique_lock<std::mutex> guard(pending->lock);
    if (pending->done.wait_for(guard, deadline, [&] { return pending->finished; })) return {true, pending->error};
  }
  std::lock_guard<std::mutex> silentGuard(silent.lock);
  std::lock_guard<std::mutex> guard(pending->lock);
  if (pending->finished) return {true, pending->error};
  pending->abandoned = true;
  silent.paths.insert(path);
  return {};
}

bool ParseMountInfoLine(std::string_view line, MountEntry& entry) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  const auto fields = SplitBlanks(line);
  if (fields.size() < 7) return false;
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 1 >= fields.size()) return false;
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &major, &minor) != 2) return false;
  entry.mountPoint = UnescapeMountField(fields[4]);
  entry.fsType = std::string(fields[separator + 1]);
  entry.major = major;
  entry.minor = minor;
  return !entry.mountPoint.empty();
}

bool IsDriveFileSystem(const MountEntry& entry) {
  static const std::unordered_set<std::string_view> kPseudo = {
      "proc",     "sysfs",     "cgroup",     "cgroup2",    "devpts",      "mqueue",     "debugfs",
      "securityfs", "pstore",  "bpf",        "tracefs",    "configfs",    "fusectl",    "hugetlbfs",
      "autofs",   "binfmt_misc", "devtmpfs", "nsfs",       "efivarfs",    "rpc_pipefs", "selinuxfs",
      "nfsd",     "cpuset",    "fuse.gvfsd-fuse", "fuse.portal"};
  if (kPseudo.count(entry.fsType)) return false;
  for (std::string_view prefix : {"/proc", "/sys"}) {
    const std::string_view mp = entry.mountPoint;
    if (mp.substr(0, prefix.size()) == prefix && (mp.size() == prefix.size() || mp[prefix.size()] == '/')) {
      return false;
    }
  }
  return true;
}

UINT DriveTypeForFileSystem(std::string_view fsType, bool removableDevice) {
  if (OneOf(fsType, {"tmpfs", "ramfs"})) return DRIVE_RAMDISK;
  if (OneOf(fsType, {"iso9660", "udf"})) return DRIVE_CDROM;
  if (OneOf(fsType, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "sshfs", "fuse.sshfs", "9p", "afs", "ceph",
                     "glusterfs", "fuse.glusterfs", "lustre", "davfs", "fuse.davfs2", "fuse.rclone"})) {
    return DRIVE_REMOTE;
  }
  if (OneOf(fsType, {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",
                     "f2fs", "jfs", "reiserfs", "hfs", "hfsplus", "zfs", "squashfs", "erofs", "overlay", "bcachefs",
                     "nilfs2", "minix", "ufs", "virtiofs"})) {
    return removableDevice ? DRIVE_REMOVABLE : DRIVE_FIXED;
  }
  return DRIVE_UNKNOWN;
}

}  // namespace linux_impl

using linux_impl::MountEntry;

BOOL LinuxOs::GetProcessMemoryInfo(Handle process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
  if (!counters || size < sizeof(PROCESS_MEMORY_COUNTERS)) {
    linux_impl::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // INVALID_HANDLE_VALUE, the pseudo handle Windows programs use for
  // themselves, is this process too.
  std::shared_ptr<linux_impl::ProcessObject> object;
  if (process != INVALID_HANDLE_VALUE) {
    object = linux_impl::FindHandleAs<linux_impl::ProcessObject>(process);
    if (!object) {
      linux_impl::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  const pid_t pid = object ? object->pid() : ::getpid();
  const auto status = linux_impl::ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  // A process that has ended may have left its pid to another one by the time
  // of the read: its figures are not to be had.
  if (!status || (object && object->HasEnded())) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto peak = linux_impl::KilobyteField(*status, "VmHWM");
  if (!peak) {
    // Kernel threads and zombies have no memory of their own to report.
    linux_impl::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *counters = PROCESS_MEMORY_COUNTERS{};
  counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
  counters->PeakWorkingSetSize = *peak;
  counters->WorkingSetSize = linux_impl::KilobyteField(*status, "VmRSS").value_or(0);
  counters->PagefileUsage = linux_impl::KilobyteField(*status, "VmSwap").value_or(0);
  counters->PeakPagefileUsage = counters->PagefileUsage;
  return TRUE;
}

BOOL LinuxOs::GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto meminfo = linux_impl::ReadSmallFile("/proc/meminfo");
  if (!meminfo) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  const auto total = linux_impl::KilobyteField(*meminfo, "MemTotal");
  auto available = linux_impl::KilobyteField(*meminfo, "MemAvailable");
  if (!available) {
    // Kernels before 3.14 have no MemAvailable; free plus caches comes close.
    available = linux_impl::KilobyteField(*meminfo, "MemFree").value_or(0) +
                linux_impl::KilobyteField(*meminfo, "Buffers").value_or(0) +
                linux_impl::KilobyteField(*meminfo, "Cached").value_or(0);
  }
  if (!total || *total == 0) {
    linux_impl::SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  const uint64_t avail = std::min(*available, *total);
  const uint64_t swapTotal = linux_impl::KilobyteField(*meminfo, "SwapTotal").value_or(0);
  const uint64_t swapFree = linux_impl::KilobyteField(*meminfo, "SwapFree").value_or(0);
  *status = MEMORYSTATUSEX{};
  status->dwLength = sizeof(MEMORYSTATUSEX);
  status->dwMemoryLoad = static_cast<DWORD>((*total - avail) * 100 / *total);
  status->ullTotalPhys = *total;
  status->ullAvailPhys = avail;
  status->ullTotalPageFile = *total + swapTotal;
  status->ullAvailPageFile = avail + swapFree;
  // The user part of the address space (47 bits on x86-64 and arm64).
  status->ullTotalVirtual = uint64_t{1} << 47;
  const auto self = linux_impl::ReadSmallFile("/proc/self/status");
  const uint64_t used = self ? linux_impl::KilobyteField(*self, "VmSize").value_or(0) : 0;
  status->ullAvailVirtual = used < status->ullTotalVirtual ? status->ullTotalVirtual - used : 0;
  return TRUE;
}

DWORD LinuxOs::GetLogicalDriveStringsW(DWORD bufferLength, WCHAR* buffer) {
  int err = 0;
  const auto mounts = linux_impl::ReadMounts(&err);
  if (err) {
    linux_impl::SetLastErrorFromErrno(err);
    return 0;
  }
  std::u16string list;
  std::unordered_set<std::string> seen;
  for (const MountEntry& entry : mounts) {
    if (!linux_impl::IsDriveFileSystem(entry) || seen.count(entry.mountPoint)) continue;
    if (!linux_impl::IsDirectoryOrSilent(entry.mountPoint)) continue;
    seen.insert(entry.mountPoint);
    list += Utf8ToUtf16(entry.mountPoint);
    list += u'\0';
  }
  if (list.empty()) {
    // No drive: an empty list, which the length query reports as 0.
    if (buffer && bufferLength > 0) buffer[0] = 0;
    linux_impl::SetLastError(ERROR_SUCCESS);
    return 0;
  }
  const size_t needed = list.size() + 1;  // the final NUL
  if (!buffer || bufferLength < needed) return static_cast<DWORD>(needed);
  std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
  buffer[list.size()] = 0;
  return static_cast<DWORD>(list.size());
}

UINT LinuxOs::GetDriveTypeW(const WCHAR* rootPathName) {
  // No path means the root of the file system the process runs in.
  const std::string path = linux_impl::NormalizeMountPath(rootPathName ? linux_impl::PathArgument(rootPathName)
                                                                       : std::string("/"));
  int err = 0;
  const auto mounts = linux_impl::ReadMounts(&err);
  // The last mount on a mount point is the one that is seen there.
  const MountEntry* found = nullptr;
  for (const MountEntry& entry : mounts) {
    if (entry.mountPoint == path) found = &entry;
  }
  if (!found) return DRIVE_NO_ROOT_DIR;
  return linux_impl::DriveTypeForFileSystem(found->fsType,
                                            linux_impl::IsRemovableDevice(found->major, found->minor));
}

BOOL LinuxOs::GetDiskFreeSpaceExW(const WCHAR* directoryName, uint64_t* freeBytesAvailableToCaller,
                                  uint64_t* totalNumberOfBytes, uint64_t* totalNumberOfFreeBytes) {
  const std::string path = directoryName ? linux_impl::PathArgument(directoryName) : std::string(".");
  auto result = std::make_shared<struct statvfs>();
  const linux_impl::FileSystemAnswer answer =
      linux_impl::LookInTime(path, [path, result] { return ::statvfs(path.c_str(), result.get()); });
  const struct statvfs& fs = *result;
  if (!answer.answered) {
    // A file system that does not answer (a dead network mount) is not ready.
    linux_impl::SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (answer.error != 0) {
    const int err = answer.error;
    if (err == ENOENT) {
      linux_impl::SetLastError(ERROR_PATH_NOT_FOUND);
    } else if (err == ENOMEDIUM) {
      linux_impl::SetLastError(ERROR_NOT_READY);
    } else {
      linux_impl::SetLastErrorFromErrno(err);
    }
    return FALSE;
  }
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  if (freeBytesAvailableToCaller) *freeBytesAvailableToCaller = uint64_t{fs.f_bavail} * unit;
  if (totalNumberOfBytes) *totalNumberOfBytes = uint64_t{fs.f_blocks} * unit;
  if (totalNumberOfFreeBytes) *totalNumberOfFreeBytes = uint64_t{fs.f_bfree} * unit;
  return TRUE;
}

}  // namespace crash
