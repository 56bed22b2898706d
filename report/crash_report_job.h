// The job that runs after every dump: it reads its settings from the client's
// custom items, packs the dump and the client's log files into an archive,
// posts it, deletes what was delivered and moves what is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "report/pending_queue.h"
#include "report/report_log.h"
#include "report/report_uploader.h"

namespace crash {

// "%Y-%m-%d-%H-%M-%S-%A" of the given local time, as the runtime library's
// current locale writes it; empty when it does not fit 128 characters.
WString FormatTimeText(const std::tm& localTime);

// A file of the dump that the report does not carry and that stays where it
// is: `what` it is ("full dump", ...) and its path.
struct KeptFile {
  WString what;
  WString path;
};

class CrashReportJob {
 public:
  explicit CrashReportJob(Os& os);
  ~CrashReportJob() = default;
  CrashReportJob(const CrashReportJob&) = delete;
  CrashReportJob& operator=(const CrashReportJob&) = delete;

  // Appends the path to fileList unless an equal entry is there already.
  void AddFile(WString path);
  void AddFileUtf8(std::string path);

  // Applies the settings items; false when the client gave no "url".
  bool ReadSettings();

  // Settings, the kept files named in the log, packing, upload, clean-up.
  // True only when the upload succeeded.
  bool Run();

  // Loads the whole archive at zipPath into memory.
  bool ReadArchive(std::unique_ptr<uint8_t[]>& bytes, uint32_t& length);

  // Writes one log line per kept file.
  void LogKeptFiles();

  // After a delivery: deletes every listed file that the archive holds as it
  // is now on disk and keeps the rest listed, for the migration.
  void DeleteDeliveredFiles();

  // Before the job's own report: sends the pending reports kept for this
  // job's URL that are due, oldest first, within a few seconds in all, and
  // drops what is past the queue's limits.
  // With `abandon` set (the server stops), no further report is tried and
  // the one under way ends without counting as an attempt.
  void SendPendingReports(const std::string& utf8Url, const std::atomic<bool>* abandon = nullptr);

  // Outside a crash: reads the settings items and sends the pending reports
  // for their "url" as a job would first. False when there is no "url".
  bool SendPendingReportsOnly(const std::atomic<bool>* abandon);

  // After a failed upload: keeps the archive, already read into memory, in
  // the pending queue with the files it carries (where the migration put
  // them). A URL that can never work keeps nothing.
  // The queue keeps at most pendingLimits once the report is in: the oldest
  // make room first. A report that cannot be kept is named, with the files
  // that stay on disk, in the log and the server's output, with or without
  // "debug".
  void KeepPendingReport(const std::string& utf8Url, const uint8_t* archive, uint32_t length);

  Os& os() { return os_; }

 private:
  void ReportNotKept(const std::vector<PendingFile>& files, const WString& why);
  std::unique_ptr<PendingQueue::Lock> WaitForQueueLock(PendingQueue& queue);

  Os& os_;

 public:
  WString url;
  WString zipPath;
  WString timeText;
  std::vector<WString> fileList;
  // The listed files that the archive holds in full, with the bytes packed;
  // set by the zip stage. Only these are deleted after a successful upload.
  std::map<WString, int64_t> packedFiles;
  WString dumpPath;
  // Named in the log, so that nothing the dump left stays behind unnamed.
  std::vector<KeptFile> keptFiles;
  std::map<std::string, std::string> customItems;
  ReportUploader uploader;
  WString migrateDir;
  // Where the migration moved each listed file it could move.
  std::map<WString, WString> migratedTo;
  // Sent with every attempt of this report; made by Run when empty.
  std::string reportId;
  PendingLimits pendingLimits;
  // The report text: the dump side's lines (the server's messages when the
  // job was made), then the crash context.
  std::string dumpMessages;
  std::string contextText;
  ReportLog log;
};

}  // namespace crash
