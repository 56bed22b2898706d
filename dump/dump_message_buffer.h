// The process-wide text of the dump side's info and error lines.
#pragma once

#include <mutex>
#include <string>

namespace crash {

class DumpMessageBuffer {
 public:
  // The one buffer of the process: empty at first use, never cleared.
  static DumpMessageBuffer& Instance();

  // Formats the line; a non-empty result is appended as "\n" + line. Appends
  // and reads from threads that run at the same time never interleave.
  void AppendMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A copy of the whole text.
  std::string MessageText() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
};

}  // namespace crash
