// The report job's optional log: off unless the client asks for it, emptied by
// the job's first line, then appended to. Text arrives as UTF-16 and reaches the
// file in the system ANSI code page, exactly as given (callers end their lines).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/os.h"
#include "report/text_converter.h"

namespace crash {

class ReportLog {
 public:
  explicit ReportLog(Os& os) : converter(os), os_(os) {}
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;

  // Writes the text when the log is enabled; failures lose the text silently.
  void Write(const WCHAR* text);
  void Write(const WString& text) { Write(text.c_str()); }
  // Writes the text whether the log is enabled or not, and as UTF-8 to the
  // process's standard output (the server's output): for what must leave a
  // trace, such as a report that is lost. A log that is not enabled is only
  // appended to (an earlier job's lines stay); one that is, as Write does.
  void WriteAlways(const WCHAR* text);
  void WriteAlways(const WString& text) { WriteAlways(text.c_str()); }

  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  WString path = u"./DumpError.log";
  bool opened = false;
  std::unique_ptr<std::FILE, FileCloser> file;
  TextConverter converter;
  bool enabled = false;

 private:
  void WriteAnsi(const WCHAR* text);

  Os& os_;
};

}  // namespace crash
