// Events and mutexes of the Linux implementation.
//
// A cross-process event is a non-blocking pipe: it is set while the pipe holds
// at least one byte, and resetting drains it. Handing one end to another
// process gives exactly the right to set (write end) or to wait and reset (read
// end). The server's unnamed mutex is the read end of a pipe whose write end
// only this process holds: it hangs up when the process ends ("abandoned").
#pragma once

#include <semaphore.h>

#include <string>

#include "platform/linux/handles.h"

namespace crash::linux_impl {

class EventObject : public HandleObject {
 public:
  EventObject(Fd readEnd, Fd writeEnd, bool manualReset)
      : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)), manualReset_(manualReset) {}
  int WaitDescriptor() const override { return readEnd_.get(); }
  bool ConsumeSignal() override;
  bool Set();
  bool Reset();
  int readEnd() const { return readEnd_.get(); }
  int writeEnd() const { return writeEnd_.get(); }

 private:
  Fd readEnd_;
  Fd writeEnd_;
  bool manualReset_;
};

class MutexObject : public HandleObject {
 public:
  MutexObject(Fd readEnd, Fd writeEnd) : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)) {}
  int WaitDescriptor() const override { return readEnd_.get(); }
  DWORD SignalledResult() const override { return WAIT_ABANDONED; }
  int readEnd() const { return readEnd_.get(); }

 private:
  Fd readEnd_;
  Fd writeEnd_;
};

// A named mutex: an abstract socket bound to the name, held until the process ends.
class NamedMutexObject : public HandleObject {
 public:
  explicit NamedMutexObject(Fd socket) : socket_(std::move(socket)) {}

 private:
  Fd socket_;
};

// A named event opened from another process: a POSIX named semaphore.
class NamedEventObject : public HandleObject {
 public:
  explicit NamedEventObject(sem_t* semaphore) : semaphore_(semaphore) {}
  ~NamedEventObject() override { sem_close(semaphore_); }
  bool Set() { return sem_post(semaphore_) == 0; }

 private:
  sem_t* semaphore_;
};

// A non-blocking, close-on-exec pipe pair; false with errno on failure.
bool MakePipe(Fd& readEnd, Fd& writeEnd);

}  // namespace crash::linux_impl
