// How the memory and disk operations see a Linux machine: which mounted file
// systems count as drives, and what type of drive each file system is.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace crash::linux_impl {

// One line of /proc/self/mountinfo that matters here.
struct MountEntry {
  std::string mountPoint;  // unescaped
  std::string fsType;
  unsigned major = 0;
  unsigned minor = 0;
};

// Parses one mountinfo line; false when it is malformed.
bool ParseMountInfoLine(std::string_view line, MountEntry& entry);

// False for kernel interfaces and other pseudo file systems that hold no
// user data (proc, sysfs, cgroup, ...), and for anything mounted under /proc
// or /sys.
bool IsDriveFileSystem(const MountEntry& entry);

// The GetDriveTypeW answer for a mounted file system of type `fsType`;
// `removableDevice` tells whether its block device says it is removable.
UINT DriveTypeForFileSystem(std::string_view fsType, bool removableDevice);

// How long one look at a file system (its root's stat, its statvfs) may take
// before the drive counts as not ready.
constexpr std::chrono::milliseconds kFileSystemDeadline{500};

// The answer of a look at a file system: the look's errno (0 for success), or
// none when the file system did not answer in time.
struct FileSystemAnswer {
  bool answered = false;
  int error = 0;
};

// Runs `look` (a call that returns 0 or -1 with errno) on a helper thread and
// waits for it at most `deadline`. A dead hard network mount or a FUSE daemon
// that never replies blocks such a call for ever: its thread is left blocked,
// and while it is, every later look at the same path answers "not in time" at
// once, so that one hung mount holds one thread, not one per report.
FileSystemAnswer LookInTime(const std::string& path, std::function<int()> look,
                            std::chrono::milliseconds deadline = kFileSystemDeadline);

}  // namespace crash::linux_impl
