// process
#include "platform/linux/linux_os.h"
#include "platform/linux/handles.h"

namespace crash {

Handle LinuxOs::OpenProcess(DWORD, BOOL, DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

Handle LinuxOs::GetCurrentProcess() {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

DWORD LinuxOs::GetCurrentProcessId() {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::ReadProcessMemory(Handle, const void*, void*, SIZE_T, SIZE_T*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::DuplicateHandle(Handle, Handle, Handle, Handle*, DWORD, BOOL, DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // namespace crash
