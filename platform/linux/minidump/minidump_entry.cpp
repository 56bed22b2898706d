#include "platform/linux/minidump/minidump_entry.h"

#include "platform/linux/handles.h"

namespace crash::linux_impl {

BOOL LinuxMiniDumpWriteDump(Handle, DWORD, Handle, DWORD, const MINIDUMP_EXCEPTION_INFORMATION*,
                            const MINIDUMP_USER_STREAM_INFORMATION*, const void*) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

}  // namespace crash::linux_impl
