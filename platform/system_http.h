// An HTTP or HTTPS POST through the system's own HTTP stack, where every
// installation has one a program may count on: on Windows WinHTTP, with the
// machine's proxy settings (and automatic proxy discovery), its certificate
// store and revocation checks, loaded from the system folder at the first post.
// Linux has no such stack; its uploads go through libcurl (report/), and this
// function is not defined there.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace crash {

struct SystemHttpPost {
  std::string url;  // UTF-8; http:// or https:// only
  const void* body = nullptr;
  uint32_t length = 0;
  // Sent as given, each "Name: value" (or "Name:value").
  std::vector<std::string> headerLines;
  // The whole exchange's limit, from the start to the answer's status line.
  uint32_t timeoutMs = 10000;
  // When set and true, the exchange ends within a fraction of a second, as a
  // failure (kSystemHttpCancelled).
  const std::atomic<bool>* abandon = nullptr;
};

struct SystemHttpAnswer {
  // Set when the HTTP stack itself cannot be used (not loaded, a function
  // missing): nothing was sent.
  std::string unusable;
  // The system's error code when no answer came (0 when one did).
  uint32_t error = 0;
  // The request can never succeed as it stands: no such scheme, a URL that
  // does not parse.
  bool permanent = false;
  // The answer's status when one came. Redirections are not followed: a 3xx is
  // the answer.
  long status = 0;
};

// Codes of `SystemHttpAnswer::error` that shared code names (WinHTTP's own).
inline constexpr uint32_t kSystemHttpTimeout = 12002;
inline constexpr uint32_t kSystemHttpCancelled = 12017;
inline constexpr uint32_t kSystemHttpCannotConnect = 12029;
inline constexpr uint32_t kSystemHttpInvalidUrl = 12005;
inline constexpr uint32_t kSystemHttpUnrecognizedScheme = 12006;

// Posts `post.body` and waits for the answer's status; the answer's body is
// not read. Safe from many threads at once.
SystemHttpAnswer PostWithSystemHttp(const SystemHttpPost& post);

}  // namespace crash
