// Thread-pool waits (RegisterWaitForSingleObject) of the Linux implementation.
//
// Every registration is watched by one event loop: an epoll set over the wait
// descriptors of the registered objects (an event's pipe, a process's pidfd),
// with the nearest time-out as its own time-out. A signalled or timed-out wait
// is handed to a small pool of callback threads. The pool starts a thread
// whenever a callback is due and every thread is busy, so one long callback (a
// dump) never holds up another registration's; threads beyond the first end
// after a while without work. Callbacks registered with WT_EXECUTEINWAITTHREAD
// run one after another on a thread of their own, as Windows runs them on its
// wait thread, so that a long one holds up the others here as it does there.
// A thousand registrations cost one loop thread,
// a callback thread or two, and a descriptor only where two waits watch the
// same object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "platform/linux/handles.h"

namespace crash::linux_impl {

// One registration, behind the wait handle RegisterWaitForSingleObject returns.
class WaitRegistration : public HandleObject {
 public:
  WaitRegistration(std::shared_ptr<HandleObject> object, WAITORTIMERCALLBACK callback, void* context,
                   DWORD milliseconds, DWORD flags)
      : object(std::move(object)), callback(callback), context(context), milliseconds(milliseconds), flags(flags) {}

  // Where the registration stands; every field below is guarded by the loop's lock.
  enum class State {
    Armed,    // watched by the loop
    Queued,   // its callback waits for a thread
    Running,  // its callback runs on `runner`
    Done,     // cancelled, or a one-shot wait that has fired: never called again
  };

  const std::shared_ptr<HandleObject> object;
  const WAITORTIMERCALLBACK callback;
  void* const context;
  const DWORD milliseconds;
  const DWORD flags;

  uint64_t id = 0;      // the epoll key
  int watched = -1;     // the descriptor in the epoll set
  Fd duplicate;         // its own copy when another wait watches the same descriptor
  State state = State::Armed;
  bool cancelled = false;
  bool hasDeadline = false;
  std::chrono::steady_clock::time_point deadline{};
  std::thread::id runner{};
};

// Starts watching the registration's object (which has a wait descriptor);
// its callbacks may run before this returns. False with the last error set
// when the loop or its first callback thread cannot start, or the descriptor
// cannot be watched.
bool StartWait(const std::shared_ptr<WaitRegistration>& registration);

// Ends the registration: no callback starts after it. With `awaitCallback`
// it also returns only once a callback that is running has returned, unless
// it is called from inside that very callback.
void CancelWait(WaitRegistration& registration, bool awaitCallback);

}  // namespace crash::linux_impl
