/*
 * Loads libraries and finds their symbols, pairing each null result with a message; RTLD_NOW makes
 * unresolved functions fail the load, not a later call.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace crash {

void* LoadSharedLibrary(const std::string& fileName, std::string* error) {
  void* library = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* text = ::dlerror();
    *error = text ? text : "unknown error";
  }
  return library;
}

void* FindLibrarySymbol(void* library, const char* name, std::string* error) {
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (!address) {
    // Null text here means the symbol exists but its address is null.
    const char* text = ::dlerror();
    *error = text ? text : std::string(name) + " not found";
  }
  return address;
}

}  // namespace crash
