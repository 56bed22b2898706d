#include "platform/linux/thread_pool_waits.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace crash::linux_impl {

namespace {

using Clock = std::chrono::steady_clock;
using Registration = std::shared_ptr<WaitRegistration>;
using State = WaitRegistration::State;

class WaitLoop {
 public:
  // Created on first use and never destroyed: its threads may still run while
  // the process exits.
  static WaitLoop& Instance() {
    static auto* loop = new WaitLoop();
    return *loop;
  }

  bool Start(const Registration& registration) {
    std::lock_guard lock(mutex_);
    if (!StartThreadsLocked()) return false;
    registration->id = nextId_++;
    if (!WatchLocked(*registration)) return false;
    waits_.emplace(registration->id, registration);
    SetDeadlineLocked(*registration);
    return true;
  }

  void Cancel(WaitRegistration& registration, bool awaitCallback) {
    Registration finished;
    std::unique_lock lock(mutex_);
    registration.cancelled = true;
    // A queued callback is dropped when a thread takes it; a running one
    // finishes the registration once it returns.
    if (registration.state == State::Armed || registration.state == State::Queued) {
      finished = FinishLocked(registration);
    }
    if (awaitCallback && registration.runner != std::this_thread::get_id()) {
      callbackReturned_.wait(lock, [&] { return registration.state != State::Running; });
    }
    lock.unlock();
    // `finished` lets go of the object here, outside the lock.
  }

 private:
  struct Work {
    Registration registration;
    bool timedOut;
  };

  static constexpr size_t kMaxThreads = 256;
  // How long a callback thread beyond the first waits for work before it ends.
  static constexpr auto kKeepAlive = std::chrono::seconds(10);
  static constexpr uint64_t kWakeKey = 0;
  static constexpr int kEventsPerWait = 64;

  // The loop thread and the first callback thread; false with the last error.
  bool StartThreadsLocked() {
    if (!epoll_.valid()) {
      Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
      Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!epoll.valid() || !wake.valid()) {
        SetLastErrorFromErrno(errno);
        return false;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kWakeKey;
      if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
      }
      epoll_ = std::move(epoll);
      wake_ = std::move(wake);
    }
    try {
      if (!loopRunning_) {
        std::thread([this] { RunLoop(); }).detach();
        loopRunning_ = true;
      }
      if (threads_ == 0) StartCallbackThreadLocked();
    } catch (const std::system_error&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    return true;
  }

  // Throws std::system_error when no thread can start.
  void StartCallbackThreadLocked() {
    std::thread([this] { RunCallbacks(); }).detach();
    ++threads_;
    ++idle_;  // counted as waiting for work from the start
  }

  // Puts the registration's descriptor into the epoll set, armed for one report.
  bool WatchLocked(WaitRegistration& registration) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = registration.id;
    const int fd = registration.object->WaitDescriptor();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) {
      registration.watched = fd;
      return true;
    }
    // The set holds each descriptor once: another wait on the same object
    // watches a copy of it.
    if (errno == EEXIST) {
      Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (copy.valid() && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, copy.get(), &event) == 0) {
        registration.watched = copy.get();
        registration.duplicate = std::move(copy);
        return true;
      }
    }
    SetLastErrorFromErrno(errno);
    return false;
  }

  void SetDeadlineLocked(WaitRegistration& registration) {
    if (registration.milliseconds == INFINITE) return;
    registration.deadline = Clock::now() + std::chrono::milliseconds(registration.milliseconds);
    registration.hasDeadline = true;
    const bool earliest = deadlines_.empty() || registration.deadline < deadlines_.begin()->first;
    deadlines_.emplace(registration.deadline, registration.id);
    if (earliest) WakeLoop();
  }

  void ClearDeadlineLocked(WaitRegistration& registration) {
    if (!registration.hasDeadline) return;
    deadlines_.erase({registration.deadline, registration.id});
    registration.hasDeadline = false;
  }

  void WakeLoop() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  // Watches the registration again after its callback, with a fresh time-out.
  void RearmLocked(WaitRegistration& registration) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = registration.id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, registration.watched, &event);
    registration.state = State::Armed;
    SetDeadlineLocked(registration);
  }

  // The registration leaves the loop for good; the caller lets go of the
  // returned reference once the lock is released.
  Registration FinishLocked(WaitRegistration& registration) {
    registration.state = State::Done;
    ClearDeadlineLocked(registration);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, registration.watched, nullptr);
    Registration owned;
    if (auto it = waits_.find(registration.id); it != waits_.end()) {
      owned = std::move(it->second);
      waits_.erase(it);
    }
    return owned;
  }

  // Hands the registration's callback to a thread, starting one when every
  // thread is busy.
  void QueueLocked(const Registration& registration, bool timedOut) {
    registration->state = State::Queued;
    ClearDeadlineLocked(*registration);
    if ((registration->flags & WT_EXECUTEINWAITTHREAD) && StartWaitThreadLocked()) {
      waitThreadQueue_.push_back({registration, timedOut});
      waitThreadWork_.notify_one();
      return;
    }
    queue_.push_back({registration, timedOut});
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      try {
        StartCallbackThreadLocked();
      } catch (const std::system_error&) {
        // The callback waits for the next thread that becomes free.
      }
    }
    workReady_.notify_one();
  }

  void RunLoop() {
    epoll_event events[kEventsPerWait];
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (!deadlines_.empty()) {
          const auto left = deadlines_.begin()->first - Clock::now();
          // Rounded up, so that a time-out never fires before its deadline.
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          timeout = ms > 0 ? static_cast<int>(std::min<int64_t>(ms, INT32_MAX)) : 0;
        }
      }
      const int count = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
      if (count < 0 && errno != EINTR) continue;
      std::lock_guard lock(mutex_);
      for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeKey) {
          uint64_t value;
          [[maybe_unused]] ssize_t n = ::read(wake_.get(), &value, sizeof value);
          continue;
        }
        OnSignalledLocked(events[i].data.u64);
      }
      OnDeadlinesLocked();
    }
  }

  void OnSignalledLocked(uint64_t id) {
    auto it = waits_.find(id);
    if (it == waits_.end() || it->second->state != State::Armed) return;
    const Registration& registration = it->second;
    // An auto-reset event's signal may have been taken by another waiter.
    if (!registration->object->ConsumeSignal()) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u64 = id;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, registration->watched, &event);
      return;
    }
    QueueLocked(registration, false);
  }

  void OnDeadlinesLocked() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const uint64_t id = deadlines_.begin()->second;
      auto it = waits_.find(id);
      if (it == waits_.end()) {
        deadlines_.erase(deadlines_.begin());
        continue;
      }
      QueueLocked(it->second, true);  // clears the deadline
    }
  }

  void RunCallbacks() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        // The first thread stays; others end after a while without work.
        const bool work = threads_ == 1 ? (workReady_.wait(lock, [&] { return !queue_.empty(); }), true)
                                        : workReady_.wait_for(lock, kKeepAlive, [&] { return !queue_.empty(); });
        if (!work) {
          if (threads_ > 1) {
            --threads_;
            --idle_;
            return;
          }
          continue;
        }
      }
      Work work = std::move(queue_.front());
      queue_.pop_front();
      if (work.registration->state != State::Queued) continue;  // cancelled meanwhile
      --idle_;
      RunLocked(lock, std::move(work));
      ++idle_;
    }
  }

  // Callbacks registered with WT_EXECUTEINWAITTHREAD run one after another on
  // one thread of their own, as Windows runs them on the wait thread: one
  // that takes long holds up every other such callback. False when that
  // thread cannot start (the callback then runs on the pool).
  bool StartWaitThreadLocked() {
    if (waitThreadRunning_) return true;
    try {
      std::thread([this] { RunWaitThread(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    waitThreadRunning_ = true;
    return true;
  }

  void RunWaitThread() {
    std::unique_lock lock(mutex_);
    for (;;) {
      waitThreadWork_.wait(lock, [&] { return !waitThreadQueue_.empty(); });
      Work work = std::move(waitThreadQueue_.front());
      waitThreadQueue_.pop_front();
      if (work.registration->state != State::Queued) continue;  // cancelled meanwhile
      RunLocked(lock, std::move(work));
    }
  }

  // Runs one queued callback with the lock released; holds the lock again on return.
  void RunLocked(std::unique_lock<std::mutex>& lock, Work work) {
    Registration registration = std::move(work.registration);
    registration->state = State::Running;
    registration->runner = std::this_thread::get_id();
    lock.unlock();
    registration->callback(registration->context, work.timedOut ? 1 : 0);
    lock.lock();
    registration->runner = {};
    Registration finished;
    if (registration->cancelled || (registration->flags & WT_EXECUTEONLYONCE)) {
      finished = FinishLocked(*registration);
    } else {
      RearmLocked(*registration);
    }
    callbackReturned_.notify_all();
    lock.unlock();
    finished.reset();
    registration.reset();
    lock.lock();
  }

  std::mutex mutex_;
  Fd epoll_;
  Fd wake_;
  bool loopRunning_ = false;
  uint64_t nextId_ = 1;  // 0 is the wake descriptor's key
  std::unordered_map<uint64_t, Registration> waits_;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  std::deque<Work> queue_;
  std::deque<Work> waitThreadQueue_;
  bool waitThreadRunning_ = false;
  std::condition_variable waitThreadWork_;
  size_t threads_ = 0;  // callback threads
  size_t idle_ = 0;     // of them, those not running a callback
  std::condition_variable workReady_;
  std::condition_variable callbackReturned_;
};

}  // namespace

bool StartWait(const std::shared_ptr<WaitRegistration>& registration) {
  return WaitLoop::Instance().Start(registration);
}

void CancelWait(WaitRegistration& registration, bool awaitCallback) {
  WaitLoop::Instance().Cancel(registration, awaitCallback);
}

}  // namespace crash::linux_impl
