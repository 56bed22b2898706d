// files
#include "platform/linux/linux_os.h"
#include "platform/linux/handles.h"

namespace crash {

Handle LinuxOs::CreateFileW(const WCHAR*, DWORD, DWORD, void*, DWORD, DWORD, Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

BOOL LinuxOs::GetFileSizeEx(Handle, int64_t*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // namespace crash
