#include "dump/dump_message_buffer.h"

#include <cstdarg>

#include "common/format_text.h"

namespace crash {

DumpMessageBuffer& DumpMessageBuffer::Instance() {
  // Never destroyed: request threads may still append while the process exits.
  static auto* buffer = new DumpMessageBuffer;
  return *buffer;
}

void DumpMessageBuffer::AppendMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = FormatTextV(format, args);
  va_end(args);
  if (line.empty()) return;
  std::lock_guard guard(lock_);
  text_ += '\n';
  text_ += line;
}

std::string DumpMessageBuffer::MessageText() const {
  std::lock_guard guard(lock_);
  return text_;
}

}  // namespace crash
