// Run-time loaded modules: not built yet.
#include "platform/linux/linux_os.h"
#include "platform/linux/handles.h"

namespace crash {

Handle LinuxOs::LoadLibraryW(const WCHAR*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

void* LinuxOs::GetProcAddress(Handle, const char*) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

BOOL LinuxOs::FreeLibrary(Handle) {
  linux_impl::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

}  // namespace crash
