// Processes: opening, reading their memory, handing them descriptors.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <map>
#include <mutex>

#include "platform/linux/linux_os.h"
#include "platform/linux/process_objects.h"
#include "platform/linux/sync_objects.h"

namespace crash {
namespace linux_impl {
namespace {

struct Outbox {
  std::mutex lock;
  std::map<pid_t, std::vector<Fd>> descriptors;
};

Outbox& TheOutbox() {
  static auto* outbox = new Outbox;
  return *outbox;
}

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::shared_ptr<ProcessObject> FindProcess(Handle handle) { return FindHandleAs<ProcessObject>(handle); }

// The descriptor a client gets for an object with the given rights, or -1.
int DescriptorForAccess(const std::shared_ptr<HandleObject>& object, DWORD access) {
  if (auto event = std::dynamic_pointer_cast<EventObject>(object)) {
    if (access == EVENT_MODIFY_STATE) return event->writeEnd();
    if (access & SYNCHRONIZE) return event->readEnd();
    return -1;
  }
  if (auto mutex = std::dynamic_pointer_cast<MutexObject>(object)) {
    return (access & SYNCHRONIZE) ? mutex->readEnd() : -1;
  }
  return -1;
}

}  // namespace

DWORD AddOutgoingDescriptor(pid_t client, Fd descriptor) {
  auto& outbox = TheOutbox();
  std::lock_guard guard(outbox.lock);
  auto& list = outbox.descriptors[client];
  list.push_back(std::move(descriptor));
  return static_cast<DWORD>(list.size());
}

bool CloseOutgoingDescriptor(pid_t client, DWORD position) {
  auto& outbox = TheOutbox();
  std::lock_guard guard(outbox.lock);
  auto it = outbox.descriptors.find(client);
  if (it == outbox.descriptors.end() || position == 0 || position > it->second.size() ||
      !it->second[position - 1].valid()) {
    return false;
  }
  it->second[position - 1].Reset();
  bool anyLeft = false;
  for (const auto& fd : it->second) anyLeft = anyLeft || fd.valid();
  if (!anyLeft) outbox.descriptors.erase(it);
  return true;
}

std::vector<Fd> TakeOutgoingDescriptors(pid_t client) {
  auto& outbox = TheOutbox();
  std::lock_guard guard(outbox.lock);
  auto it = outbox.descriptors.find(client);
  if (it == outbox.descriptors.end()) return {};
  std::vector<Fd> taken = std::move(it->second);
  outbox.descriptors.erase(it);
  return taken;
}

void DropOutgoingDescriptors(pid_t client) { TakeOutgoingDescriptors(client); }

}  // namespace linux_impl

using namespace linux_impl;

Handle LinuxOs::OpenProcess(DWORD, BOOL, DWORD processId) {
  const auto pid = static_cast<pid_t>(processId);
  if (pid <= 0) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (::kill(pid, 0) != 0 && errno == EPERM) {
    linux_impl::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  Fd pidfd(OpenPidfd(pid));
  if (!pidfd.valid()) {
    linux_impl::SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : WinErrorFromErrno(errno));
    return nullptr;
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return InsertHandle(std::make_shared<ProcessObject>(pid, std::move(pidfd)));
}

// The effective user of /proc/PID/status, read while the process's pidfd
// shows it alive (so the number has not passed to another process).
BOOL LinuxOs::IsProcessSameUser(Handle process, BOOL* sameUser) {
  auto object = FindProcess(process);
  if (!object || !sameUser) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::FILE* status = std::fopen(("/proc/" + std::to_string(object->pid()) + "/status").c_str(), "re");
  char line[256];
  long effective = -1;
  while (status && std::fgets(line, sizeof line, status)) {
    long real = -1;
    if (std::sscanf(line, "Uid: %ld %ld", &real, &effective) == 2) break;
    effective = -1;
  }
  if (status) std::fclose(status);
  if (effective < 0 || object->HasEnded()) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sameUser = static_cast<uid_t>(effective) == ::geteuid() ? TRUE : FALSE;
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Whether the kernel is a 64-bit one, where a 32-bit program is the WOW64 of
// Linux. A 32-bit program sees the kernel's own machine name unless it asked
// for another personality (linux32), which then answers for it too.
bool KernelIs64Bit() {
  utsname uts{};
  if (::uname(&uts) != 0) return sizeof(void*) == 8;
  const std::string machine = uts.machine;
  return machine.find("64") != std::string::npos || machine == "s390x";
}

}  // namespace

// The width of a process is the class of its executable's ELF header, read
// through /proc/PID/exe (the very file the process runs, also when its path
// has been replaced or removed) while its pidfd shows it alive. The file may
// be unreadable to us (a program its user may execute but not read, or a
// process we may not trace): then the width is not guessed. Such a process
// cannot be dumped either (the kernel makes it undumpable), so refusing it
// loses nothing that could have been served.
BOOL LinuxOs::IsWow64Process(Handle process, BOOL* wow64) {
  auto object = FindProcess(process);
  if (!object || !wow64) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const std::string path = "/proc/" + std::to_string(object->pid()) + "/exe";
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    const int err = errno;
    linux_impl::SetLastError(err == ENOENT || err == ESRCH ? ERROR_INVALID_PARAMETER
                             : err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                                                             : WinErrorFromErrno(err));
    return FALSE;
  }
  unsigned char header[EI_NIDENT] = {};
  const ssize_t got = ::pread(file.get(), header, sizeof header, 0);
  if (object->HasEnded()) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0 ||
      (header[EI_CLASS] != ELFCLASS32 && header[EI_CLASS] != ELFCLASS64)) {
    linux_impl::SetLastError(ERROR_BAD_EXE_FORMAT);
    return FALSE;
  }
  *wow64 = header[EI_CLASS] == ELFCLASS32 && KernelIs64Bit() ? TRUE : FALSE;
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

Handle LinuxOs::GetCurrentProcess() {
  // One handle for the process itself, made at first use and never closed.
  static Handle self = [] {
    Fd pidfd(OpenPidfd(::getpid()));
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    return InsertHandle(std::make_shared<ProcessObject>(::getpid(), std::move(pidfd)));
  }();
  return self;
}

DWORD LinuxOs::GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL LinuxOs::ReadProcessMemory(Handle process, const void* baseAddress, void* buffer, SIZE_T size,
                                SIZE_T* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  auto object = FindProcess(process);
  if (!object) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (size == 0) return TRUE;
  if (!buffer) {
    linux_impl::SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // process_vm_readv stops at the first page it cannot read; go on until then.
  auto* out = static_cast<char*>(buffer);
  auto remote = reinterpret_cast<uintptr_t>(baseAddress);
  SIZE_T copied = 0;
  int lastErrno = 0;
  while (copied < size) {
    iovec local{out + copied, size - copied};
    iovec far{reinterpret_cast<void*>(remote + copied), size - copied};
    const ssize_t n = ::process_vm_readv(object->pid(), &local, 1, &far, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastErrno = n < 0 ? errno : EFAULT;
      break;
    }
    copied += static_cast<SIZE_T>(n);
  }
  if (bytesRead) *bytesRead = copied;
  // A pid can be reused once the process has ended: never report its memory.
  if (object->HasEnded()) {
    if (bytesRead) *bytesRead = 0;
    linux_impl::SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  if (copied > 0) return TRUE;  // a short copy reports the bytes copied
  linux_impl::SetLastError(lastErrno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
  return FALSE;
}

BOOL LinuxOs::DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess, Handle* targetHandle,
                              DWORD desiredAccess, BOOL, DWORD options) {
  auto source = FindProcess(sourceProcess);
  if (!source) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const bool fromSelf = source->pid() == ::getpid();
  if (!fromSelf) {
    // Only the close of a descriptor that still waits to travel is possible.
    if ((options & DUPLICATE_CLOSE_SOURCE) && !targetProcess &&
        CloseOutgoingDescriptor(source->pid(), static_cast<DWORD>(reinterpret_cast<uintptr_t>(sourceHandle)))) {
      return TRUE;
    }
    linux_impl::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto target = FindProcess(targetProcess);
  auto object = FindHandle(sourceHandle);
  if (!target || !object || !targetHandle) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (target->pid() == ::getpid()) {
    linux_impl::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const int descriptor = DescriptorForAccess(object, desiredAccess);
  if (descriptor < 0) {
    linux_impl::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Fd copy(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  const DWORD position = AddOutgoingDescriptor(target->pid(), std::move(copy));
  *targetHandle = reinterpret_cast<Handle>(static_cast<uintptr_t>(position));
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(sourceHandle);
  return TRUE;
}

}  // namespace crash
