// The client's side of the named pipe, spoken with raw socket calls exactly as
// an independent client would: one SOCK_SEQPACKET record per message, the
// socket file of the name in the per-user directory, descriptors as
// SCM_RIGHTS. Shared by the tests and the peer executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/user_names.h"

namespace crash::platform_test {

// Connects to the pipe; -1 with errno on failure.
inline int ConnectToPipe(const std::string& name) {
  const sockaddr_un address = crash::testing::PipeAddress(name);
  if (address.sun_path[0] == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

inline bool SendRecord(int fd, const void* data, size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

inline bool SendText(int fd, const std::string& text) { return SendRecord(fd, text.data(), text.size()); }

struct Received {
  ssize_t size = -1;  // -1: failed or timed out; 0: the peer closed
  bool truncated = false;
  std::vector<int> descriptors;  // owned by the caller
};

// Waits up to `timeoutMs` for one record and the descriptors that came with it.
inline Received ReceiveRecord(int fd, void* buffer, size_t capacity, int timeoutMs = 30000) {
  Received result;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return result;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
  iovec io{buffer, capacity};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  result.size = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (result.size < 0) return result;
  result.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* slots = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (size_t i = 0; i < count; ++i) result.descriptors.push_back(slots[i]);
  }
  return result;
}

inline std::string ReceiveText(int fd, int timeoutMs = 30000) {
  char buffer[256];
  const Received received = ReceiveRecord(fd, buffer, sizeof buffer, timeoutMs);
  for (int d : received.descriptors) ::close(d);
  return received.size > 0 ? std::string(buffer, static_cast<size_t>(received.size)) : std::string();
}

// poll() on one descriptor; the revents, 0 on time-out.
inline short PollEvents(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs) == 1 ? p.revents : 0;
}

// The reply record: the three handle values the server duplicated into us.
struct HandleReply {
  uint32_t requestEventHandle;
  uint32_t doneEventHandle;
  uint32_t serverMutexHandle;
};
static_assert(sizeof(HandleReply) == 12);

}  // namespace crash::platform_test
