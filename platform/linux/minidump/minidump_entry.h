// The MiniDumpWriteDump that the built-in "dbghelp.dll" offers on Linux.
#pragma once

#include "platform/os.h"

namespace crash::linux_impl {

// Writes one minidump of the process into the file. Non-zero on success; on
// failure 0 with the Windows error number as the thread's last error.
BOOL LinuxMiniDumpWriteDump(Handle process, DWORD processId, Handle file, DWORD dumpType,
                            const MINIDUMP_EXCEPTION_INFORMATION* exceptionParam,
                            const MINIDUMP_USER_STREAM_INFORMATION* userStreamParam, const void* callbackParam);

}  // namespace crash::linux_impl
