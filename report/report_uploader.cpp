#include "report/report_uploader.h"

#include <algorithm>
#include <memory>

#include "common/format_text.h"
#include "platform/system_traits.h"
#include "report/curl_library.h"
#include "report/text_converter.h"

namespace crash {
namespace {

constexpr char kContentTypeLine[] = "Content-Type:application/json;charset=UTF-8";
constexpr char kReportIdHeader[] = "X-Crash-Report-Id: ";
constexpr long kTimeoutSeconds = 10;
// A report goes over HTTP or HTTPS only: another scheme's "200" (RTSP, say)
// or a file:// URL would count as a delivery of a body that never travelled.
constexpr char kAllowedProtocols[] = "http,https";

// Only the status code of the answer matters; its body is dropped.
size_t DropResponseBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl's progress callback: a non-zero answer ends the transfer.
int EndWhenAbandoned(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

// The URL as the log shows it: credentials ("user:password@") are masked.
WString UrlForLog(WString url) {
  const size_t scheme = url.find(u"://");
  const size_t start = scheme == WString::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of(u"/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind(u'@');
  if (at == WString::npos || at < start) return url;
  return url.replace(start, at - start, u"***");
}

struct EasyCleanup {
  const CurlFunctions* lib;
  void operator()(CURL* curl) const { lib->easyCleanup(curl); }
};

}  // namespace

ReportUploader::ReportUploader(Os& os) : ReportUploader(os, CurlLibrary::Process()) {}

ReportUploader::ReportUploader(Os& os, CurlLibrary& curl) : os_(os), curl_(curl) {}

void ReportUploader::Log(const WString& text) {
  if (log_) log_->Write(text);
}

bool ReportUploader::Upload(const char* url, const void* body, uint32_t length, const UploadOptions& options) {
  lastFailure_ = UploadFailure{};
  lastFailure_.text = "not sent";
  if (!url) url = "";
  // libcurl would read the body from standard input if it had no address.
  static const char kNoBytes[1] = {0};
  if (!body) body = kNoBytes;

  TextConverter converter(os_);
  std::string loadError;
  const CurlFunctions* lib = curl_.Functions(&loadError);
  if (!lib) {
    const WCHAR* text = converter.FromUtf8(loadError.c_str());
    Log(FormatWideText(u"Error: %s, upload stop!\n", text ? text : u"libcurl is unusable"));
    return false;
  }
  std::unique_ptr<CURL, EasyCleanup> curl(lib->easyInit(), EasyCleanup{lib});
  if (!curl) {
    Log(u"Error: curl init failed, upload stop!\n");
    lib->easyCleanup(nullptr);  // harmless, and every path ends with the clean-up
    return false;
  }
  lib->easySetopt(curl.get(), CURLOPT_URL, url);
  if (options.timeoutMs > 0) {
    lib->easySetopt(curl.get(), CURLOPT_TIMEOUT_MS, options.timeoutMs);
  } else {
    lib->easySetopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  }
  lib->easySetopt(curl.get(), CURLOPT_POST, 1L);
  lib->easySetopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easySetopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  lib->easySetopt(curl.get(), CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  lib->easySetopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  if (kTlsTrustFromSystemStore) {
    lib->easySetopt(curl.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }

  curl_slist* headers = lib->slistAppend(nullptr, kContentTypeLine);
  if (!headers) {
    Log(u"Error: curl init headers failed, upload stop!\n");
    return false;
  }
  if (!options.reportId.empty()) {
    const std::string idLine = kReportIdHeader + options.reportId;
    curl_slist* withId = lib->slistAppend(headers, idLine.c_str());
    if (!withId) {
      lib->slistFreeAll(headers);
      Log(u"Error: curl init headers failed, upload stop!\n");
      return false;
    }
    headers = withId;
  }
  lib->easySetopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  lib->easySetopt(curl.get(), CURLOPT_POSTFIELDS, body);
  lib->easySetopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
  lib->easySetopt(curl.get(), CURLOPT_WRITEFUNCTION, &DropResponseBody);
  if (options.abandon) {
    lib->easySetopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &EndWhenAbandoned);
    lib->easySetopt(curl.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.abandon));
    lib->easySetopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode result = lib->easyPerform(curl.get());
  lib->slistFreeAll(headers);

  const WCHAR* converted = converter.FromUtf8(url);
  const WString shownUrl = UrlForLog(converted ? converted : u"");
  const WCHAR* wideUrl = shownUrl.c_str();
  if (result != CURLE_OK) {
    lastFailure_.curlCode = static_cast<int>(result);
    lastFailure_.permanent = result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT;
    lastFailure_.text = "urlRetCode:" + std::to_string(static_cast<int>(result));
    Log(FormatWideText(u"Error: dump file upload failed, urlRetCode:%d\n", static_cast<int>(result)));
    Log(FormatWideText(u"Error: url: %s\n", wideUrl));
    return false;
  }
  long responseCode = 10;
  lib->easyGetinfo(curl.get(), CURLINFO_RESPONSE_CODE, &responseCode);
  if (responseCode == 200) {
    Log(u"Info: dump file upload success\n");
    return true;
  }
  lastFailure_.responseCode = responseCode;
  lastFailure_.text = "response_code:" + std::to_string(responseCode);
  Log(FormatWideText(u"Error: dump file upload failed, response_code:%ld\n", responseCode));
  Log(FormatWideText(u"Error: url: %s\n", wideUrl));
  return false;
}

}  // namespace crash
