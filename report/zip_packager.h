// The compression stage: saves the report text with the dump (or in a context
// file) and packs every listed file into a time-named archive beside the
// executable.
#pragma once

namespace crash {

class CrashReportJob;

class ZipPackager {
 public:
  // False when no sound archive was made: the copy buffer could not be had,
  // or an entry or the archive could not be written in full (that archive is
  // deleted). True otherwise, also when single files were left out or the
  // archive could not be created at all (the log says which); the job's
  // packedFiles then names the files the archive holds in full.
  bool CompressFiles(CrashReportJob& job);
};

}  // namespace crash
