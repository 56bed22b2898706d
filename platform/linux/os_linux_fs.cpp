// Paths, file moves, code pages and local time: not built yet.
#include "platform/linux/linux_os.h"
#include "platform/linux/handles.h"

namespace crash {

BOOL LinuxOs::DeleteFileW(const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::MoveFileExW(const WCHAR*, const WCHAR*, DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

int LinuxOs::SHCreateDirectoryExW(void*, const WCHAR*, void*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

const WCHAR* LinuxOs::PathFindFileNameW(const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

DWORD LinuxOs::GetModuleFileNameW(Handle, WCHAR*, DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

std::FILE* LinuxOs::_wfopen(const WCHAR*, const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

int LinuxOs::WideCharToMultiByte(UINT, DWORD, const WCHAR*, int, char*, int, const char*, BOOL*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

int LinuxOs::MultiByteToWideChar(UINT, DWORD, const char*, int, WCHAR*, int) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::GetLocalTimeNow(std::tm*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // namespace crash
