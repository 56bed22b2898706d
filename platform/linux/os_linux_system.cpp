// Memory and disk figures: not built yet.
#include "platform/linux/linux_os.h"
#include "platform/linux/handles.h"

namespace crash {

BOOL LinuxOs::GetProcessMemoryInfo(Handle, PROCESS_MEMORY_COUNTERS*, DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::GlobalMemoryStatusEx(MEMORYSTATUSEX*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

DWORD LinuxOs::GetLogicalDriveStringsW(DWORD, WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

UINT LinuxOs::GetDriveTypeW(const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::GetDiskFreeSpaceExW(const WCHAR*, uint64_t*, uint64_t*, uint64_t*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // namespace crash
