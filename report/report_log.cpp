/*
 * Converts each text and appends it to the log file. The first Write that finds the log enabled
 * empties the file and keeps a handle open for later ones, while WriteAlways on a disabled log
 * opens and closes its own and leaves that state alone.
 */
#include "report/report_log.h"

#include <cstdio>
#include <cstring>

#include "platform/utf.h"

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
  // The opened flag stays false here, so the next Write tries to empty and open the file again.
  if (!file) return;
  if (ansi) {
    const size_t length = std::strlen(ansi);
    if (length > 0) std::fwrite(ansi, length, 1, file.get());
  }
  opened = true;
}

void ReportLog::WriteAlways(const WCHAR* text) {
  const std::string utf8 = Utf16ToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
  if (enabled) {
    Write(text);
    return;
  }
  const char* ansi = converter.ToAnsi(text);
  if (!ansi) return;
  if (std::FILE* append = os_._wfopen(path.c_str(), u"a+")) {
    std::fwrite(ansi, std::strlen(ansi), 1, append);
    std::fclose(append);
  }
}

}  // namespace crash
