// Posts a report archive to the collection service in one HTTP request.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/os.h"
#include "report/report_log.h"

namespace crash {

class HttpTransport;

// What a single upload adds to the plain request.
struct UploadOptions {
  // Sent as "X-Crash-Report-Id: <id>" when not empty: the same on every
  // attempt of one report, so that a collector can tell a repeat.
  std::string reportId;
  // The whole transfer's limit; 0 is the usual 10 s.
  long timeoutMs = 0;
  // When set and true, the transfer ends as soon as the transport next looks
  // (within about a second), as a failure: the server is stopping.
  const std::atomic<bool>* abandon = nullptr;
};

// Why the last upload failed, for the pending queue's record.
struct UploadFailure {
  // The transport's code (libcurl's CURLcode on Linux, the WinHTTP error on
  // Windows); 0 when the transfer completed.
  int transferCode = 0;
  long responseCode = 0;  // the answer's status when it completed
  // The transfer can never succeed as it stands (no such scheme, a malformed
  // URL): trying it again later is pointless.
  bool permanent = false;
  std::string text;       // "urlRetCode:7" or "response_code:500"
};

class ReportUploader {
 public:
  // Sends through the process's transport (libcurl on Linux, WinHTTP on
  // Windows), loaded at the first upload.
  explicit ReportUploader(Os& os);
  // Sends through `transport`, which outlives the uploader.
  ReportUploader(Os& os, HttpTransport& transport);
  ReportUploader(const ReportUploader&) = delete;
  ReportUploader& operator=(const ReportUploader&) = delete;

  // Messages go to this log from now on; unbound, nothing is written.
  void Bind(ReportLog& log) { log_ = &log; }

  // Sends `length` bytes at `body` to the UTF-8 `url`. True only when the
  // transfer completed and the service answered 200.
  bool Upload(const char* url, const void* body, uint32_t length, const UploadOptions& options = {});

  // Why the last Upload returned false.
  const UploadFailure& lastFailure() const { return lastFailure_; }

 private:
  void Log(const WString& text);

  Os& os_;
  HttpTransport& transport_;
  ReportLog* log_ = nullptr;
  UploadFailure lastFailure_;
};

}  // namespace crash
