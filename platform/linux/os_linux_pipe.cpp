// pipe
#include "platform/linux/linux_os.h"
#include "platform/linux/handles.h"

namespace crash {

Handle LinuxOs::CreateNamedPipeW(const WCHAR*, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, void*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

BOOL LinuxOs::ConnectNamedPipe(Handle, OVERLAPPED*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::DisconnectNamedPipe(Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::GetNamedPipeClientProcessId(Handle, ULONG*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::IsNamedPipeClientSameUser(Handle, BOOL*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::ReadFile(Handle, void*, DWORD, DWORD*, OVERLAPPED*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::WriteFile(Handle, const void*, DWORD, DWORD*, OVERLAPPED*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::GetOverlappedResult(Handle, OVERLAPPED*, DWORD*, BOOL) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // namespace crash
