// Linux's transport for reports: libcurl, and the few functions of it the
// upload calls, reached through one table. The shared library is loaded at the
// first upload, so a server that only waits never maps it, nor the TLS,
// Kerberos and LDAP libraries it brings (about 6 MiB resident).
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <utility>

#include "report/http_transport.h"

namespace crash {

struct CurlFunctions {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* curl);
  CURLcode (*easyGetinfo)(CURL* curl, CURLINFO info, ...);
  void (*easyCleanup)(CURL* curl);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
};

// Fills the table from the shared library `fileName` (curl_loaded.cpp). False
// with the reason in `*error` when a function cannot be had.
bool FindCurlFunctions(const std::string& fileName, CurlFunctions* functions, std::string* error);

class CurlLibrary final : public HttpTransport {
 public:
  // Debian's libcurl4, the library the headers describe.
  static constexpr char kLibraryName[] = "libcurl.so.4";

  // The library every uploader of the process shares.
  static CurlLibrary& Process();

  // `fileName` is what the dynamic loader is asked for.
  explicit CurlLibrary(std::string fileName = kLibraryName) : fileName_(std::move(fileName)) {}
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  // The functions, ready for use: the first call (from whichever thread, once)
  // loads the library and makes its process-wide initialisation (never undone).
  // Null when that failed; `*error` then says why, and every later call gives
  // the same answer.
  const CurlFunctions* Functions(std::string* error);

  // One transfer; libcurl's CURLcode as the transfer code.
  HttpPostOutcome Post(const HttpPost& post) override;

 private:
  void Load();

  std::string fileName_;
  std::once_flag once_;
  CurlFunctions functions_{};
  bool ready_ = false;
  std::string error_;
};

}  // namespace crash
