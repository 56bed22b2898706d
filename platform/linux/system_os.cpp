#include "platform/linux/linux_os.h"

namespace crash {

Os& SystemOs() {
  // Never destroyed: pool threads may still call it while the process exits.
  static auto* os = new LinuxOs;
  return *os;
}

}  // namespace crash
