#include "report/curl_library.h"

namespace crash {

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
  if (!FindCurlFunctions(fileName_, &functions_, &error_)) return;
  const CURLcode result = functions_.globalInit(CURL_GLOBAL_WIN32);
  if (result != CURLE_OK) {
    error_ = "curl_global_init failed with " + std::to_string(static_cast<int>(result));
    return;
  }
  ready_ = true;
}

}  // namespace crash
