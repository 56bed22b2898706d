// sync
#include "platform/linux/linux_os.h"
#include "platform/linux/handles.h"

namespace crash {

DWORD LinuxOs::GetLastError() {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

void LinuxOs::SetLastError(DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
}

Handle LinuxOs::CreateMutexW(void*, BOOL, const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

BOOL LinuxOs::ReleaseMutex(Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

Handle LinuxOs::CreateEventW(void*, BOOL, BOOL, const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

Handle LinuxOs::OpenEventW(DWORD, BOOL, const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

BOOL LinuxOs::SetEvent(Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::ResetEvent(Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::CloseHandle(Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

DWORD LinuxOs::WaitForSingleObject(Handle, DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::RegisterWaitForSingleObject(Handle*, Handle, WAITORTIMERCALLBACK, void*, DWORD, DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::UnregisterWait(Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL LinuxOs::UnregisterWaitEx(Handle, Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

void LinuxOs::Sleep(DWORD) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace crash
