/*
 * Turns one upload into one transport call and sorts the outcome into success or a recorded
 * failure. Upload looks first at whether the transport could be used, then at the transfer code,
 * then at the status, each read only when the one before it shows no trouble. The log, if bound,
 * gets the URL with its credentials masked.
 */
#include "report/report_uploader.h"

#include <algorithm>

#include "common/format_text.h"
#include "report/http_transport.h"
#include "report/text_converter.h"

namespace crash {
namespace {

constexpr char kContentTypeLine[] = "Content-Type:application/json;charset=UTF-8";
constexpr char kReportIdHeader[] = "X-Crash-Report-Id: ";
// The answer is awaited this long unless the caller says otherwise.
constexpr long kTimeoutMs = 10000;

// The URL as the log shows it: credentials ("user:password@") are masked.
WString UrlForLog(WString url) {
  const size_t scheme = url.find(u"://");
  const size_t start = scheme == WString::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of(u"/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind(u'@');
  if (at == WString::npos || at < start) return url;
  return url.replace(start, at - start, u"***");
}

}  // namespace

ReportUploader::ReportUploader(Os& os) : ReportUploader(os, HttpTransport::Process()) {}

ReportUploader::ReportUploader(Os& os, HttpTransport& transport) : os_(os), transport_(transport) {}

void ReportUploader::Log(const WString& text) {
  if (log_) log_->Write(text);
}

bool ReportUploader::Upload(const char* url, const void* body, uint32_t length, const UploadOptions& options) {
  // Cleared first so that nothing of an earlier upload remains. An unusable transport leaves the
  // text below in place, with both codes 0 and permanent false.
  lastFailure_ = UploadFailure{};
  lastFailure_.text = "not sent";
  if (!url) url = "";

  HttpPost post;
  post.url = url;
  post.body = body;
  post.length = length;
  post.headerLines.push_back(kContentTypeLine);
  if (!options.reportId.empty()) post.headerLines.push_back(kReportIdHeader + options.reportId);
  post.timeoutMs = options.timeoutMs > 0 ? options.timeoutMs : kTimeoutMs;
  post.abandon = options.abandon;
  const HttpPostOutcome outcome = transport_.Post(post);

  TextConverter converter(os_);
  if (!outcome.unusable.empty()) {
    const WCHAR* text = converter.FromUtf8(outcome.unusable.c_str());
    Log(FormatWideText(u"Error: %s, upload stop!\n", text ? text : u"the transport is unusable"));
    return false;
  }
  const WCHAR* converted = converter.FromUtf8(url);
  const WString shownUrl = UrlForLog(converted ? converted : u"");
  const WCHAR* wideUrl = shownUrl.c_str();
  if (outcome.transferCode != 0) {
    lastFailure_.transferCode = outcome.transferCode;
    lastFailure_.permanent = outcome.permanent;
    lastFailure_.text = "urlRetCode:" + std::to_string(outcome.transferCode);
    Log(FormatWideText(u"Error: dump file upload failed, urlRetCode:%d\n", outcome.transferCode));
    Log(FormatWideText(u"Error: url: %s\n", wideUrl));
    return false;
  }
  // No other 2xx status counts: a 204 is recorded as a failure with permanent still false.
  if (outcome.status == 200) {
    Log(u"Info: dump file upload success\n");
    return true;
  }
  lastFailure_.responseCode = outcome.status;
  lastFailure_.text = "response_code:" + std::to_string(outcome.status);
  Log(FormatWideText(u"Error: dump file upload failed, response_code:%ld\n", outcome.status));
  Log(FormatWideText(u"Error: url: %s\n", wideUrl));
  return false;
}

}  // namespace crash
