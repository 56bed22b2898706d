// The pending reports: archives that were built but not delivered, kept in the
// user's state folder with what a later job needs to send them again.
//
// Each report is two files in `<state folder>pending/`, named by its report
// id: `<id>.zip`, the archive exactly as it was first sent, and `<id>.report`,
// a small UTF-8 text of "key=value" lines (see FormatPendingRecord). Both are
// written to "<name>.tmp", flushed to disk and then renamed, so a reader finds
// a whole file or none. `queue.lock` beside them is locked by the one job that
// sends or drops pending reports at a time (its first byte); its second byte
// is held shared by every write of a new report, so that leftovers of an
// interrupted write ("*.tmp") are removed only while no write is under way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "report/report_log.h"

namespace crash {

// A file the archive carries, with the bytes it had when it was packed: it is
// deleted after a delivery only while it still has exactly that many.
struct PendingFile {
  WString path;
  int64_t size = 0;
};

struct PendingReport {
  std::string id;            // the report id: the same on every attempt
  std::string url;           // UTF-8, as the client gave it (credentials included)
  int64_t created = 0;       // seconds since 1970
  int attempts = 0;          // uploads tried so far, the first one included
  int64_t nextAttempt = 0;   // no attempt before this time (seconds since 1970)
  std::string lastError;     // "urlRetCode:7", "response_code:500", ...
  std::vector<PendingFile> files;
  int64_t archiveBytes = 0;  // the archive's size on disk; set by Load
};

struct PendingLimits {
  int maxCount = 50;
  int64_t maxBytes = int64_t{500} << 20;
};

// The wait after `attempts` failed uploads: 1 min, doubling, at most 1 day.
int64_t BackoffSeconds(int attempts);

// Whether the report's next attempt has come at `now` (seconds since 1970, -1
// without a clock). Without a clock every report counts as due: late is
// better than never. So is one whose next attempt lies further ahead than any
// wait: the clock was set back since, and it must not wait for years.
bool PendingReportIsDue(const PendingReport& report, int64_t now);

// Seconds since 1970 of the Os's local time of "now"; -1 when it has none.
int64_t NowSeconds(Os& os);

// A new random report id, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string NewReportId(Os& os);

// The record's text, and back. Parsing takes nothing on trust: every field is
// bounded, and a record that is damaged anywhere gives nullopt with `why`.
std::string FormatPendingRecord(const PendingReport& report);
std::optional<PendingReport> ParsePendingRecord(std::string_view text, std::string* why);

// One entry of the queue's folder as a listing shows it: the record, or why
// it cannot be read (`damage`); `archiveBytes` is -1 when the archive is gone.
struct PendingListing {
  std::string id;
  std::optional<PendingReport> report;
  std::string damage;
  int64_t archiveBytes = -1;
};

// The queue's folder in the user's state folder (ending in the separator), as
// it would be; nothing is created. Empty when there is no state folder.
WString PendingFolderPath(Os& os);

// Whether the user's queue holds any record at all (read only, no lock).
bool PendingReportsExist(Os& os);

// Every record of `folder`, damaged ones included, oldest first (the damaged
// ones last, by id). Only reads: no lock, nothing is dropped or changed.
std::vector<PendingListing> ListPendingFolder(Os& os, const WString& folder);

// The URL as a listing shows it: credentials ("user:password@") are masked.
std::string UrlWithoutCredentials(const std::string& url);

// The absolute form of `path` (a later server may run in another folder); the
// path as it is when the system gives none.
WString AbsolutePath(Os& os, const WString& path);

// The size of the file at `path`, or -1 when it cannot be opened.
int64_t FileSizeOf(Os& os, const WString& path);

class PendingQueue {
 public:
  PendingQueue(Os& os, ReportLog& log) : os_(os), log_(log) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // Finds (and makes, owner-only, when missing) the queue's folder in the
  // user's state folder. False when there is no state folder, or when the
  // queue's folder is refused (another owner, others may write into it, not a
  // folder): it is then never written into, and the log says so.
  bool Open();
  bool refused() const { return refused_; }
  const WString& folder() const { return folder_; }

  // The exclusive right to send and drop pending reports, held until the
  // object ends. Adding a report needs no lock: its names are its own.
  class Lock {
   public:
    Lock(Os& os, Handle file) : os_(os), file_(file) {}
    ~Lock() { os_.CloseHandle(file_); }  // closing the handle ends the lock
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Os& os_;
    Handle file_;
  };
  // Null when another job holds the lock, or it cannot be had.
  std::unique_ptr<Lock> TryLock();

  // Writes the archive, then its record. The error of the write that failed.
  DWORD Add(const PendingReport& report, const uint8_t* archive, uint32_t length);
  // Every readable record, oldest first; a damaged one, or one whose archive
  // is gone, is dropped with a log line.
  std::vector<PendingReport> Load();
  // Rewrites the record (after an attempt).
  DWORD Save(const PendingReport& report);
  // Deletes the archive and the record; never a file the archive carries.
  void Remove(const PendingReport& report);
  // Removes what interrupted writes left ("*.tmp"), only while no report is
  // being added; called by the holder of the lock.
  void RemoveLeftovers();
  // Drops the oldest reports, from `reports` too, until the rest are within
  // the limits; their carried files stay where they are and are named. With
  // `incomingBytes`, until one more report of that size fits beside them.
  void ApplyLimits(std::vector<PendingReport>& reports, const PendingLimits& limits, int64_t incomingBytes = -1);

  WString ArchivePath(const std::string& id) const;
  WString RecordPath(const std::string& id) const;

 private:
  std::optional<PendingReport> LoadRecord(const std::string& id);
  void RemoveById(const std::string& id);
  // A handle of the lock file holding the lock of byte `offset`; null when
  // it cannot be had (or, with LOCKFILE_FAIL_IMMEDIATELY, is held elsewhere).
  Handle LockByte(DWORD offset, DWORD flags);

  Os& os_;
  ReportLog& log_;
  WString folder_;
  bool refused_ = false;
};

}  // namespace crash
