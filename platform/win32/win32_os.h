// The Windows implementation of Os: each operation is the Win32 call of the
// same name, passed straight through (os_win32.cpp). windows.h is included by
// the .cpp files of this folder only: its macros (TRUE, INFINITE, ERROR_*) and
// global types (OVERLAPPED, UUID, ...) collide with the names of platform/os.h.
#pragma once

#include "platform/os.h"

namespace crash {

class Win32Os final : public Os {
 public:
// Every operation of Os (platform/os.h), declared once for every system.
#include "platform/os_operations.inc"
};

}  // namespace crash
