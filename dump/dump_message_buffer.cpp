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
  if (line.size() + 1 >= kCapacity) {
    text_ = '\n';
    text_.append(line, 0, kCapacity - 1);
    return;
  }
  if (text_.size() + line.size() + 1 > kCapacity) {
    // Keep the most recent lines: drop from the front up to a line's start.
    const size_t excess = text_.size() + line.size() + 1 - kCapacity;
    const size_t start = text_.find('\n', excess);
    text_.erase(0, start == std::string::npos ? text_.size() : start);
  }
  text_ += '\n';
  text_ += line;
}

std::string DumpMessageBuffer::MessageText() const {
  std::lock_guard guard(lock_);
  return text_;
}

}  // namespace crash
