#include "report/report_log.h"

#include <cstring>

namespace crash {

void ReportLog::WriteAnsi(const WCHAR* text) {
  const char* ansi = converter.ToAnsi(text);
  if (!ansi || !file) return;
  const size_t length = std::strlen(ansi);
  if (length > 0) std::fwrite(ansi, length, 1, file.get());
}

void ReportLog::Write(const WCHAR* text) {
  if (!enabled) return;
  if (opened) {
    WriteAnsi(text);
    return;
  }
  file.reset();
  // The first line of a job starts the file afresh.
  if (std::FILE* truncate = os_._wfopen(path.c_str(), u"w+")) std::fclose(truncate);
  file.reset(os_._wfopen(path.c_str(), u"a+"));
  const char* ansi = converter.ToAnsi(text);
  if (!file) return;
  if (ansi) {
    const size_t length = std::strlen(ansi);
    if (length > 0) std::fwrite(ansi, length, 1, file.get());
  }
  opened = true;
}

}  // namespace crash
