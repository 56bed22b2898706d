#include "app/line_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace crash {
namespace {

ssize_t WriteToLineWriter(void* cookie, const char* data, size_t size) {
  static_cast<LineWriter*>(cookie)->Write(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

}  // namespace

LineWriter& LineWriter::Install() {
  // A reader that has gone makes a write fail with EPIPE instead of ending
  // the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  std::fflush(stdout);
  // Our own descriptor for the output: a descriptor that later takes number 1
  // is never written to. A duplicate shares the flags; they are not changed.
  auto* writer = new LineWriter(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (writer->output_ >= 0) {
    try {
      std::thread([writer] { writer->Run(); }).detach();
      writer->running_ = true;
    } catch (const std::system_error&) {
      // Without its thread nothing is delivered: the lines are dropped.
    }
  }
  // What the process prints to stdout goes to the writer line by line.
  cookie_io_functions_t functions{};
  functions.write = WriteToLineWriter;
  if (FILE* stream = ::fopencookie(writer, "w", functions)) {
    std::setvbuf(stream, nullptr, _IOLBF, 1024);
    stdout = stream;
  }
  return *writer;
}

void LineWriter::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  Write(text);
}

void LineWriter::Write(std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || queuedBytes_ + text.size() > kMaxQueuedBytes) return;
    queue_.emplace_back(text);
    queuedBytes_ += text.size();
  }
  changed_.notify_all();
}

bool LineWriter::Drain(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return queue_.empty() && !delivering_; });
}

void LineWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty(); });
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    delivering_ = true;
    lock.unlock();
    Deliver(text);
    lock.lock();
    queuedBytes_ -= text.size();
    delivering_ = false;
    changed_.notify_all();
  }
}

// Blocks while the reader is slow; that holds up only this thread. Text that
// cannot be written (the reader has gone, the output was closed) is lost.
void LineWriter::Deliver(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(output_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace crash
