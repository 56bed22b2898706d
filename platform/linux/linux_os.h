// The Linux implementation of Os. Its operations are defined by area in the
// os_linux_*.cpp files beside this header.
#pragma once

#include "platform/os.h"

namespace crash {

class LinuxOs final : public Os {
 public:
// Every operation of Os (platform/os.h), declared once for every system.
#include "platform/os_operations.inc"
};

}  // namespace crash
