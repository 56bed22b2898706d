// Events and mutexes of the Linux implementation.
//
// A cross-process event is a non-blocking pipe: it is set while the pipe holds
// at least one byte, and resetting drains it. Handing one end to another
// process gives exactly the right to set (write end) or to wait and reset (read
// end). The server's unnamed mutex is the read end of a pipe whose write end
// only this process holds: it hangs up when the process ends ("abandoned").
#pragma once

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

// A named mutex: the lock file of its name, held with flock until the process
// ends (an empty descriptor for "the existing mutex" that another one holds).
class NamedMutexObject : public HandleObject {
 public:
  explicit NamedMutexObject(Fd lockFile);
  ~NamedMutexObject() override;

 private:
  Fd lockFile_;
};

// A named event opened from another process: the write end of the FIFO its
// creator reads. Setting it writes one byte (a full FIFO is set already).
class NamedEventObject : public HandleObject {
 public:
  explicit NamedEventObject(Fd fifo) : fifo_(std::move(fifo)) {}
  bool Set();

 private:
  Fd fifo_;
};

// Whether this process holds a named mutex (the single-instance lock).
bool HoldsANamedMutex();

// A non-blocking, close-on-exec pipe pair; false with errno on failure.
bool MakePipe(Fd& readEnd, Fd& writeEnd);

}  // namespace crash::linux_impl
