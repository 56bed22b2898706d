// How the memory and disk operations see a Linux machine: which mounted file
// systems count as drives, and what type of drive each file system is.
#pragma once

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

}  // namespace crash::linux_impl
