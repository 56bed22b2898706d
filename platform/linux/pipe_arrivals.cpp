/*
 * Each Take first moves waiting connections from the listener into a queue kept in arrival order,
 * then removes one entry to serve. A lasting accept error is therefore reported only once that
 * queue is empty. One mutex guards the queue and the resume time, and the private helpers rely on
 * their caller holding it.
 */
#include "platform/linux/pipe_arrivals.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace crash::linux_impl {
namespace {

// A bound on one round of taking in, so that a steady stream of new
// connections cannot keep the pipe from serving.
constexpr int kMaxAcceptsAtOnce = 256;

bool Passing(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

}  // namespace

PipeArrivals::Result PipeArrivals::Take(Fd* connection, ucred* peer) {
  std::lock_guard lock(mutex_);
  const int error = AcceptWaiting();
  if (waiting_.empty()) return error ? Result{Outcome::Failed, error} : Result{Outcome::None};
  size_t chosen = Oldest(true);
  // Everyone is silent or poll failed: the front entry has waited longest.
  if (chosen == waiting_.size()) chosen = 0;
  *connection = std::move(waiting_[chosen].fd);
  *peer = waiting_[chosen].peer;
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(chosen));
  return {Outcome::Taken};
}

int PipeArrivals::PauseLeftMs() {
  std::lock_guard lock(mutex_);
  return PauseLeftMsLocked();
}

int PipeArrivals::PauseLeftMsLocked() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(resumeAt_ - std::chrono::steady_clock::now()).count();
  // A remainder under one millisecond truncates to 0, which AcceptWaiting also takes as the end of
  // the pause.
  return left > 0 ? static_cast<int>(left) : 0;
}

// The errno of a lasting failure of the listener, else 0.
int PipeArrivals::AcceptWaiting() {
  if (PauseLeftMsLocked() > 0) return 0;
  for (int i = 0; i < kMaxAcceptsAtOnce; ++i) {
    Fd accepted(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted.valid()) {
      const int err = errno;
      // These end one attempt, not the listener, yet still use up one of the round's turns.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;
      if (Passing(err)) {
        resumeAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPauseMs);
        return 0;
      }
      return err;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    if (waiting_.size() >= kMaxWaiting) {
      // Making room before the push keeps the queue at 64 or fewer; if all have sent something,
      // the front one goes.
      size_t dropped = Oldest(false);
      if (dropped == waiting_.size()) dropped = 0;
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    waiting_.push_back({std::move(accepted), credentials});
  }
  return 0;
}

size_t PipeArrivals::Oldest(bool ready) const {
  std::vector<pollfd> fds;
  fds.reserve(waiting_.size());
  for (const Waiting& w : waiting_) fds.push_back({w.fd.get(), POLLIN | POLLRDHUP, 0});
  if (::poll(fds.data(), fds.size(), 0) < 0) return waiting_.size();
  for (size_t i = 0; i < fds.size(); ++i) {
    // poll reports POLLHUP and POLLERR unasked, so a dead connection counts as ready too.
    if ((fds[i].revents != 0) == ready) return i;
  }
  return waiting_.size();
}

}  // namespace crash::linux_impl
