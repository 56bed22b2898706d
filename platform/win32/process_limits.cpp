#include "platform/process_limits.h"

#include "platform/win32/windows_sdk.h"

namespace crash::process_limits {

// A Windows process's handles have no per-process soft limit to raise.
void RaiseDescriptorLimit() {}

void LoadLibrariesFromSystemFolderOnly() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace crash::process_limits
