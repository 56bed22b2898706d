#include "report/curl_library.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace crash {
namespace {

#ifndef _WIN32
// Resolves `name` into `slot`; false (and dlerror's text in `*error`) when the
// library lacks it.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* slot, std::string* error) {
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (!address) {
    const char* text = ::dlerror();
    *error = text ? text : std::string(name) + " not found";
    return false;
  }
  *slot = reinterpret_cast<Fn>(address);
  return true;
}
#endif

}  // namespace

CurlLibrary& CurlLibrary::Process() {
  static auto* library = new CurlLibrary;  // never destroyed: libcurl stays loaded
  return *library;
}

const CurlFunctions* CurlLibrary::Functions(std::string* error) {
  std::call_once(once_, [this] { Load(); });
  if (!ready_) {
    if (error) *error = error_;
    return nullptr;
  }
  return &functions_;
}

void CurlLibrary::Load() {
#ifdef _WIN32
  functions_ = {&curl_global_init, &curl_easy_init,    &curl_easy_setopt,  &curl_easy_perform,
                &curl_easy_getinfo, &curl_easy_cleanup, &curl_slist_append, &curl_slist_free_all};
#else
  // Never closed: libcurl keeps process-wide state once initialised.
  void* library = ::dlopen(fileName_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* text = ::dlerror();
    error_ = "cannot load " + fileName_ + ": " + (text ? text : "unknown error");
    return;
  }
  std::string missing;
  CurlFunctions& f = functions_;
  if (!Resolve(library, "curl_global_init", &f.globalInit, &missing) ||
      !Resolve(library, "curl_easy_init", &f.easyInit, &missing) ||
      !Resolve(library, "curl_easy_setopt", &f.easySetopt, &missing) ||
      !Resolve(library, "curl_easy_perform", &f.easyPerform, &missing) ||
      !Resolve(library, "curl_easy_getinfo", &f.easyGetinfo, &missing) ||
      !Resolve(library, "curl_easy_cleanup", &f.easyCleanup, &missing) ||
      !Resolve(library, "curl_slist_append", &f.slistAppend, &missing) ||
      !Resolve(library, "curl_slist_free_all", &f.slistFreeAll, &missing)) {
    error_ = "cannot load " + fileName_ + ": " + missing;
    return;
  }
#endif
  const CURLcode result = functions_.globalInit(CURL_GLOBAL_WIN32);
  if (result != CURLE_OK) {
    error_ = "curl_global_init failed with " + std::to_string(static_cast<int>(result));
    return;
  }
  ready_ = true;
}

}  // namespace crash
