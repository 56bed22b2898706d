#include "platform/shared_library.h"

#include "platform/os.h"
#include "platform/utf.h"
#include "platform/win32/windows_sdk.h"

namespace crash {
namespace {

std::string ErrorText(DWORD error) { return "error " + std::to_string(error); }

}  // namespace

void* LoadSharedLibrary(const std::string& fileName, std::string* error) {
  const std::u16string wide = Utf8ToUtf16(fileName);
  // The system folder only, for the library and for what it imports: never
  // the program's own folder (where an application's installer or anyone who
  // may write there puts DLLs of its own), the working folder or PATH. A full
  // path is loaded as named.
  HMODULE library = ::LoadLibraryExW(reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr,
                                     LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) *error = ErrorText(::GetLastError());
  return library;
}

void* FindLibrarySymbol(void* library, const char* name, std::string* error) {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(library), name);
  if (!address) *error = std::string(name) + " not found (" + ErrorText(::GetLastError()) + ")";
  return reinterpret_cast<void*>(address);
}

}  // namespace crash
