// Errors, events, mutexes, thread-pool waits and sleeping.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/linux_os.h"
#include "platform/linux/names/quiet_write.h"
#include "platform/linux/names/user_directory.h"
#include "platform/linux/sync_objects.h"
#include "platform/linux/thread_pool_waits.h"
#include "platform/utf.h"

namespace crash {
namespace linux_impl {

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return true;
}

bool EventObject::Set() {
  const char byte = 1;
  for (;;) {
    if (::write(writeEnd_.get(), &byte, 1) == 1) return true;
    if (errno == EINTR) continue;
    return errno == EAGAIN;  // full: it is set already
  }
}

bool EventObject::Reset() {
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(readEnd_.get(), buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

std::atomic<int> namedMutexesHeld{0};

NamedMutexObject::NamedMutexObject(Fd lockFile) : lockFile_(std::move(lockFile)) {
  if (lockFile_.valid()) namedMutexesHeld.fetch_add(1);
}

NamedMutexObject::~NamedMutexObject() {
  if (lockFile_.valid()) namedMutexesHeld.fetch_sub(1);
}

bool HoldsANamedMutex() { return namedMutexesHeld.load() > 0; }

bool NamedEventObject::Set() {
  const char byte = 1;
  return names::WriteWithoutSigpipe(fifo_.get(), &byte, 1) == 1 || errno == EAGAIN;
}

bool EventObject::ConsumeSignal() {
  if (manualReset_) return true;
  char byte;
  if (::read(readEnd_.get(), &byte, 1) != 1) return false;
  Reset();
  return true;
}

namespace {

// The file of a named object in the per-user directory; "" with the last
// error set when the directory is refused or the name cannot be a file name.
std::string NamedObjectPath(const std::string& fileName) {
  if (fileName.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  std::string reason;
  const std::string directory = names::PrepareUserDirectory(&reason);
  if (directory.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return directory + "/" + fileName;
}

// The named mutex is a lock file held with flock for the process's life; the
// kernel releases it when the process ends, so a killed holder leaves nothing
// that keeps the next one out.
Handle CreateNamedMutex(const WCHAR* name) {
  const std::string path = NamedObjectPath(names::MutexFileName(Utf16ToUtf8(name)));
  if (path.empty()) return nullptr;
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file.valid()) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int locked;
  while ((locked = ::flock(file.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    if (errno != EWOULDBLOCK) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    // Like Windows: a handle to "the existing mutex", with ERROR_ALREADY_EXISTS.
    Handle handle = InsertHandle(std::make_shared<NamedMutexObject>(Fd()));
    SetLastError(ERROR_ALREADY_EXISTS);
    return handle;
  }
  Handle handle = InsertHandle(std::make_shared<NamedMutexObject>(std::move(file)));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace
}  // namespace linux_impl

using namespace linux_impl;

DWORD LinuxOs::GetLastError() { return LastError(); }
void LinuxOs::SetLastError(DWORD error) { linux_impl::SetLastError(error); }

Handle LinuxOs::CreateMutexW(void*, BOOL, const WCHAR* name) {
  if (name && *name) return CreateNamedMutex(name);
  // The unnamed mutex stays owned by its creator until the process ends, which
  // is the only way the server uses it; a waiter sees it abandoned then.
  Fd readEnd, writeEnd;
  if (!MakePipe(readEnd, writeEnd)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  Handle handle = InsertHandle(std::make_shared<MutexObject>(std::move(readEnd), std::move(writeEnd)));
  linux_impl::SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL LinuxOs::ReleaseMutex(Handle mutex) {
  if (!FindHandleAs<MutexObject>(mutex) && !FindHandleAs<NamedMutexObject>(mutex)) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

Handle LinuxOs::CreateEventW(void*, BOOL manualReset, BOOL initialState, const WCHAR* name) {
  if (name && *name) {
    linux_impl::SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  Fd readEnd, writeEnd;
  if (!MakePipe(readEnd, writeEnd)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  auto event = std::make_shared<EventObject>(std::move(readEnd), std::move(writeEnd), manualReset != FALSE);
  if (initialState) event->Set();
  Handle handle = InsertHandle(std::move(event));
  linux_impl::SetLastError(ERROR_SUCCESS);
  return handle;
}

// The named event is the FIFO its creator made in the per-user directory and
// reads from; setting it writes one byte. A missing FIFO, or one nobody reads,
// is an event that does not exist.
Handle LinuxOs::OpenEventW(DWORD, BOOL, const WCHAR* name) {
  const std::string path = NamedObjectPath(names::ObjectFileName(Utf16ToUtf8(name ? name : u"")));
  if (path.empty()) return nullptr;
  Fd fifo(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fifo.valid()) {
    linux_impl::SetLastError(errno == ENOENT || errno == ENXIO ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(errno));
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fifo.get(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return InsertHandle(std::make_shared<NamedEventObject>(std::move(fifo)));
}

BOOL LinuxOs::SetEvent(Handle event) {
  if (auto object = FindHandleAs<EventObject>(event)) {
    if (object->Set()) return TRUE;
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (auto named = FindHandleAs<NamedEventObject>(event)) {
    if (named->Set()) return TRUE;
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL LinuxOs::ResetEvent(Handle event) {
  auto object = FindHandleAs<EventObject>(event);
  if (!object) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->Reset()) return TRUE;
  SetLastErrorFromErrno(errno);
  return FALSE;
}

BOOL LinuxOs::CloseHandle(Handle object) {
  if (object == GetCurrentProcess()) return TRUE;  // the process's own handle is never closed
  if (!RemoveHandle(object)) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD LinuxOs::WaitForSingleObject(Handle handle, DWORD milliseconds) {
  auto object = FindHandle(handle);
  if (!object || object->WaitDescriptor() < 0) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    const int ready = PollReadable(object->WaitDescriptor(), timeout);
    if (ready < 0) {
      SetLastErrorFromErrno(errno);
      return WAIT_FAILED;
    }
    if (ready == 0) return WAIT_TIMEOUT;
    if (object->ConsumeSignal()) return object->SignalledResult();
  }
}

BOOL LinuxOs::RegisterWaitForSingleObject(Handle* newWaitObject, Handle object, WAITORTIMERCALLBACK callback,
                                          void* context, DWORD milliseconds, DWORD flags) {
  auto target = FindHandle(object);
  if (!newWaitObject || !callback || !target || target->WaitDescriptor() < 0) {
    linux_impl::SetLastError(target ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto registration = std::make_shared<WaitRegistration>(std::move(target), callback, context, milliseconds, flags);
  // The handle exists before the first callback can run: a callback may end
  // its own wait.
  *newWaitObject = InsertHandle(registration);
  if (StartWait(registration)) return TRUE;
  const DWORD error = LastError();
  RemoveHandle(*newWaitObject);
  *newWaitObject = nullptr;
  linux_impl::SetLastError(error);
  return FALSE;
}

BOOL LinuxOs::UnregisterWait(Handle waitHandle) {
  auto registration = std::dynamic_pointer_cast<WaitRegistration>(RemoveHandle(waitHandle));
  if (!registration) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CancelWait(*registration, false);
  return TRUE;
}

// Windows answers ERROR_IO_PENDING and sets the event later when a callback
// still runs; here the call waits for it, which callers see as the same.
BOOL LinuxOs::UnregisterWaitEx(Handle waitHandle, Handle completionEvent) {
  auto registration = std::dynamic_pointer_cast<WaitRegistration>(RemoveHandle(waitHandle));
  if (!registration) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CancelWait(*registration, completionEvent != nullptr);
  if (completionEvent && completionEvent != INVALID_HANDLE_VALUE) SetEvent(completionEvent);
  return TRUE;
}

void LinuxOs::Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Named objects live in the user's own 0700 directory: nobody else reaches them.
void* LinuxOs::OwnerOnlySecurityAttributes() { return nullptr; }

}  // namespace crash
