#include "report/crash_report_job.h"

#include <cstdio>
#include <cwchar>
#include <new>

#include "common/format_text.h"
#include "report/file_migrator.h"
#include "report/text_converter.h"
#include "report/zip_packager.h"

namespace crash {
namespace {

// The "url" item is ANSI text of the serving thread's code page.
WString DecodeThreadAnsi(Os& os, const std::string& value) {
  const int size = os.MultiByteToWideChar(CP_THREAD_ACP, 0, value.c_str(), -1, nullptr, 0);
  if (size <= 0) return {};
  std::vector<WCHAR> buffer(static_cast<size_t>(size));
  const int converted = os.MultiByteToWideChar(CP_THREAD_ACP, 0, value.c_str(), -1, buffer.data(), size);
  if (converted <= 0) return {};
  // Up to the first NUL, and never past what was converted: a code set can
  // take the input's NUL into a sequence of its own.
  WString text(buffer.data(), static_cast<size_t>(converted));
  return text.substr(0, text.find(u'\0'));
}

WString WideFromUtf8(Os& os, const std::string& value) {
  TextConverter converter(os);
  const WCHAR* text = converter.FromUtf8(value.c_str());
  return text ? WString(text) : WString();
}

class HandleCloser {
 public:
  HandleCloser(Os& os, Handle handle) : os_(os), handle_(handle) {}
  ~HandleCloser() { os_.CloseHandle(handle_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  Os& os_;
  Handle handle_;
};

}  // namespace

WString FormatTimeText(const std::tm& localTime) {
  wchar_t buffer[128];
  const size_t length = std::wcsftime(buffer, 128, L"%Y-%m-%d-%H-%M-%S-%A", &localTime);
  WString text;
  for (size_t i = 0; i < length; ++i) {
    const auto cp = static_cast<char32_t>(buffer[i]);
    if (cp >= 0x10000) {
      text += static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
      text += static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      text += static_cast<WCHAR>(cp);
    }
  }
  return text;
}

CrashReportJob::CrashReportJob(Os& os) : os_(os), uploader(os), log(os) {}

void CrashReportJob::AddFile(WString path) {
  for (const WString& entry : fileList) {
    if (entry == path) return;
  }
  fileList.push_back(std::move(path));
}

void CrashReportJob::AddFileUtf8(std::string path) {
  TextConverter converter(os_);
  // A path that cannot be converted names no file we could find.
  if (const WCHAR* wide = converter.FromUtf8(path.c_str())) AddFile(wide);
}

bool CrashReportJob::ReadSettings() {
  const auto urlItem = customItems.find("url");
  if (urlItem == customItems.end()) return false;
  url = DecodeThreadAnsi(os_, urlItem->second);

  for (const auto& [key, value] : customItems) {
    if (key.find("logFilePath") != std::string::npos) AddFileUtf8(value);
  }
  if (const auto item = customItems.find("logMigrateDir"); item != customItems.end()) {
    migrateDir = WideFromUtf8(os_, item->second);
  }
  if (const auto item = customItems.find("debug"); item != customItems.end()) {
    log.enabled = true;
    if (!item->second.empty()) log.path = WideFromUtf8(os_, item->second);
  } else {
    log.enabled = false;
  }
  return true;
}

bool CrashReportJob::ReadArchive(std::unique_ptr<uint8_t[]>& bytes, uint32_t& length) {
  bytes.reset();
  Handle file = os_.CreateFileW(zipPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    std::printf("Error: opening file failed!\n");
    std::fflush(stdout);
    return false;
  }
  HandleCloser closer(os_, file);
  int64_t size = 0;
  if (!os_.GetFileSizeEx(file, &size)) return false;
  // The upload takes a 32-bit length; a larger archive would go out cut short
  // and still count as delivered, so it is not sent at all.
  if (size < 0 || size > static_cast<int64_t>(UINT32_MAX)) return false;
  const auto wanted = static_cast<uint32_t>(size);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[wanted == 0 ? 1 : wanted]);
  if (!buffer) return false;
  uint32_t total = 0;
  while (total < wanted) {
    DWORD got = 0;
    // A short read must not leave unread bytes in the body.
    if (!os_.ReadFile(file, buffer.get() + total, wanted - total, &got, nullptr) || got == 0) return false;
    total += got;
  }
  bytes = std::move(buffer);
  length = wanted;
  return true;
}

void CrashReportJob::DeleteDeliveredFiles() {
  std::vector<WString> kept;
  for (WString& path : fileList) {
    const auto packed = packedFiles.find(path);
    // A file that grew after it was packed holds more than was delivered.
    int64_t size = -1;
    if (packed != packedFiles.end()) {
      Handle file = os_.CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE && file != nullptr) {
        HandleCloser closer(os_, file);
        if (!os_.GetFileSizeEx(file, &size)) size = -1;
      }
    }
    if (packed != packedFiles.end() && size == packed->second) {
      os_.DeleteFileW(path.c_str());
    } else {
      kept.push_back(std::move(path));
    }
  }
  fileList = std::move(kept);
}

void CrashReportJob::LogKeptFiles() {
  for (const KeptFile& kept : keptFiles) {
    log.Write(FormatWideText(u"Info: %s stays on disk, not sent: %s\n", kept.what.c_str(), kept.path.c_str()));
  }
}

bool CrashReportJob::Run() {
  if (!ReadSettings()) return false;
  LogKeptFiles();
  log.Write(u"Info: Begin to compress file!\n");
  if (!ZipPackager().CompressFiles(*this)) {
    FileMigrator().MigrateFiles(*this, false);
    return false;
  }
  std::unique_ptr<uint8_t[]> archive;
  uint32_t archiveLength = 0;
  if (!ReadArchive(archive, archiveLength)) return false;
  log.Write(u"Info: Begin to send to server!\n");
  uploader.Bind(log);
  TextConverter converter(os_);
  const char* utf8Url = converter.ToUtf8(url.c_str());
  const bool uploaded = uploader.Upload(utf8Url ? utf8Url : "", archive.get(), archiveLength);
  if (uploaded) DeleteDeliveredFiles();
  if (migrateDir.empty()) {
    os_.DeleteFileW(zipPath.c_str());
  } else {
    FileMigrator().MigrateFiles(*this, true);
  }
  return uploaded;
}

}  // namespace crash
