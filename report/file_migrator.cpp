#include "report/file_migrator.h"

#include "common/format_text.h"
#include "report/crash_report_job.h"

namespace crash {
namespace {

constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;

// Every file lands directly in the directory; the doubled separator is read as one.
WString TargetOf(Os& os, const WString& migrateDir, const WString& source) {
  const WCHAR* name = os.PathFindFileNameW(source.c_str());
  return migrateDir + u"//" + (name ? name : u"");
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
    const WString target = TargetOf(os, job.migrateDir, source);
    if (!os.MoveFileExW(source.c_str(), target.c_str(), kMoveFlags)) {
      job.log.Write(FormatWideText(u"Error: migrate log file failed, source path: %s\n", source.c_str()));
    }
  }
  if (includeArchive) {
    const WString target = TargetOf(os, job.migrateDir, job.zipPath);
    if (!os.MoveFileExW(job.zipPath.c_str(), target.c_str(), kMoveFlags)) {
      const DWORD error = os.GetLastError();
      job.log.Write(FormatWideText(u"Error: migrate zipfile failed, source path: %s, errorCode: %d \n",
                                   job.zipPath.c_str(), static_cast<int>(error)));
    }
  }
  job.log.Write(u"Info: migrate file complete!\n");
  return true;
}

}  // namespace crash
