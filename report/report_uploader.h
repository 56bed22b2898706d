// Posts a report archive to the collection service in one HTTP request.
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "report/report_log.h"

namespace crash {

class CurlLibrary;

class ReportUploader {
 public:
  // Sends through the process's libcurl, loaded at the first upload.
  explicit ReportUploader(Os& os);
  // Sends through `curl`, which outlives the uploader.
  ReportUploader(Os& os, CurlLibrary& curl);
  ReportUploader(const ReportUploader&) = delete;
  ReportUploader& operator=(const ReportUploader&) = delete;

  // Messages go to this log from now on; unbound, nothing is written.
  void Bind(ReportLog& log) { log_ = &log; }

  // Sends `length` bytes at `body` to the UTF-8 `url`. True only when the
  // transfer completed and the service answered 200.
  bool Upload(const char* url, const void* body, uint32_t length);

 private:
  void Log(const WString& text);

  Os& os_;
  CurlLibrary& curl_;
  ReportLog* log_ = nullptr;
};

}  // namespace crash
