#include "report/curl_library.h"

#include <memory>

#include "platform/system_traits.h"

namespace crash {
namespace {

// A report goes over HTTP or HTTPS only: another scheme's "200" (RTSP, say)
// or a file:// URL would count as a delivery of a body that never travelled.
constexpr char kAllowedProtocols[] = "http,https";

// Only the status code of the answer matters; its body is dropped.
size_t DropResponseBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl's progress callback: a non-zero answer ends the transfer.
int EndWhenAbandoned(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

struct EasyCleanup {
  const CurlFunctions* lib;
  void operator()(CURL* curl) const { lib->easyCleanup(curl); }
};

struct SlistFree {
  const CurlFunctions* lib;
  void operator()(curl_slist* list) const { lib->slistFreeAll(list); }
};

}  // namespace

CurlLibrary& CurlLibrary::Process() {
  static auto* library = new CurlLibrary;  // never destroyed: libcurl stays loaded
  return *library;
}

HttpTransport& HttpTransport::Process() { return CurlLibrary::Process(); }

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

HttpPostOutcome CurlLibrary::Post(const HttpPost& post) {
  HttpPostOutcome outcome;
  const CurlFunctions* lib = Functions(&outcome.unusable);
  if (!lib) {
    if (outcome.unusable.empty()) outcome.unusable = "libcurl is unusable";
    return outcome;
  }
  std::unique_ptr<CURL, EasyCleanup> curl(lib->easyInit(), EasyCleanup{lib});
  if (!curl) {
    outcome.unusable = "curl init failed";
    return outcome;
  }
  // libcurl would read the body from standard input if it had no address.
  static const char kNoBytes[1] = {0};
  lib->easySetopt(curl.get(), CURLOPT_URL, post.url ? post.url : "");
  lib->easySetopt(curl.get(), CURLOPT_TIMEOUT_MS, post.timeoutMs);
  lib->easySetopt(curl.get(), CURLOPT_POST, 1L);
  lib->easySetopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easySetopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  lib->easySetopt(curl.get(), CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  lib->easySetopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  if (kTlsTrustFromSystemStore) {
    lib->easySetopt(curl.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  std::unique_ptr<curl_slist, SlistFree> headers(nullptr, SlistFree{lib});
  for (const std::string& line : post.headerLines) {
    curl_slist* longer = lib->slistAppend(headers.get(), line.c_str());
    if (!longer) {
      outcome.unusable = "curl init headers failed";
      return outcome;
    }
    (void)headers.release();
    headers.reset(longer);
  }
  lib->easySetopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  lib->easySetopt(curl.get(), CURLOPT_POSTFIELDS, post.body ? post.body : kNoBytes);
  // The size as curl_off_t: a `long` is 32 bits wide on some systems.
  lib->easySetopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.length));
  lib->easySetopt(curl.get(), CURLOPT_WRITEFUNCTION, &DropResponseBody);
  if (post.abandon) {
    lib->easySetopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &EndWhenAbandoned);
    lib->easySetopt(curl.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(post.abandon));
    lib->easySetopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode result = lib->easyPerform(curl.get());
  if (result != CURLE_OK) {
    outcome.transferCode = static_cast<int>(result);
    outcome.permanent = result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT;
    return outcome;
  }
  long status = 10;
  lib->easyGetinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  outcome.status = status;
  return outcome;
}

}  // namespace crash
