// Moves what a report run leaves behind into the client's migration directory.
#pragma once

namespace crash {

class CrashReportJob;

class FileMigrator {
 public:
  // Moves every listed file and, when asked, the archive. False when the
  // directory could not be made and nothing was moved.
  bool MigrateFiles(CrashReportJob& job, bool includeArchive);
};

}  // namespace crash
