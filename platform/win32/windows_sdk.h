// The Windows SDK headers, for the .cpp files of platform/win32 only; include
// platform/os.h (or a header that includes it) before this one.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// GetProcessMemoryInfo under its own name, from psapi.dll.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 1
#endif

#include <windows.h>
// After windows.h.
#include <dbghelp.h>
#include <psapi.h>
#include <shlobj.h>
#include <shlwapi.h>
