// The named pipe: a SOCK_SEQPACKET Unix socket, the file of the pipe's name in
// the per-user directory, one record per message, served with overlapped (asynchronous) operations.
//
// An operation that cannot finish at once is handed to the pipe's own helper
// thread, which finishes it when the socket is ready, fills the OVERLAPPED and
// sets its event, as a completion on Windows does. Which waiting client is
// served next is PipeArrivals' choice.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/linux/linux_os.h"
#include "platform/linux/names/user_directory.h"
#include "platform/linux/pipe_arrivals.h"
#include "platform/linux/process_objects.h"
#include "platform/linux/sync_objects.h"
#include "platform/utf.h"

namespace crash {
namespace linux_impl {
namespace {

// OVERLAPPED::Internal holds STATUS_SUCCESS, STATUS_PENDING, or this base with
// the Windows error number of a failed operation.
constexpr ULONG_PTR kStatusErrorBase = 0xE0000000u;

void StoreStatus(OVERLAPPED* overlapped, ULONG_PTR status, ULONG_PTR bytes) {
  std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).store(bytes, std::memory_order_relaxed);
  std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(status, std::memory_order_release);
}

ULONG_PTR LoadStatus(OVERLAPPED* overlapped) {
  return std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire);
}

enum class Outcome { Done, Failed, WouldBlock };

struct IoResult {
  Outcome outcome;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
};

class PipeObject : public HandleObject {
 public:
  PipeObject(Fd listener, Fd cancel) : listener_(std::move(listener)), cancel_(std::move(cancel)) {}

  // Starts the helper thread; false when no thread can be started.
  bool StartWorker() {
    try {
      worker_ = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  ~PipeObject() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    Wake();
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  BOOL Connect(Os& os, OVERLAPPED* overlapped);
  BOOL Read(Os& os, void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* overlapped);
  BOOL Write(Os& os, const void* buffer, DWORD size, DWORD* bytesWritten, OVERLAPPED* overlapped);
  BOOL Disconnect();

  bool PeerCredentials(ucred* credentials) {
    std::lock_guard lock(mutex_);
    if (!connection_.valid()) return false;
    *credentials = peer_;
    return true;
  }

 private:
  enum class Op { None, Accept, Read, Write };

  struct Pending {
    Op op = Op::None;
    OVERLAPPED* overlapped = nullptr;
    void* buffer = nullptr;
    const void* data = nullptr;
    DWORD size = 0;
    std::vector<Fd> descriptors;
  };

  IoResult TryAccept();
  // The accepted peer has closed its end already.
  bool PeerHasLeft();
  IoResult TryRead(void* buffer, DWORD size, bool peerWasConnected);
  IoResult TrySend(const void* data, DWORD size, const std::vector<Fd>& descriptors);
  BOOL Finish(Os& os, OVERLAPPED* overlapped, const IoResult& result, DWORD* bytes);
  BOOL Queue(Pending pending);
  void Work();
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel_.get(), &one, sizeof one);
  }
  void DrainWake() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(cancel_.get(), &value, sizeof value);
  }

  Fd listener_;
  Fd cancel_;
  PipeArrivals arrivals_{listener_.get()};
  std::mutex mutex_;
  std::condition_variable changed_;
  Fd connection_;
  ucred peer_{};
  Pending pending_;
  bool busy_ = false;  // the helper is working on pending_
  bool cancelRequested_ = false;
  bool stop_ = false;
  std::thread worker_;
};

DWORD ErrorOf(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    default: return WinErrorFromErrno(err);
  }
}

bool PeerHungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

IoResult PipeObject::TryAccept() {
  Fd accepted;
  ucred credentials{};
  const PipeArrivals::Result taken = arrivals_.Take(&accepted, &credentials);
  if (taken.outcome == PipeArrivals::Outcome::None) return {Outcome::WouldBlock};
  if (taken.outcome == PipeArrivals::Outcome::Failed) return {Outcome::Failed, ErrorOf(taken.error)};
  std::lock_guard lock(mutex_);
  connection_ = std::move(accepted);
  peer_ = credentials;
  return {Outcome::Done};
}

bool PipeObject::PeerHasLeft() {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = connection_.get();
  }
  pollfd peer{fd, POLLRDHUP, 0};
  return ::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

IoResult PipeObject::TryRead(void* buffer, DWORD size, bool peerWasConnected) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = connection_.get();
  }
  iovec io{buffer, size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Outcome::WouldBlock};
    return {Outcome::Failed, ErrorOf(errno)};
  }
  // A record of no bytes and the end of the connection both read as 0; the
  // record is told apart by the peer having been connected before the read.
  if (n == 0 && !peerWasConnected) return {Outcome::Failed, ERROR_BROKEN_PIPE};
  if (message.msg_flags & MSG_TRUNC) return {Outcome::Failed, ERROR_MORE_DATA, size};
  return {Outcome::Done, ERROR_SUCCESS, static_cast<DWORD>(n)};
}

IoResult PipeObject::TrySend(const void* data, DWORD size, const std::vector<Fd>& descriptors) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = connection_.get();
  }
  iovec io{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  std::vector<char> control;
  if (!descriptors.empty()) {
    control.resize(CMSG_SPACE(sizeof(int) * descriptors.size()));
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    auto* slots = reinterpret_cast<int*>(CMSG_DATA(header));
    for (size_t i = 0; i < descriptors.size(); ++i) slots[i] = descriptors[i].get();
  }
  const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Outcome::WouldBlock};
    return {Outcome::Failed, ErrorOf(errno)};
  }
  return {Outcome::Done, ERROR_SUCCESS, static_cast<DWORD>(n)};
}

// Completes an operation that finished at once: like Windows, the OVERLAPPED
// is filled and its event set.
BOOL PipeObject::Finish(Os& os, OVERLAPPED* overlapped, const IoResult& result, DWORD* bytes) {
  if (bytes) *bytes = result.bytes;
  if (overlapped) {
    StoreStatus(overlapped, result.outcome == Outcome::Done ? STATUS_SUCCESS : kStatusErrorBase | result.error,
                result.bytes);
    if (overlapped->hEvent) os.SetEvent(overlapped->hEvent);
  }
  if (result.outcome == Outcome::Done) return TRUE;
  SetLastError(result.error);
  return FALSE;
}

BOOL PipeObject::Queue(Pending pending) {
  std::unique_lock lock(mutex_);
  if (pending_.op != Op::None || busy_) {
    SetLastError(ERROR_PIPE_BUSY);
    return FALSE;
  }
  pending_ = std::move(pending);
  lock.unlock();
  changed_.notify_all();
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL PipeObject::Connect(Os& os, OVERLAPPED* overlapped) {
  {
    std::lock_guard lock(mutex_);
    if (connection_.valid()) {
      SetLastError(ERROR_PIPE_CONNECTED);
      return FALSE;
    }
  }
  if (!overlapped) {
    // Blocking form: wait for a client.
    for (;;) {
      const IoResult result = TryAccept();
      if (result.outcome == Outcome::Done && PeerHasLeft()) {
        SetLastError(ERROR_NO_DATA);
        return FALSE;
      }
      if (result.outcome == Outcome::Done) return TRUE;
      if (result.outcome == Outcome::Failed) {
        SetLastError(result.error);
        return FALSE;
      }
      if (const int pauseMs = arrivals_.PauseLeftMs()) {
        os.Sleep(static_cast<DWORD>(pauseMs));
      } else if (PollReadable(listener_.get(), -1) < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
      }
    }
  }
  if (overlapped->hEvent) os.ResetEvent(overlapped->hEvent);
  StoreStatus(overlapped, STATUS_PENDING, 0);
  const IoResult result = TryAccept();
  if (result.outcome == Outcome::Done && PeerHasLeft()) {
    // A client that connected and closed before this call: Windows answers
    // ERROR_NO_DATA, and the instance must be disconnected before it takes
    // the next client.
    StoreStatus(overlapped, kStatusErrorBase | ERROR_NO_DATA, 0);
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  }
  if (result.outcome == Outcome::Done) {
    // A client was already waiting: Windows reports it this way, without
    // completing the OVERLAPPED through its event.
    StoreStatus(overlapped, STATUS_SUCCESS, 0);
    SetLastError(ERROR_PIPE_CONNECTED);
    return FALSE;
  }
  if (result.outcome == Outcome::Failed) {
    StoreStatus(overlapped, kStatusErrorBase | result.error, 0);
    SetLastError(result.error);
    return FALSE;
  }
  Pending pending;
  pending.op = Op::Accept;
  pending.overlapped = overlapped;
  return Queue(std::move(pending));
}

BOOL PipeObject::Read(Os& os, void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* overlapped) {
  if (bytesRead) *bytesRead = 0;
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = connection_.get();
  }
  if (fd < 0) {
    SetLastError(ERROR_PIPE_LISTENING);
    return FALSE;
  }
  if (!overlapped) {
    for (;;) {
      if (PollReadable(fd, -1) < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
      }
      const IoResult result = TryRead(buffer, size, !PeerHungUp(fd));
      if (result.outcome != Outcome::WouldBlock) return Finish(os, nullptr, result, bytesRead);
    }
  }
  if (overlapped->hEvent) os.ResetEvent(overlapped->hEvent);
  StoreStatus(overlapped, STATUS_PENDING, 0);
  const bool connected = !PeerHungUp(fd);
  if (PollReadable(fd, 0) == 1) {
    const IoResult result = TryRead(buffer, size, connected);
    if (result.outcome != Outcome::WouldBlock) return Finish(os, overlapped, result, bytesRead);
  }
  Pending pending;
  pending.op = Op::Read;
  pending.overlapped = overlapped;
  pending.buffer = buffer;
  pending.size = size;
  return Queue(std::move(pending));
}

BOOL PipeObject::Write(Os& os, const void* buffer, DWORD size, DWORD* bytesWritten, OVERLAPPED* overlapped) {
  if (bytesWritten) *bytesWritten = 0;
  if (overlapped) {
    if (overlapped->hEvent) os.ResetEvent(overlapped->hEvent);
    StoreStatus(overlapped, STATUS_PENDING, 0);
  }
  pid_t peerPid;
  {
    std::lock_guard lock(mutex_);
    if (!connection_.valid()) {
      if (overlapped) StoreStatus(overlapped, kStatusErrorBase | ERROR_PIPE_LISTENING, 0);
      SetLastError(ERROR_PIPE_LISTENING);
      return FALSE;
    }
    peerPid = peer_.pid;
  }
  // Descriptors duplicated into the client travel with this message.
  std::vector<Fd> descriptors = TakeOutgoingDescriptors(peerPid);
  const IoResult result = TrySend(buffer, size, descriptors);
  if (result.outcome != Outcome::WouldBlock || !overlapped) {
    if (result.outcome == Outcome::WouldBlock) {
      SetLastError(ERROR_PIPE_BUSY);
      return FALSE;
    }
    return Finish(os, overlapped, result, bytesWritten);
  }
  Pending pending;
  pending.op = Op::Write;
  pending.overlapped = overlapped;
  pending.data = buffer;
  pending.size = size;
  pending.descriptors = std::move(descriptors);
  return Queue(std::move(pending));
}

BOOL PipeObject::Disconnect() {
  std::unique_lock lock(mutex_);
  if (pending_.op != Op::None || busy_) {
    // An operation in flight ends now, aborted; wait until the helper lets go.
    cancelRequested_ = true;
    lock.unlock();
    Wake();
    changed_.notify_all();
    lock.lock();
    changed_.wait(lock, [&] { return pending_.op == Op::None && !busy_; });
    cancelRequested_ = false;
  }
  if (connection_.valid()) {
    DropOutgoingDescriptors(peer_.pid);
    connection_.Reset();
    peer_ = ucred{};
  }
  return TRUE;
}

void PipeObject::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || pending_.op != Op::None; });
    if (stop_) {
      // An operation still queued ends aborted, so that nobody waits for it forever.
      if (pending_.op != Op::None) {
        OVERLAPPED* overlapped = pending_.overlapped;
        pending_ = Pending{};
        StoreStatus(overlapped, kStatusErrorBase | ERROR_OPERATION_ABORTED, 0);
        if (overlapped->hEvent) SystemOs().SetEvent(overlapped->hEvent);
      }
      return;
    }
    busy_ = true;
    Pending pending = std::move(pending_);
    pending_ = Pending{};
    const int fd = pending.op == Op::Accept ? listener_.get() : connection_.get();
    lock.unlock();

    IoResult result{Outcome::WouldBlock};
    bool aborted = false;
    while (result.outcome == Outcome::WouldBlock) {
      // While accepting rests, only a cancel or the end of the rest wakes us.
      const int pauseMs = pending.op == Op::Accept ? arrivals_.PauseLeftMs() : 0;
      pollfd fds[2] = {{pauseMs > 0 ? -1 : fd, static_cast<short>(pending.op == Op::Write ? POLLOUT : POLLIN), 0},
                       {cancel_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, pauseMs > 0 ? pauseMs : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = {Outcome::Failed, ErrorOf(errno)};
        break;
      }
      if (fds[1].revents) {
        DrainWake();
        std::lock_guard check(mutex_);
        if (cancelRequested_ || stop_) {
          aborted = true;
          break;
        }
        continue;
      }
      switch (pending.op) {
        case Op::Accept: result = TryAccept(); break;
        case Op::Read:
          result = TryRead(pending.buffer, pending.size, !(fds[0].revents & (POLLHUP | POLLERR)));
          break;
        case Op::Write: result = TrySend(pending.data, pending.size, pending.descriptors); break;
        case Op::None: result = {Outcome::Failed, ERROR_INVALID_PARAMETER}; break;
      }
    }
    OVERLAPPED* overlapped = pending.overlapped;
    if (aborted) {
      StoreStatus(overlapped, kStatusErrorBase | ERROR_OPERATION_ABORTED, 0);
    } else {
      StoreStatus(overlapped, result.outcome == Outcome::Done ? STATUS_SUCCESS : kStatusErrorBase | result.error,
                  result.bytes);
    }
    // The completion is reported through the event, as on Windows; an aborted
    // one too, so that whoever waits on it learns of the end. Both happen under
    // the lock: the woken caller, which usually starts its next operation at
    // once, finds the pipe free, and a Disconnect that aborted this operation
    // returns only after its event was set.
    lock.lock();
    busy_ = false;
    if (overlapped->hEvent) SystemOs().SetEvent(overlapped->hEvent);
    changed_.notify_all();
  }
}

std::shared_ptr<PipeObject> FindPipe(Handle handle) { return FindHandleAs<PipeObject>(handle); }

// Binds to the socket file; the file is for our user alone (the directory
// already is), whatever the umask.
int BindSocketFile(int fd, const sockaddr_un& address) {
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result == 0) ::chmod(address.sun_path, 0600);
  return result;
}

// The pipe of a name: closing its last handle frees the name, as on Windows,
// by removing the socket file it bound (unless it is another file by now).
class NamedPipeObject : public PipeObject {
 public:
  NamedPipeObject(Fd listener, Fd cancel, std::string path)
      : PipeObject(std::move(listener), std::move(cancel)), path_(std::move(path)) {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) bound_ = info;
  }
  ~NamedPipeObject() override {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == bound_.st_dev && info.st_ino == bound_.st_ino) {
      ::unlink(path_.c_str());
    }
  }

 private:
  std::string path_;
  struct stat bound_ {};
};

// Whether the socket file is left over: a connection to it is refused.
bool NobodyListensOn(const sockaddr_un& address) {
  Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

}  // namespace
}  // namespace linux_impl

using namespace linux_impl;

Handle LinuxOs::CreateNamedPipeW(const WCHAR* name, DWORD openMode, DWORD, DWORD, DWORD, DWORD, DWORD, void*) {
  sockaddr_un address{};
  const std::string fileName = names::PipeFileName(Utf16ToUtf8(name ? name : u""));
  if (fileName.empty()) {
    linux_impl::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::string reason;
  const std::string directory = names::PrepareUserDirectory(&reason);
  if (directory.empty()) {
    linux_impl::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = directory + "/" + fileName;
  if (path.size() + 1 > sizeof(address.sun_path)) {
    linux_impl::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener.valid() || !cancel.valid()) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  int bound = BindSocketFile(listener.get(), address);
  if (bound != 0 && errno == EADDRINUSE && HoldsANamedMutex() && NobodyListensOn(address)) {
    // A killed server's file: only the holder of the single-instance lock
    // removes it, so two servers never take the name from each other.
    ::unlink(path.c_str());
    bound = BindSocketFile(listener.get(), address);
  }
  if (bound != 0) {
    // Another instance holds the name: the first-instance flag refuses it.
    linux_impl::SetLastError(errno == EADDRINUSE
                                 ? ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY)
                                 : WinErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (::listen(listener.get(), 128) != 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  auto pipe = std::make_shared<NamedPipeObject>(std::move(listener), std::move(cancel), path);
  if (!pipe->StartWorker()) {
    linux_impl::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return InsertHandle(std::move(pipe));
}

BOOL LinuxOs::ConnectNamedPipe(Handle pipe, OVERLAPPED* overlapped) {
  auto object = FindPipe(pipe);
  if (!object) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->Connect(*this, overlapped);
}

BOOL LinuxOs::DisconnectNamedPipe(Handle pipe) {
  auto object = FindPipe(pipe);
  if (!object) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->Disconnect();
}

BOOL LinuxOs::GetNamedPipeClientProcessId(Handle pipe, ULONG* clientProcessId) {
  auto object = FindPipe(pipe);
  ucred credentials{};
  if (!object || !clientProcessId || !object->PeerCredentials(&credentials)) {
    linux_impl::SetLastError(object ? ERROR_PIPE_NOT_CONNECTED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *clientProcessId = static_cast<ULONG>(credentials.pid);
  return TRUE;
}

BOOL LinuxOs::IsNamedPipeClientSameUser(Handle pipe, BOOL* sameUser) {
  auto object = FindPipe(pipe);
  ucred credentials{};
  if (!object || !sameUser || !object->PeerCredentials(&credentials)) {
    linux_impl::SetLastError(object ? ERROR_PIPE_NOT_CONNECTED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *sameUser = credentials.uid == ::geteuid() ? TRUE : FALSE;
  return TRUE;
}

BOOL LinuxOs::ReadFile(Handle file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) {
  if (auto pipe = FindPipe(file)) return pipe->Read(*this, buffer, bytesToRead, bytesRead, overlapped);
  if (bytesRead) *bytesRead = 0;
  auto object = FindHandleAs<FileObject>(file);
  if (!object) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* out = static_cast<char*>(buffer);
  DWORD total = 0;
  while (total < bytesToRead) {
    const ssize_t n = ::read(object->fd(), out + total, bytesToRead - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      if (bytesRead) *bytesRead = total;
      return FALSE;
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (bytesRead) *bytesRead = total;
  return TRUE;
}

BOOL LinuxOs::WriteFile(Handle file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                        OVERLAPPED* overlapped) {
  if (auto pipe = FindPipe(file)) return pipe->Write(*this, buffer, bytesToWrite, bytesWritten, overlapped);
  if (bytesWritten) *bytesWritten = 0;
  auto object = FindHandleAs<FileObject>(file);
  if (!object) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto* in = static_cast<const char*>(buffer);
  DWORD total = 0;
  while (total < bytesToWrite) {
    const ssize_t n = ::write(object->fd(), in + total, bytesToWrite - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      if (bytesWritten) *bytesWritten = total;
      return FALSE;
    }
    total += static_cast<DWORD>(n);
  }
  if (bytesWritten) *bytesWritten = total;
  return TRUE;
}

BOOL LinuxOs::GetOverlappedResult(Handle, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait) {
  if (!overlapped) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONG_PTR status = LoadStatus(overlapped);
  if (status == STATUS_PENDING && wait && overlapped->hEvent) {
    while ((status = LoadStatus(overlapped)) == STATUS_PENDING) {
      if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
    }
  }
  if (status == STATUS_PENDING) {
    linux_impl::SetLastError(ERROR_IO_INCOMPLETE);
    return FALSE;
  }
  if (bytesTransferred) {
    *bytesTransferred = static_cast<DWORD>(std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).load());
  }
  if (status == STATUS_SUCCESS) return TRUE;
  linux_impl::SetLastError(static_cast<DWORD>(status & ~kStatusErrorBase));
  return FALSE;
}

}  // namespace crash
