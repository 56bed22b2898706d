// Reading a child's output line by line, with a time-out.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace crash::testing {

// The next line from `fd` (without its line break), keeping what follows it in
// `buffer`; "" when the output ends or the time runs out.
inline std::string ReadLineFrom(int fd, std::string& buffer, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return "";
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace crash::testing
