// The process-wide text of the dump side's info and error lines.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "common/attributes.h"

namespace crash {

class DumpMessageBuffer {
 public:
  // The most text the buffer keeps: every dump and report carries it, so one
  // client's flood of error lines must not grow every later dump without end.
  static constexpr size_t kCapacity = 64 * 1024;

  // The one buffer of the process: empty at first use, never cleared.
  static DumpMessageBuffer& Instance();

  // Formats the line; a non-empty result is appended as "\n" + line. Once the
  // text would pass kCapacity, whole lines are dropped from its front (a
  // single line longer than that is cut to fit). Appends and reads from
  // threads that run at the same time never interleave.
  void AppendMessage(const char* format, ...) CRASH_PRINTF_FORMAT(2, 3);
  // A copy of the whole text.
  std::string MessageText() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
};

}  // namespace crash
