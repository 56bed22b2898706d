// The memory and disk figures that end every crash-context text.
#include <cstdint>
#include <string>
#include <vector>

#include "common/format_text.h"
#include "context/crash_context.h"
#include "platform/system_traits.h"
#include "platform/utf.h"

namespace crash {
namespace {

// Figures are printed with "%d": the low 32 bits of the shifted count, read as
// a signed number.
int LowSigned(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

uint64_t InMegabytes(uint64_t bytes) { return bytes >> 20; }
uint64_t InGigabytes(uint64_t bytes) { return bytes >> 30; }

// The NUL-separated drive list, without its final NUL; empty when it cannot be
// had. The list may grow between asking for its length and fetching it (a
// drive mounted meanwhile), so a fetch that no longer fits asks again.
std::u16string FetchDriveList(Os& os) {
  DWORD needed = os.GetLogicalDriveStringsW(0, nullptr);
  for (int attempt = 0; needed != 0 && attempt < 3; ++attempt) {
    std::vector<WCHAR> buffer(needed, 0);
    const DWORD got = os.GetLogicalDriveStringsW(needed, buffer.data());
    if (got == 0) return {};
    if (got < needed) return std::u16string(buffer.data(), got);
    needed = got;  // too small: `got` is the new length
  }
  return {};
}

void AppendDriveLine(Os& os, std::string& text, const std::u16string& root) {
  const std::u16string name = DriveNameFromRoot(root);
  const std::string printedName = Utf16ToUtf8(name);
  const char* type = DriveTypeName(os.GetDriveTypeW(root.c_str()));
  uint64_t freeToCaller = 0;
  uint64_t total = 0;
  uint64_t totalFree = 0;
  if (os.GetDiskFreeSpaceExW(name.c_str(), &freeToCaller, &total, &totalFree)) {
    text += FormatText("\n  Disk %s, type:%s, total space:%dGB, free space:%dGB", printedName.c_str(), type,
                       LowSigned(InGigabytes(total)), LowSigned(InGigabytes(freeToCaller)));
  } else {
    text += FormatText("\n  Get Disk %s, type:%s, info error, disk not ready", printedName.c_str(), type);
  }
}

}  // namespace

const char* DriveTypeName(UINT driveType) {
  switch (driveType) {
    case DRIVE_UNKNOWN: return "DRIVE_UNKNOWN_TYPE";
    case DRIVE_REMOVABLE: return "DRIVE_REMOVABLE";
    case DRIVE_FIXED: return "DRIVE_FIXED";
    case DRIVE_REMOTE: return "DRIVE_REMOTE";
    case DRIVE_CDROM: return "DRIVE_CDROM";
    case DRIVE_RAMDISK: return "DRIVE_RAMDISK";
    case DRIVE_NO_ROOT_DIR:
    default: return "DRIVE_UNDEFINE_TYPE";
  }
}

void CollectSystemMemoryInfo(Os& os, std::string& text, Handle process) {
  if (!process) process = os.GetCurrentProcess();
  text += "\nSystem Memory Info:";

  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (os.GetProcessMemoryInfo(process, &counters, sizeof counters)) {
    text += FormatText("\n  Current Process Memory: %dMB", LowSigned(InMegabytes(counters.PeakWorkingSetSize)));
  } else {
    text += FormatText("\n  Get Process Memory Info error by CollectSystemMemoryInfo, error code: %u",
                       os.GetLastError());
  }

  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!os.GlobalMemoryStatusEx(&status)) {
    text += FormatText("\n  Get Total Memory Info error by CollectSystemMemoryInfo, error code: %u",
                       os.GetLastError());
    return;
  }
  text += FormatText("\n  Remain memory: %dMB", LowSigned(InMegabytes(status.ullAvailPhys)));
  text += FormatText("\n  Total memory: %dMB", LowSigned(InMegabytes(status.ullTotalPhys)));
  text += FormatText("\n  Perecnt of memory in use: %d%%", LowSigned(status.dwMemoryLoad));
}

void GetCrashMemoryInfo(Os& os, std::string& text, Handle process) {
  try {
    CollectSystemMemoryInfo(os, text, process);
  } catch (...) {
    text += "GetCrashMemoryInfo error \n";
  }
}

void CollectSystemDiskInfo(Os& os, std::string& text) {
  const std::u16string list = FetchDriveList(os);
  text += "\nSystem Disk Info:";
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(u'\0', start);
    if (end == std::u16string::npos) end = list.size();
    if (end == start) break;  // an empty entry ends the list
    AppendDriveLine(os, text, list.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace crash
