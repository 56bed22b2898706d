// Limits of the server's own process, as the system sets them. One
// implementation per system (platform/linux, platform/win32).
#pragma once

namespace crash::process_limits {

// One server serves every application of its user, and each client holds a
// few descriptors: a low soft limit on open descriptors (1024 is usual on
// Linux) would end registration early, so it is raised to the hard limit.
// Nothing to do where the system has no such limit.
void RaiseDescriptorLimit();

// Libraries the process loads later, and those they load in turn, come from
// the system's own folder only, never from the program's folder or the
// current one (where anyone who can write there could place one of the same
// name). Nothing to do where the loader never looks there.
void LoadLibrariesFromSystemFolderOnly();

}  // namespace crash::process_limits
