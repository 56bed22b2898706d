/*
 * Stores undelivered report archives on disk and reads them back oldest first. PendingQueue::Open
 * has to succeed before the other methods are used, since it sets the folder_ they build their
 * paths from. Add and Save turn a PendingReport into text with FormatPendingRecord and write it
 * through WriteFileAtomically; Load goes the other way, from RecordIds through ReadRecord and
 * ParsePendingRecord, and deletes what it cannot use. ApplyLimits then trims the vector that Load
 * returned. ListPendingFolder and PendingReportsExist share the reading half but take no lock and
 * change nothing.
 */
#include "report/pending_queue.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <random>

#include "common/format_text.h"
#include "platform/utf.h"
#include "report/handle_closer.h"

namespace crash {
namespace {

// Compared exactly with a record's first line. Changing it turns every record already on disk into
// damage, which the next Load deletes together with its archive.
constexpr char kRecordHeader[] = "crash-report-pending 1";
constexpr WCHAR kFolderName[] = u"pending";
constexpr WCHAR kRecordExtension[] = u".report";
constexpr WCHAR kArchiveExtension[] = u".zip";
constexpr WCHAR kTemporaryExtension[] = u".tmp";
constexpr WCHAR kLockName[] = u"queue.lock";
// The bytes of the lock file: one sender at a time; writers against clean-up.
constexpr DWORD kSendByte = 0;
constexpr DWORD kWriteByte = 1;

constexpr int64_t kFirstBackoffSeconds = 60;
constexpr int64_t kMaxBackoffSeconds = 24 * 60 * 60;

// Bounds of what a record may hold: anything beyond them is damage.
constexpr int64_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kMaxFiles = 256;
constexpr size_t kMaxUrlBytes = 8192;
constexpr size_t kMaxErrorBytes = 200;
constexpr size_t kMaxPathBytes = 4096;
constexpr int kMaxAttempts = 1000000;
constexpr size_t kMaxNumberDigits = 18;  // below INT64_MAX
constexpr size_t kIdLength = 36;

// A search handle is ended with FindClose, not CloseHandle, so HandleCloser cannot be used for it.
class FindCloser {
 public:
  FindCloser(Os& os, Handle find) : os_(os), find_(find) {}
  ~FindCloser() { os_.FindClose(find_); }
  FindCloser(const FindCloser&) = delete;
  FindCloser& operator=(const FindCloser&) = delete;

 private:
  Os& os_;
  Handle find_;
};

// Both values mean failure here: CreateFileW and FindFirstFileW report INVALID_HANDLE_VALUE, and a
// null handle is refused as well.
bool IsOpen(Handle handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }

WString Wide(std::string_view text) { return Utf8ToUtf16(text); }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "8-4-4-4-12" lower-case hex digits: also safe as a file name everywhere.
bool IsReportId(std::string_view id) {
  // The length is checked first, so the loop can test the four dash positions by index. Upper-case
  // digits are refused: a report has one spelling, and comparing an id with its file name stays a
  // plain string comparison.
  if (id.size() != kIdLength) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !IsHexDigit(id[i])) return false;
  }
  return true;
}

// Takes plain decimal digits only: no sign, no spaces, not empty. With at most 18 digits the
// largest value is 999999999999999999, so the multiplication below cannot overflow before `max` is
// checked. `value` may already be changed when the result is false.
bool ParseNumber(std::string_view text, int64_t max, int64_t& value) {
  if (text.empty() || text.size() > kMaxNumberDigits) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

// One line of the record: no line end may get into a value.
std::string OneLine(std::string text, size_t limit) {
  // Each line-end character becomes one space, so "a\r\nb" is stored as "a", two spaces and "b".
  // Left in, it would start a new line that the parser reads as another field.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

// Writes the bytes to `path` whole or not at all: to "<path>.tmp", flushed,
// then renamed over `path`. The error of the step that failed.
DWORD WriteFileAtomically(Os& os, const WString& path, const uint8_t* bytes, size_t length) {
  // The temporary file lies in the same folder as its target, so the rename stays within one
  // volume and has no need to copy.
  const WString temporary = path + kTemporaryExtension;
  Handle file = os.CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
  if (!IsOpen(file)) return os.GetLastError();
  DWORD error = ERROR_SUCCESS;
  {
    // This scope closes the file before the rename below. The file was opened with no sharing, and
    // Windows does not rename a file that is still open that way.
    HandleCloser closer(os, file);
    size_t done = 0;
    while (error == ERROR_SUCCESS && done < length) {
      // At most 1 MiB goes into one call: 2.5 MiB takes three writes, the last of 512 KiB. A short
      // write is no error, because the next round goes on from `done`.
      const auto chunk = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 20));
      DWORD written = 0;
      if (!os.WriteFile(file, bytes + done, chunk, &written, nullptr) || written == 0) {
        error = os.GetLastError();
        // A write that succeeds with zero bytes may leave no error code. Without a substitute the
        // loop would never end, as `done` would stop growing while `error` still said success.
        if (error == ERROR_SUCCESS) error = ERROR_DISK_FULL;
      }
      done += written;
    }
    // The flush comes before the rename, so that the final name is not given to contents that have
    // yet to reach the disk.
    if (error == ERROR_SUCCESS && !os.FlushFileBuffers(file)) error = os.GetLastError();
  }
  if (error == ERROR_SUCCESS && !os.MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = os.GetLastError();
  }
  if (error != ERROR_SUCCESS) os.DeleteFileW(temporary.c_str());
  return error;
}

// The whole file when it is no larger than `limit`.
std::optional<std::string> ReadSmallFile(Os& os, const WString& path, int64_t limit) {
  Handle file = os.CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!IsOpen(file)) return std::nullopt;
  HandleCloser closer(os, file);
  int64_t size = 0;
  if (!os.GetFileSizeEx(file, &size) || size < 0 || size > limit) return std::nullopt;
  // The buffer is sized once from the reported length. If the file shrinks meanwhile, a read
  // returns zero bytes and the result is nullopt, not text padded with NULs. An empty file gives
  // an empty string, which ParsePendingRecord rejects as "cut short".
  std::string text(static_cast<size_t>(size), '\0');
  size_t total = 0;
  while (total < text.size()) {
    DWORD got = 0;
    if (!os.ReadFile(file, text.data() + total, static_cast<DWORD>(text.size() - total), &got, nullptr) || got == 0) {
      return std::nullopt;
    }
    total += got;
  }
  return text;
}

// Fills the report's field from one "key=value" line; false names the damage.
bool ApplyField(std::string_view key, std::string_view value, PendingReport& report, std::vector<std::string>& seen,
                std::string* why) {
  auto fail = [&](const char* what) {
    if (why) *why = what + std::string(key);
    return false;
  };
  // "file" is the one key that may occur more than once, one line for each carried file. Any other
  // key counts as damage the second time; `seen` also lets the caller check for required fields.
  if (key != "file") {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return fail("repeated ");
    seen.emplace_back(key);
  }
  int64_t number = 0;
  if (key == "id") {
    if (!IsReportId(value)) return fail("bad ");
    report.id = value;
  } else if (key == "url") {
    if (value.empty() || value.size() > kMaxUrlBytes) return fail("bad ");
    report.url = value;
  } else if (key == "created" || key == "next") {
    if (!ParseNumber(value, INT64_MAX, number)) return fail("bad ");
    (key == "created" ? report.created : report.nextAttempt) = number;
  } else if (key == "attempts") {
    if (!ParseNumber(value, kMaxAttempts, number)) return fail("bad ");
    report.attempts = static_cast<int>(number);
  } else if (key == "error") {
    if (value.size() > kMaxErrorBytes) return fail("bad ");
    report.lastError = value;
  } else if (key == "file") {
    // The value is "<size> <path>", split at the first space only, so the path may hold spaces
    // itself: "120 /tmp/a b.log" gives size 120 and path "/tmp/a b.log".
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || report.files.size() >= kMaxFiles) return fail("bad ");
    const std::string_view path = value.substr(space + 1);
    if (!ParseNumber(value.substr(0, space), INT64_MAX, number) || path.empty() || path.size() > kMaxPathBytes) {
      return fail("bad ");
    }
    // Every path this queue writes is UTF-8 made from UTF-16: one that is
    // not names no file of ours.
    const WString widePath = Wide(path);
    if (Utf16ToUtf8(widePath) != path) return fail("bad ");
    report.files.push_back({widePath, number});
  } else {
    // An unknown key rejects the whole record, so a new field makes the record unreadable to code
    // that does not know it.
    return fail("unknown field ");
  }
  return true;
}

}  // namespace

int64_t BackoffSeconds(int attempts) {
  int64_t wait = kFirstBackoffSeconds;
  // One attempt gives 60 s, two give 120 s, eleven give 61440 s; the twelfth doubling step reaches
  // 122880 s and is cut to 86400 s. The loop stops once the maximum is reached, so a large count
  // neither overflows nor runs long. Zero or fewer attempts also give 60 s.
  for (int i = 1; i < attempts && wait < kMaxBackoffSeconds; ++i) wait *= 2;
  return std::min(wait, kMaxBackoffSeconds);
}

bool PendingReportIsDue(const PendingReport& report, int64_t now) {
  // The order of the tests keeps the subtraction in range: it is reached only with 0 <= now <
  // nextAttempt. At now = 1000, a next attempt at 1060 is not due, while one at 200000 is, being
  // 199000 s ahead and so beyond the longest wait of 86400 s.
  return now < 0 || now >= report.nextAttempt || report.nextAttempt - now > kMaxBackoffSeconds;
}

int64_t NowSeconds(Os& os) {
  std::tm now{};
  if (!os.GetLocalTimeNow(&now)) return -1;
  // mktime reads the broken-down time as local time and reports failure as -1, the same value that
  // callers get when there is no clock.
  const std::time_t seconds = std::mktime(&now);
  return seconds == static_cast<std::time_t>(-1) ? -1 : static_cast<int64_t>(seconds);
}

std::string NewReportId(Os& os) {
  uint8_t bytes[16] = {};
  bool made = false;
  if (Handle rpcrt4 = os.LoadLibraryW(u"rpcrt4.dll")) {
    if (auto create = reinterpret_cast<UuidCreateFn>(os.GetProcAddress(rpcrt4, "UuidCreate"))) {
      UUID uuid{};
      // Any result other than 0 leaves `made` false, so the id then comes from std::random_device,
      // just as when the library or the function is not found.
      if (create(&uuid) == 0) {
        static_assert(sizeof(uuid) == sizeof(bytes));
        std::copy_n(reinterpret_cast<const uint8_t*>(&uuid), sizeof(bytes), bytes);
        made = true;
      }
    }
    os.FreeLibrary(rpcrt4);
  }
  if (!made) {
    // Without the system's generator the id still has to be unique.
    std::random_device device;
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(device());
  }
  // Done for both sources. The UUID is copied in memory order, where its own version digit need
  // not be at the place that the text form prints it. For example, 0xAB becomes 0x4B here, and
  // 0xFF becomes 0xBF in the next line.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // random, version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits, the form
    // IsReportId accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0F];
  }
  return id;
}

std::string FormatPendingRecord(const PendingReport& report) {
  std::string text = std::string(kRecordHeader) + "\n";
  text += "id=" + report.id + "\n";
  text += "url=" + OneLine(report.url, kMaxUrlBytes) + "\n";
  // Negative numbers are written as 0, because ParseNumber takes no minus sign and would call the
  // record damaged. A time of -1, meaning no clock, is thus stored as 0.
  text += "created=" + std::to_string(std::max<int64_t>(report.created, 0)) + "\n";
  text += "attempts=" + std::to_string(std::clamp(report.attempts, 0, kMaxAttempts)) + "\n";
  text += "next=" + std::to_string(std::max<int64_t>(report.nextAttempt, 0)) + "\n";
  text += "error=" + OneLine(report.lastError, kMaxErrorBytes) + "\n";
  for (const PendingFile& file : report.files) {
    text += "file=" + std::to_string(std::max<int64_t>(file.size, 0)) + " " + OneLine(Utf16ToUtf8(file.path), kMaxPathBytes) + "\n";
  }
  return text;
}

std::optional<PendingReport> ParsePendingRecord(std::string_view text, std::string* why) {
  auto fail = [&](const char* what) -> std::optional<PendingReport> {
    if (why) *why = what;
    return std::nullopt;
  };
  if (text.size() > static_cast<size_t>(kMaxRecordBytes)) return fail("too large");
  // Beyond detecting a truncated record, this guarantees that each search for '\n' in the loop
  // finds one. Otherwise `end + 1` would wrap to 0, nothing would be removed from the text, and
  // the loop might not end.
  if (text.empty() || text.back() != '\n') return fail("cut short");
  PendingReport report;
  std::vector<std::string> seen;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kRecordHeader) return fail("not a pending report record");
      first = false;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("a line without a field");
    if (!ApplyField(line.substr(0, equals), line.substr(equals + 1), report, seen, why)) return std::nullopt;
  }
  // "error" and "file" may be absent; the parsed report then has an empty lastError or no files.
  for (const char* required : {"id", "url", "created", "attempts", "next"}) {
    if (std::find(seen.begin(), seen.end(), required) == seen.end()) {
      if (why) *why = std::string("no ") + required;
      return std::nullopt;
    }
  }
  return report;
}

std::string UrlWithoutCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

WString AbsolutePath(Os& os, const WString& path) {
  if (path.empty()) return path;
  std::vector<WCHAR> buffer(path.size() + 256);
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD length = os.GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return path;
    // On success the call returns the length without the NUL, otherwise the size needed with it. A
    // result equal to the buffer's size therefore still means too small. The loop repeats because
    // the current folder, and with it the needed size, can change between two calls.
    if (length < buffer.size()) return WString(buffer.data(), length);
    buffer.resize(length);  // the size it asked for, with the NUL
  }
  return path;
}

int64_t FileSizeOf(Os& os, const WString& path) {
  Handle file = os.CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!IsOpen(file)) return -1;
  HandleCloser closer(os, file);
  int64_t size = -1;
  // -1 also stands for a size that cannot be read. An empty file gives 0, so callers test for a
  // negative value, not for zero.
  return os.GetFileSizeEx(file, &size) ? size : -1;
}

WString PendingFolderPath(Os& os) {
  WString state;
  if (!os.GetUserStateFolder(&state) || state.empty()) return {};
  // The separator is added only when missing, so both forms of the state folder give the same
  // queue path.
  if (state.back() != kPathSeparator) state += kPathSeparator;
  return state + kFolderName + kPathSeparator;
}

// In the user's state folder, not beside the server: every server of the user,
// wherever it is installed, must find the reports that an earlier one kept.
bool PendingQueue::Open() {
  refused_ = false;
  const WString folder = PendingFolderPath(os_);
  if (folder.empty()) return false;
  const WString withoutSeparator = folder.substr(0, folder.size() - 1);
  // The queue holds archives of crashed processes' memory: a folder that
  // someone else owns or may write into is never used.
  if (!os_.MakeOwnerOnlyFolder(withoutSeparator.c_str())) {
    const DWORD error = os_.GetLastError();
    // Tells a folder that was refused from a missing state folder, as Open returns false for both.
    // folder_ is set only after the check has passed.
    refused_ = true;
    log_.Write(FormatWideText(u"Error: the pending reports' folder %s is not used: %s (%d)\n", withoutSeparator.c_str(),
                              error == ERROR_ACCESS_DENIED
                                  ? u"it is not a folder of this user alone"
                                  : os_.ErrorMessageText(error).c_str(),
                              static_cast<int>(error)));
    return false;
  }
  folder_ = folder;
  return true;
}

WString PendingQueue::ArchivePath(const std::string& id) const { return folder_ + Wide(id) + kArchiveExtension; }

WString PendingQueue::RecordPath(const std::string& id) const { return folder_ + Wide(id) + kRecordExtension; }

// The caller owns the returned handle, and closing it releases the lock. The file is opened with
// read and write sharing, so that several processes can have it open at once and LockFileEx alone
// decides who gets the byte. Without LOCKFILE_FAIL_IMMEDIATELY the call waits.
Handle PendingQueue::LockByte(DWORD offset, DWORD flags) {
  const WString path = folder_ + kLockName;
  Handle file = os_.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsOpen(file)) return nullptr;
  OVERLAPPED range{};
  range.Offset = offset;
  if (!os_.LockFileEx(file, flags, 0, 1, 0, &range)) {
    os_.CloseHandle(file);
    return nullptr;
  }
  return file;
}

std::unique_ptr<PendingQueue::Lock> PendingQueue::TryLock() {
  // Only the send byte is taken. Add locks the other byte, so a new report can be stored while a
  // sender is holding this lock through a long upload.
  Handle file = LockByte(kSendByte, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
  if (!file) return nullptr;
  return std::make_unique<Lock>(os_, file);
}

void PendingQueue::RemoveLeftovers() {
  // Held exclusively only while no report is being added: a write under way
  // holds it shared, and its temporary file is not a leftover.
  Handle writers = LockByte(kWriteByte, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
  if (!writers) return;
  HandleCloser closer(os_, writers);
  // Names are collected first and deleted after the search is closed, so the folder does not
  // change under the enumeration.
  std::vector<WString> leftovers;
  WIN32_FIND_DATAW entry{};
  const WString pattern = folder_ + u"*" + kTemporaryExtension;
  Handle find = os_.FindFirstFileW(pattern.c_str(), &entry);
  if (!IsOpen(find)) return;
  {
    FindCloser findCloser(os_, find);
    do {
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) leftovers.emplace_back(entry.cFileName);
    } while (os_.FindNextFileW(find, &entry));
  }
  for (const WString& name : leftovers) {
    const WString path = folder_ + name;
    if (os_.DeleteFileW(path.c_str())) {
      log_.Write(FormatWideText(u"Info: pending reports: the leftover of an interrupted write was removed: %s\n",
                                path.c_str()));
    }
  }
}

DWORD PendingQueue::Add(const PendingReport& report, const uint8_t* archive, uint32_t length) {
  // Without the shared lock (no lock file) the report is still written: a
  // clean-up at that moment can only make this write fail, never lose another.
  Handle writing = LockByte(kWriteByte, 0);
  // Lives until Add returns, so the shared lock covers both writes and the gap between them.
  std::optional<HandleCloser> closer;
  if (writing) closer.emplace(os_, writing);
  // The archive first: a record never names an archive that is not there yet.
  DWORD error = WriteFileAtomically(os_, ArchivePath(report.id), archive, length);
  if (error != ERROR_SUCCESS) return error;
  const std::string record = FormatPendingRecord(report);
  error = WriteFileAtomically(os_, RecordPath(report.id), reinterpret_cast<const uint8_t*>(record.data()),
                              record.size());
  // The archive alone would never be found again, because reports are looked up by their record
  // files. If the archive's own write fails, there is nothing to undo here: WriteFileAtomically
  // has already tried to delete its temporary file.
  if (error != ERROR_SUCCESS) os_.DeleteFileW(ArchivePath(report.id).c_str());
  return error;
}

// Takes no lock itself. The caller needs the one from TryLock, since nothing here keeps
// RemoveLeftovers from deleting the temporary file before it is renamed.
DWORD PendingQueue::Save(const PendingReport& report) {
  const std::string record = FormatPendingRecord(report);
  return WriteFileAtomically(os_, RecordPath(report.id), reinterpret_cast<const uint8_t*>(record.data()),
                             record.size());
}

void PendingQueue::RemoveById(const std::string& id) {
  // The record goes last: a record left without its archive is found and
  // dropped by the next Load, an archive without a record would stay unseen.
  os_.DeleteFileW(ArchivePath(id).c_str());
  os_.DeleteFileW(RecordPath(id).c_str());
}

void PendingQueue::Remove(const PendingReport& report) { RemoveById(report.id); }

namespace {

// The record of `id` in `folder` with its archive's size, or why it is damaged.
std::optional<PendingReport> ReadRecord(Os& os, const WString& folder, const std::string& id, std::string& why) {
  const std::optional<std::string> text = ReadSmallFile(os, folder + Wide(id) + kRecordExtension, kMaxRecordBytes);
  // Stands when the file could not be read; a failed parse replaces it with its own reason. After
  // a successful parse the word is still there, so `why` means something only when no report is
  // returned.
  why = "unreadable";
  std::optional<PendingReport> report = text ? ParsePendingRecord(*text, &why) : std::nullopt;
  // Save and Remove build file names from the id inside the record. A record copied under another
  // name would make them act on a different report's files.
  if (report && report->id != id) {
    why = "its id is not its name";
    report.reset();
  }
  // A missing archive gives -1 and still returns the report: LoadRecord drops such a report, while
  // ListPendingFolder shows it.
  if (report) report->archiveBytes = FileSizeOf(os, folder + Wide(id) + kArchiveExtension);
  return report;
}

// The ids of the records in `folder`: a name that is no report id was never
// written here and is left alone.
std::vector<std::string> RecordIds(Os& os, const WString& folder) {
  std::vector<std::string> ids;
  WIN32_FIND_DATAW entry{};
  const WString pattern = folder + u"*" + kRecordExtension;
  Handle find = os.FindFirstFileW(pattern.c_str(), &entry);
  if (!IsOpen(find)) return ids;
  FindCloser closer(os, find);
  const size_t extension = std::char_traits<WCHAR>::length(kRecordExtension);
  do {
    const WString name(entry.cFileName);
    // The length test keeps the subtraction below from wrapping. A valid name has 43 characters,
    // 36 for the id and 7 for ".report".
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name.size() <= extension) continue;
    const std::string id = Utf16ToUtf8(name.substr(0, name.size() - extension));
    if (IsReportId(id)) ids.push_back(id);
  } while (os.FindNextFileW(find, &entry));
  return ids;
}

bool OldestFirst(const PendingReport& a, const PendingReport& b) {
  // Equal times are ordered by id, so reports created in the same second come out in the same
  // order on each run.
  return a.created != b.created ? a.created < b.created : a.id < b.id;
}

}  // namespace

bool PendingReportsExist(Os& os) {
  const WString folder = PendingFolderPath(os);
  return !folder.empty() && !RecordIds(os, folder).empty();
}

std::vector<PendingListing> ListPendingFolder(Os& os, const WString& folder) {
  std::vector<PendingListing> listing;
  for (const std::string& id : RecordIds(os, folder)) {
    PendingListing entry;
    entry.id = id;
    entry.report = ReadRecord(os, folder, id, entry.damage);
    if (entry.report) {
      entry.archiveBytes = entry.report->archiveBytes;
      // ReadRecord leaves its initial "unreadable" in place on success, which would otherwise show
      // up as damage on a good entry.
      entry.damage.clear();
    } else {
      entry.archiveBytes = FileSizeOf(os, folder + Wide(id) + kArchiveExtension);
    }
    listing.push_back(std::move(entry));
  }
  std::sort(listing.begin(), listing.end(), [](const PendingListing& a, const PendingListing& b) {
    // Readable entries sort before damaged ones. Past this line both entries have a report or
    // neither has, so testing `a` is enough before dereferencing both.
    if (a.report.has_value() != b.report.has_value()) return a.report.has_value();
    return a.report ? OldestFirst(*a.report, *b.report) : a.id < b.id;
  });
  return listing;
}

std::optional<PendingReport> PendingQueue::LoadRecord(const std::string& id) {
  std::string why;
  std::optional<PendingReport> report = ReadRecord(os_, folder_, id, why);
  if (report && report->archiveBytes < 0) why = "its archive is gone";
  if (!report || report->archiveBytes < 0) {
    log_.Write(FormatWideText(u"Error: pending report %s dropped, %s\n", RecordPath(id).c_str(), Wide(why).c_str()));
    // Loading can delete, so it belongs under the lock from TryLock. A report being added at that
    // moment is not mistaken for one without an archive, because Add makes the archive visible
    // before the record.
    RemoveById(id);
    return std::nullopt;
  }
  return report;
}

std::vector<PendingReport> PendingQueue::Load() {
  std::vector<PendingReport> reports;
  for (const std::string& id : RecordIds(os_, folder_)) {
    if (auto report = LoadRecord(id)) reports.push_back(std::move(*report));
  }
  std::sort(reports.begin(), reports.end(), OldestFirst);
  return reports;
}

// Expects `reports` as Load returns it: oldest first, since dropping starts at the front, and with
// archiveBytes filled in, since the sum depends on it.
void PendingQueue::ApplyLimits(std::vector<PendingReport>& reports, const PendingLimits& limits,
                               int64_t incomingBytes) {
  // A report about to be added counts as one of them already.
  const bool incoming = incomingBytes >= 0;
  int64_t bytes = incoming ? incomingBytes : 0;
  for (const PendingReport& report : reports) bytes += report.archiveBytes;
  const size_t maxCount = static_cast<size_t>(std::max(limits.maxCount, 0));
  size_t dropped = 0;
  // With a maximum of 50, 50 stored reports and one incoming, the count is 51 and one report is
  // dropped; then 50 - 1 + 1 is within the limit. The loop also ends when no report is left, even
  // if the incoming one alone exceeds maxBytes. A maxCount of zero or less drops them all.
  while (dropped < reports.size() &&
         (reports.size() - dropped + (incoming ? 1 : 0) > maxCount || bytes > limits.maxBytes)) {
    const PendingReport& oldest = reports[dropped++];
    bytes -= oldest.archiveBytes;
    log_.Write(FormatWideText(u"Info: pending report %s is no longer retried, the queue holds more than %d reports "
                              u"or %lld bytes\n",
                              Wide(oldest.id).c_str(), limits.maxCount, static_cast<long long>(limits.maxBytes)));
    for (const PendingFile& file : oldest.files) {
      // Only files that can still be opened are named, so the log does not point to ones that have
      // since gone.
      if (FileSizeOf(os_, file.path) >= 0) {
        log_.Write(FormatWideText(u"Info: pending report %s: file stays on disk, not sent: %s\n",
                                  Wide(oldest.id).c_str(), file.path.c_str()));
      }
    }
    Remove(oldest);
  }
  // Erased in one go after the loop, because `oldest` refers into the vector while its files are
  // being logged and removed.
  reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(dropped));
}

}  // namespace crash
