// The server's standard output, written by a thread of its own.
//
// The server's lines are a courtesy to whoever reads its output: the server
// shares that descriptor with the application that started it, and its reader
// may have gone or may never read. Writing a line therefore only queues it;
// the writer thread delivers the queue in order, and a line that does not fit
// in the queue is dropped. Nothing the server does waits for its output, a
// reader that has gone costs no signal, and the inherited descriptor's flags
// are never touched.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace crash {

class LineWriter {
 public:
  // The most text waiting for delivery; more is dropped.
  static constexpr size_t kMaxQueuedBytes = 64 * 1024;

  // Takes over the process's standard output: the three server lines and
  // whatever the process prints to stdout from now on go through one writer.
  // Made once, lives until the process ends.
  static LineWriter& Install();

  // Queues one line and its line break.
  void WriteLine(std::string_view line);
  // Queues text as it is.
  void Write(std::string_view text);
  // Waits up to `timeoutMs` until everything queued has been delivered or
  // dropped; false when the output still blocks.
  bool Drain(int timeoutMs);

 private:
  explicit LineWriter(int output) : output_(output) {}
  void Run();

  const int output_;  // a duplicate of the inherited standard output, or -1
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool delivering_ = false;
  bool running_ = false;
};

}  // namespace crash
