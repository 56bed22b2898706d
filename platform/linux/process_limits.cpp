#include "platform/process_limits.h"

#include <sys/resource.h>

namespace crash::process_limits {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The dynamic loader looks in the system's folders and those the program was
// built with, never in the program's own folder.
void LoadLibrariesFromSystemFolderOnly() {}

}  // namespace crash::process_limits
