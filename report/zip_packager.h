// The compression stage: saves the report text with the dump (or in a context
// file) and packs every listed file into a time-named archive beside the
// executable.
#pragma once

namespace crash {

class CrashReportJob;

class ZipPackager {
 public:
  // False only when the copy buffer cannot be had; single files and the
  // archive itself may still have failed (the log says which).
  bool CompressFiles(CrashReportJob& job);
};

}  // namespace crash
