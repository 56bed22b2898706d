// libcurl as a shared library loaded at the first upload.
#include "platform/shared_library.h"
#include "report/curl_library.h"

namespace crash {
namespace {

// Resolves `name` into `slot`; false (and the loader's reason in `*error`)
// when the library lacks it.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* slot, std::string* error) {
  void* address = FindLibrarySymbol(library, name, error);
  if (!address) return false;
  *slot = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

bool FindCurlFunctions(const std::string& fileName, CurlFunctions* functions, std::string* error) {
  std::string why;
  // Never unloaded: libcurl keeps process-wide state once initialised.
  void* library = LoadSharedLibrary(fileName, &why);
  if (!library) {
    *error = "cannot load " + fileName + ": " + why;
    return false;
  }
  CurlFunctions& f = *functions;
  if (!Resolve(library, "curl_global_init", &f.globalInit, &why) ||
      !Resolve(library, "curl_easy_init", &f.easyInit, &why) ||
      !Resolve(library, "curl_easy_setopt", &f.easySetopt, &why) ||
      !Resolve(library, "curl_easy_perform", &f.easyPerform, &why) ||
      !Resolve(library, "curl_easy_getinfo", &f.easyGetinfo, &why) ||
      !Resolve(library, "curl_easy_cleanup", &f.easyCleanup, &why) ||
      !Resolve(library, "curl_slist_append", &f.slistAppend, &why) ||
      !Resolve(library, "curl_slist_free_all", &f.slistFreeAll, &why)) {
    *error = "cannot load " + fileName + ": " + why;
    return false;
  }
  return true;
}

}  // namespace crash
