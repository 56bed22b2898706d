/*
 * Maps handle values to shared objects in one process-wide table, and keeps the error number per
 * thread beside it. A handle is the address of its object but serves purely as a lookup key. The
 * table's lock covers the lookup alone: objects leave it as shared pointers, so a caller can go on
 * using one after another thread has removed its handle.
 */
#include "platform/linux/handles.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace crash::linux_impl {
namespace {

thread_local DWORD tlsLastError = 0;

struct HandleTable {
  std::mutex lock;
  std::unordered_map<Handle, std::shared_ptr<HandleObject>> objects;
};

// Never destroyed: pool threads may still use handles while the process exits.
HandleTable& Table() {
  static auto* table = new HandleTable;
  return *table;
}

}  // namespace

DWORD LastError() { return tlsLastError; }
void SetLastError(DWORD error) { tlsLastError = error; }

// Several errno values share one result, for example EROFS and EISDIR both give
// ERROR_ACCESS_DENIED, so the errno cannot be recovered from it.
DWORD WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_NO_DATA;
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY: return ERROR_BUSY;
    case ESRCH: return ERROR_INVALID_HANDLE;
    case EFAULT: return ERROR_NOACCESS;
    case EIO: return ERROR_PARTIAL_COPY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EXDEV: return ERROR_NOT_SUPPORTED;
    case EADDRINUSE: return ERROR_ACCESS_DENIED;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD SetLastErrorFromErrno(int err) {
  const DWORD error = WinErrorFromErrno(err);
  SetLastError(error);
  return error;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Handle InsertHandle(std::shared_ptr<HandleObject> object) {
  // Read before the move below empties the pointer.
  Handle handle = object.get();
  auto& table = Table();
  std::lock_guard guard(table.lock);
  table.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<HandleObject> FindHandle(Handle handle) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.objects.find(handle);
  return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(Handle handle) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.objects.find(handle);
  if (it == table.objects.end()) return nullptr;
  // Moved out before the erase, so that the table does not destroy the object while the lock is
  // held; its destructor runs later, when the last holder lets go.
  auto object = std::move(it->second);
  table.objects.erase(it);
  return object;
}

int PollReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // poll also reports hang-ups and errors that POLLIN did not ask for, so 1 does not promise
    // that there is data to read.
    return n == 0 ? 0 : 1;
  }
}

}  // namespace crash::linux_impl
