#include "report/file_migrator.h"

#include <string>

#include "common/format_text.h"
#include "report/crash_report_job.h"

namespace crash {
namespace {

// A moved file never replaces one that is there already (an earlier report's
// file of the same name): it gets a name of its own instead.
constexpr DWORD kMoveFlags = MOVEFILE_COPY_ALLOWED;
constexpr int kMaxNameSuffix = 9999;

// Every file lands directly in the directory; the doubled separator is read as one.
WString TargetOf(Os& os, const WString& migrateDir, const WString& source) {
  const WCHAR* name = os.PathFindFileNameW(source.c_str());
  return migrateDir + u"//" + (name ? name : u"");
}

// "name-N.ext" for "name.ext" (a leading dot does not start an extension).
WString WithSuffix(const WString& target, size_t nameStart, int number) {
  const size_t dot = target.rfind(u'.');
  const size_t cut = dot == WString::npos || dot <= nameStart ? target.size() : dot;
  WString suffix = u"-";
  for (char c : std::to_string(number)) suffix += static_cast<WCHAR>(c);
  return target.substr(0, cut) + suffix + target.substr(cut);
}

// Moves the file to its target, or to the first free suffixed name beside it;
// `movedTo` gets the name it took.
bool MoveWithoutReplacing(Os& os, const WString& migrateDir, const WString& source, WString* movedTo = nullptr) {
  const WString target = TargetOf(os, migrateDir, source);
  const size_t nameStart = migrateDir.size() + 2;
  for (int number = 0; number <= kMaxNameSuffix; ++number) {
    const WString candidate = number == 0 ? target : WithSuffix(target, nameStart, number);
    if (os.MoveFileExW(source.c_str(), candidate.c_str(), kMoveFlags)) {
      if (movedTo) *movedTo = candidate;
      return true;
    }
    const DWORD error = os.GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

}  // namespace

bool FileMigrator::MigrateFiles(CrashReportJob& job, bool includeArchive) {
  if (job.migrateDir.empty()) return true;
  Os& os = job.os();
  const WCHAR* dir = job.migrateDir.c_str();
  job.log.Write(u"Info: Begin to migrate file!\n");

  const int created = os.SHCreateDirectoryExW(nullptr, dir, nullptr);
  switch (created) {
    case 0:
      break;
    case static_cast<int>(ERROR_PATH_NOT_FOUND):
      job.log.Write(FormatWideText(u"Error:migrate file - create file failed!, path: %s ,path invalid\n", dir));
      return false;
    case static_cast<int>(ERROR_FILENAME_EXCED_RANGE):
      job.log.Write(
          FormatWideText(u"Error:migrate file - create file failed!, path: %s ,path len out of range\n", dir));
      return false;
    case static_cast<int>(ERROR_ALREADY_EXISTS):
      job.log.Write(FormatWideText(u"Info:migrate file - create file failed!, path: %s, file already exist\n", dir));
      break;
    default:
      job.log.Write(
          FormatWideText(u"Info:migrate file - create file failed!, path: %s ,error code: %d\n", dir, created));
      break;
  }

  for (const WString& source : job.fileList) {
    WString target;
    if (MoveWithoutReplacing(os, job.migrateDir, source, &target)) {
      job.migratedTo[source] = target;
    } else {
      job.log.Write(FormatWideText(u"Error: migrate log file failed, source path: %s\n", source.c_str()));
    }
  }
  if (includeArchive) {
    if (!MoveWithoutReplacing(os, job.migrateDir, job.zipPath)) {
      const DWORD error = os.GetLastError();
      job.log.Write(FormatWideText(u"Error: migrate zipfile failed, source path: %s, errorCode: %d \n",
                                   job.zipPath.c_str(), static_cast<int>(error)));
    }
  }
  job.log.Write(u"Info: migrate file complete!\n");
  return true;
}

}  // namespace crash
