#include "report/crash_report_job.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <new>
#include <optional>

#include "common/format_text.h"
#include "platform/utf.h"
#include "report/file_migrator.h"
#include "report/handle_closer.h"
#include "report/text_converter.h"
#include "report/zip_packager.h"

namespace crash {
namespace {

WString WideFromUtf8(Os& os, const std::string& value) {
  TextConverter converter(os);
  const WCHAR* text = converter.FromUtf8(value.c_str());
  return text ? WString(text) : WString();
}

// All retries of one job together: a collector that is slow or gone must not
// hold the job's own report back by more than this.
constexpr auto kPendingBudget = std::chrono::seconds(5);
// How often a job that keeps its report asks again for the queue's lock.
constexpr DWORD kQueueLockPollMs = 50;
// A retry with less time than this left is left for a later job.
constexpr auto kShortestAttempt = std::chrono::milliseconds(500);
constexpr int64_t kMaxPendingCount = 100000;
constexpr int64_t kMaxPendingBytes = int64_t{1} << 40;

// A decimal setting within [1, max]; nullopt for anything else.
std::optional<int64_t> PositiveSetting(const std::string& text, int64_t max) {
  if (text.empty() || text.size() > 13) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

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
  url = WideFromUtf8(os_, urlItem->second);  // UTF-8, as every text of the client

  for (const auto& [key, value] : customItems) {
    if (key.find("logFilePath") != std::string::npos) AddFileUtf8(value);
  }
  if (const auto item = customItems.find("logMigrateDir"); item != customItems.end()) {
    migrateDir = WideFromUtf8(os_, item->second);
  }
  if (const auto item = customItems.find("pendingMaxCount"); item != customItems.end()) {
    if (auto value = PositiveSetting(item->second, kMaxPendingCount)) pendingLimits.maxCount = static_cast<int>(*value);
  }
  if (const auto item = customItems.find("pendingMaxBytes"); item != customItems.end()) {
    if (auto value = PositiveSetting(item->second, kMaxPendingBytes)) pendingLimits.maxBytes = *value;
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
  // An upload carries a 32-bit length (WinHTTP's too); a larger archive would
  // go out cut short and still count as delivered, so it is not sent at all.
  if (size < 0 || size > static_cast<int64_t>(UINT32_MAX)) {
    log.Write(FormatWideText(u"Error: the archive is %lld bytes, more than an upload carries (4 GiB), not sent\n",
                             static_cast<long long>(size)));
    return false;
  }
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

namespace {

// Deletes the file while it still has the bytes that were delivered.
void DeleteIfUnchanged(Os& os, const PendingFile& file) {
  if (FileSizeOf(os, file.path) == file.size) os.DeleteFileW(file.path.c_str());
}

// A pending report whose archive carried files of which none is left was
// cleared away on purpose: it is not sent any more.
bool CarriedFilesAreGone(Os& os, const PendingReport& report) {
  if (report.files.empty()) return false;
  for (const PendingFile& file : report.files) {
    if (FileSizeOf(os, file.path) >= 0) return false;
  }
  return true;
}

}  // namespace

void CrashReportJob::SendPendingReports(const std::string& utf8Url, const std::atomic<bool>* abandon) {
  if (utf8Url.empty()) return;
  PendingQueue queue(os_, log);
  if (!queue.Open()) return;
  const auto lock = queue.TryLock();
  if (!lock) return;  // another job sends them now; the next job tries again
  queue.RemoveLeftovers();
  std::vector<PendingReport> reports = queue.Load();
  queue.ApplyLimits(reports, pendingLimits);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kPendingBudget;
  const int64_t now = NowSeconds(os_);
  auto abandoned = [abandon] { return abandon && abandon->load(); };
  for (PendingReport& report : reports) {
    if (abandoned()) break;
    if (report.url != utf8Url) continue;
    if (!PendingReportIsDue(report, now)) continue;
    const WString id = Utf8ToUtf16(report.id);
    if (CarriedFilesAreGone(os_, report)) {
      log.Write(FormatWideText(u"Info: pending report %s dropped, its files are gone\n", id.c_str()));
      queue.Remove(report);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left < kShortestAttempt) break;

    CrashReportJob resend(os_);
    resend.zipPath = queue.ArchivePath(report.id);
    std::unique_ptr<uint8_t[]> archive;
    uint32_t length = 0;
    if (!resend.ReadArchive(archive, length)) {
      log.Write(FormatWideText(u"Error: pending report %s dropped, its archive cannot be read\n", id.c_str()));
      queue.Remove(report);
      continue;
    }
    ++report.attempts;
    log.Write(FormatWideText(u"Info: resending pending report %s (attempt %d)\n", id.c_str(), report.attempts));
    ReportUploader retry(os_);
    retry.Bind(log);
    if (retry.Upload(utf8Url.c_str(), archive.get(), length,
                     UploadOptions{report.id, static_cast<long>(left.count()), abandon})) {
      for (const PendingFile& file : report.files) DeleteIfUnchanged(os_, file);
      queue.Remove(report);
      log.Write(FormatWideText(u"Info: pending report %s delivered\n", id.c_str()));
      continue;
    }
    if (abandoned()) {
      // Cut short by the server's end, not by the collector: the record
      // stays as it was, and the report is due again at once.
      log.Write(FormatWideText(u"Info: pending report %s: the server stops, the attempt is not counted\n", id.c_str()));
      break;
    }
    report.lastError = retry.lastFailure().text;
    const int64_t wait = BackoffSeconds(report.attempts);
    report.nextAttempt = now >= 0 ? now + wait : 0;
    log.Write(FormatWideText(u"Info: pending report %s not delivered, next attempt in %lld s\n", id.c_str(),
                             static_cast<long long>(wait)));
    // Unsaved, the record keeps its earlier attempt: it is only tried sooner.
    if (const DWORD error = queue.Save(report); error != ERROR_SUCCESS) {
      log.Write(FormatWideText(u"Error: pending report %s: its record cannot be updated: %s (%d)\n", id.c_str(),
                               os_.ErrorMessageText(error).c_str(), static_cast<int>(error)));
    }
    // The collector fails now; the others wait for a later job.
    break;
  }
}

void CrashReportJob::ReportNotKept(const std::vector<PendingFile>& files, const WString& why) {
  const WString id = Utf8ToUtf16(reportId);
  log.WriteAlways(FormatWideText(u"Error: report %s cannot be kept for a later attempt%s\n", id.c_str(), why.c_str()));
  for (const PendingFile& file : files) {
    if (FileSizeOf(os_, file.path) < 0) continue;
    log.WriteAlways(FormatWideText(u"Error: report %s: file stays on disk, not sent: %s\n", id.c_str(),
                                   file.path.c_str()));
  }
}

std::unique_ptr<PendingQueue::Lock> CrashReportJob::WaitForQueueLock(PendingQueue& queue) {
  // The holder is a pass over the queue (this server's own passes never run
  // beside a job): it ends within its budget.
  const auto deadline = std::chrono::steady_clock::now() + kPendingBudget + std::chrono::seconds(1);
  for (;;) {
    if (auto lock = queue.TryLock()) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    os_.Sleep(kQueueLockPollMs);
  }
}

void CrashReportJob::KeepPendingReport(const std::string& utf8Url, const uint8_t* archive, uint32_t length) {
  if (utf8Url.empty() || uploader.lastFailure().permanent) return;
  PendingReport report;
  report.id = reportId;
  report.url = utf8Url;
  const int64_t now = NowSeconds(os_);
  report.created = now >= 0 ? now : 0;
  report.attempts = 1;
  report.nextAttempt = now >= 0 ? now + BackoffSeconds(1) : 0;
  report.lastError = uploader.lastFailure().text;
  // In the archive's order; a file the archive does not hold whole is not its.
  for (const WString& path : fileList) {
    const auto packed = packedFiles.find(path);
    if (packed == packedFiles.end()) continue;
    const auto moved = migratedTo.find(path);
    // Absolute: the job that sends it again may run in another folder.
    report.files.push_back({AbsolutePath(os_, moved == migratedTo.end() ? path : moved->second), packed->second});
  }

  PendingQueue queue(os_, log);
  if (!queue.Open()) {
    ReportNotKept(report.files, queue.refused() ? u"" : u", there is no state folder");
    return;
  }
  if (static_cast<int64_t>(length) > pendingLimits.maxBytes) {
    ReportNotKept(report.files, FormatWideText(u", its %lld bytes are more than the queue holds (%lld)",
                                               static_cast<long long>(length),
                                               static_cast<long long>(pendingLimits.maxBytes)));
    return;
  }
  // Room is made before the report is added, so that the queue never holds
  // more than its limits. Without the lock (another server's pass holds it
  // for too long) the report is added all the same; that pass, or the next
  // one, applies the limits.
  if (const auto lock = WaitForQueueLock(queue)) {
    std::vector<PendingReport> reports = queue.Load();
    queue.ApplyLimits(reports, pendingLimits, length);
  } else {
    log.Write(u"Info: the pending reports are busy; the queue's limits are applied by their next pass\n");
  }
  const DWORD error = queue.Add(report, archive, length);
  if (error != ERROR_SUCCESS) {
    ReportNotKept(report.files, FormatWideText(u" in %s: %s (%d)", queue.folder().c_str(),
                                               os_.ErrorMessageText(error).c_str(), static_cast<int>(error)));
  }
}

namespace {

std::string Utf8Of(Os& os, const WString& text) {
  TextConverter converter(os);
  const char* converted = converter.ToUtf8(text.c_str());
  return converted ? converted : "";
}

}  // namespace

bool CrashReportJob::SendPendingReportsOnly(const std::atomic<bool>* abandon) {
  if (!ReadSettings()) return false;
  SendPendingReports(Utf8Of(os_, url), abandon);
  return true;
}

bool CrashReportJob::Run() {
  if (!ReadSettings()) return false;
  const std::string utf8Url = Utf8Of(os_, url);
  SendPendingReports(utf8Url);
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
  if (reportId.empty()) reportId = NewReportId(os_);
  const bool uploaded = uploader.Upload(utf8Url.c_str(), archive.get(), archiveLength, UploadOptions{reportId, 0});
  if (uploaded) DeleteDeliveredFiles();
  if (migrateDir.empty()) {
    os_.DeleteFileW(zipPath.c_str());
  } else {
    FileMigrator().MigrateFiles(*this, true);
  }
  // Kept after the migration, so that its record names where the files went.
  if (!uploaded) KeepPendingReport(utf8Url, archive.get(), archiveLength);
  return uploaded;
}

}  // namespace crash
