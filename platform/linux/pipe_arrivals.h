// The clients waiting for the pipe's one instance.
//
// The kernel's listen queue hands out connections strictly in order, so one
// peer that connects and then stays silent would keep every later client
// waiting behind it. The pipe instead takes in whatever waits and serves next
// the oldest connection that has already sent something (or hung up), else the
// oldest one. Running out of descriptors or memory while taking a connection
// in is passing: accepting rests a moment and then goes on.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/linux/handles.h"

namespace crash::linux_impl {

class PipeArrivals {
 public:
  // The most connections kept waiting; beyond it the oldest silent one goes.
  static constexpr size_t kMaxWaiting = 64;
  // How long accepting rests after a shortage of descriptors or memory.
  static constexpr int kPauseMs = 100;

  enum class Outcome { Taken, None, Failed };
  struct Result {
    Outcome outcome;
    int error = 0;  // errno of a failure
  };

  // `listener`: a non-blocking listening socket, owned by the caller.
  explicit PipeArrivals(int listener) : listener_(listener) {}

  // Takes in what waits on the listener and hands out the connection to serve
  // next with its peer's credentials. Never blocks; None when nobody waits.
  Result Take(Fd* connection, ucred* peer);
  // Milliseconds until accepting goes on after a shortage; 0 when it may now.
  int PauseLeftMs();

 private:
  struct Waiting {
    Fd fd;
    ucred peer;
  };
  int AcceptWaiting();
  int PauseLeftMsLocked() const;
  // The index of the oldest connection with something to read (or an end),
  // or of the oldest without when `ready` is false; waiting_.size() if none.
  size_t Oldest(bool ready) const;

  int listener_;
  std::mutex mutex_;
  std::deque<Waiting> waiting_;
  std::chrono::steady_clock::time_point resumeAt_{};
};

}  // namespace crash::linux_impl
