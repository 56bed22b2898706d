// Libraries loaded by name at run time, for what the server needs only
// sometimes (libcurl at the first upload on Linux): a server that only waits
// never maps them.
#pragma once

#include <string>

namespace crash {

// Loads the library `fileName` as the system's loader finds it (on Windows a
// bare name from the system folder only); never unloaded. Null with the loader's reason in `*error` when it cannot.
void* LoadSharedLibrary(const std::string& fileName, std::string* error);

// The address of `name` in `library`; null with the reason in `*error`.
void* FindLibrarySymbol(void* library, const char* name, std::string* error);

}  // namespace crash
