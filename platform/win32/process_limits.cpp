#include "platform/process_limits.h"

namespace crash::process_limits {

// A Windows process's handles have no per-process soft limit to raise.
void RaiseDescriptorLimit() {}

}  // namespace crash::process_limits
