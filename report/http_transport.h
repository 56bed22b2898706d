// How a report travels: one HTTP POST, through libcurl on Linux
// (report/curl_library.h) and through the system's WinHTTP on Windows
// (report/system_http_transport.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace crash {

struct HttpPostOutcome {
  // Set when the transport cannot be used at all (its library not loaded, its
  // set-up failed): nothing was sent. The log's words for it.
  std::string unusable;
  // The transport's own code when no answer came: libcurl's CURLcode, or the
  // WinHTTP error. 0 when the answer came.
  int transferCode = 0;
  // The request can never succeed as it stands (no such scheme, a malformed
  // URL): trying it again later is pointless.
  bool permanent = false;
  // The answer's status when one came (redirections are not followed).
  long status = 0;
};

struct HttpPost {
  const char* url = "";  // UTF-8
  const void* body = nullptr;
  uint32_t length = 0;
  std::vector<std::string> headerLines;  // each "Name: value", sent as given
  long timeoutMs = 10000;                // the whole exchange's limit
  // When set and true, the exchange ends at the transport's next look (within
  // about a second), as a failure.
  const std::atomic<bool>* abandon = nullptr;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Only http:// and https:// are ever followed; an HTTPS peer's certificate is
  // always checked.
  virtual HttpPostOutcome Post(const HttpPost& post) = 0;

  // The transport every uploader of the process shares by default.
  static HttpTransport& Process();
};

}  // namespace crash
