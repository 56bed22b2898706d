// Handles of the Linux implementation: small reference-counted objects behind an
// opaque Handle, kept in one table so that a stale or foreign value is refused
// with ERROR_INVALID_HANDLE instead of being dereferenced.
#pragma once

#include <memory>
#include <utility>

#include "platform/os.h"

namespace crash::linux_impl {

// The per-thread Windows error number.
DWORD LastError();
void SetLastError(DWORD error);
// The nearest Windows error number for an errno value.
DWORD WinErrorFromErrno(int err);
// Sets the last error from errno and returns the Windows number.
DWORD SetLastErrorFromErrno(int err);

// An owned descriptor, closed exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // A descriptor that polls readable (or hung up) while the object is signalled;
  // -1 when the object cannot be waited on.
  virtual int WaitDescriptor() const { return -1; }
  // Called after WaitDescriptor was found ready. False when the signal was taken
  // by someone else in the meantime (an auto-reset event).
  virtual bool ConsumeSignal() { return true; }
  // What a wait returns once the object is signalled.
  virtual DWORD SignalledResult() const { return WAIT_OBJECT_0; }
};

// Puts the object into the table and returns its handle.
Handle InsertHandle(std::shared_ptr<HandleObject> object);
// The live object behind the handle, or null.
std::shared_ptr<HandleObject> FindHandle(Handle handle);
// Removes the handle from the table; the object dies with its last user.
std::shared_ptr<HandleObject> RemoveHandle(Handle handle);

template <typename T>
std::shared_ptr<T> FindHandleAs(Handle handle) {
  return std::dynamic_pointer_cast<T>(FindHandle(handle));
}

// Waits until the descriptor is readable or hung up, or the time runs out.
// Returns 1 ready, 0 time-out, -1 error (errno set).
int PollReadable(int fd, int timeoutMs);

// A file opened by CreateFileW.
class FileObject : public HandleObject {
 public:
  explicit FileObject(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

}  // namespace crash::linux_impl
