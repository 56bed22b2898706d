// Limits of the server's own process, as the system sets them. One
// implementation per system (platform/linux, platform/win32).
#pragma once

namespace crash::process_limits {

// One server serves every application of its user, and each client holds a
// few descriptors: a low soft limit on open descriptors (1024 is usual on
// Linux) would end registration early, so it is raised to the hard limit.
// Nothing to do where the system has no such limit.
void RaiseDescriptorLimit();

}  // namespace crash::process_limits
