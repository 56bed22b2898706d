#include "app/line_writer.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/standard_output.h"

namespace crash {
namespace {

void WriteToLineWriter(void* writer, const char* data, size_t size) {
  static_cast<LineWriter*>(writer)->Write(std::string_view(data, size));
}

}  // namespace

LineWriter& LineWriter::Install() {
  standard_output::SurviveGoneReader();
  auto* writer = new LineWriter(standard_output::Duplicate());
  if (writer->output_ >= 0) {
    try {
      std::thread([writer] { writer->Run(); }).detach();
      writer->running_ = true;
    } catch (const std::system_error&) {
      // Without its thread nothing is delivered: the lines are dropped.
    }
  }
  standard_output::RouteStdoutTo(WriteToLineWriter, writer);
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

// Delivery blocks while the reader is slow; that holds up only this thread.
// Text that cannot be written (the reader has gone) is lost.
void LineWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty(); });
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    delivering_ = true;
    lock.unlock();
    standard_output::WriteAll(output_, text.data(), text.size());
    lock.lock();
    queuedBytes_ -= text.size();
    delivering_ = false;
    changed_.notify_all();
  }
}

}  // namespace crash
