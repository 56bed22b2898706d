// The other process of the platform tests. It plays the part named by its first
// argument and reports through its standard output, one line per fact:
//
//   client NAME      connect to the pipe ("connected"), send our pid ("sent"),
//                    take the reply's three descriptors and use them as a
//                    client does; send "ok" or "fail: ..." back over the pipe
//                    and print the same
//   serve NAME       a server built on the platform layer: hand the client our
//                    events and mutex, then end when the client says "go"
//   connect NAME     connect to the pipe, print "connected", stay until stdin closes
//   receive NAME     connect, print "connected", then print "<bytes> <descriptors>"
//                    of the first record that arrives; stay until stdin closes
//   reconnect NAME   as receive, but when the server ends the connection
//                    without a record, connect again and report the next record
//   hold-mutex NAME  create the named mutex, print "<non-null> <last error>",
//                    stay until stdin closes
//   stranger NAME PID  become user "nobody" (NAME a pipe name, or its socket file path), print the GetLastError of
//                    OpenProcess(PID) ("0" if it opened), connect to the pipe,
//                    print "connected", stay until stdin closes
//   descriptors      print "<number> <target>" of each open descriptor above 2,
//                    then "end"
//   memory           map two pages, unmap the second, fill the first; print its
//                    address and stay until stdin closes
//   wait-stdin       stay until stdin closes
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/utf.h"
#include "tests/platform/peer_socket.h"

using namespace crash;
using namespace crash::platform_test;

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void WaitForStdinToClose() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

int AccessMode(int fd) { return ::fcntl(fd, F_GETFL) & O_ACCMODE; }

// Uses the three descriptors as a client does; "" when all behaved.
std::string UseReplyDescriptors(const HandleReply& reply, const std::vector<int>& fds) {
  if (fds.size() != 3) return "expected 3 descriptors, got " + std::to_string(fds.size());
  if (reply.requestEventHandle != 1 || reply.doneEventHandle != 2 || reply.serverMutexHandle != 3) {
    return "handle values " + std::to_string(reply.requestEventHandle) + "," + std::to_string(reply.doneEventHandle) +
           "," + std::to_string(reply.serverMutexHandle);
  }
  const int request = fds[reply.requestEventHandle - 1];
  const int done = fds[reply.doneEventHandle - 1];
  const int mutex = fds[reply.serverMutexHandle - 1];
  if (AccessMode(request) != O_WRONLY) return "request event is not a write end";
  if (AccessMode(done) != O_RDONLY) return "done event is not a read end";
  if (AccessMode(mutex) != O_RDONLY) return "server mutex is not a read end";
  if (!(::fcntl(done, F_GETFL) & O_NONBLOCK)) return "done event blocks";
  if (PollEvents(mutex, POLLIN, 0) != 0) return "server mutex signalled while the server lives";
  if (PollEvents(done, POLLIN, 0) != 0) return "done event set before the request";

  const char byte = 1;
  if (::write(request, &byte, 1) != 1) return "cannot set the request event: " + std::string(std::strerror(errno));
  if (!(PollEvents(done, POLLIN, 30000) & POLLIN)) return "done event never set";
  // A manual-reset event stays set until someone resets it.
  if (!(PollEvents(done, POLLIN, 0) & POLLIN)) return "done event did not stay set";
  char drain[16];
  while (::read(done, drain, sizeof drain) > 0) {
  }
  if (errno != EAGAIN) return "draining the done event ended with " + std::string(std::strerror(errno));
  if (PollEvents(done, POLLIN, 0) != 0) return "done event still set after the reset";
  if (PollEvents(mutex, POLLIN, 0) != 0) return "server mutex signalled while the server lives";
  return "";
}

int RunClient(const std::string& name) {
  const int fd = ConnectToPipe(name);
  if (fd < 0) {
    Say("fail: connect: " + std::string(std::strerror(errno)));
    return 2;
  }
  Say("connected");
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  if (!SendRecord(fd, &pid, sizeof pid)) {
    Say("fail: send");
    return 2;
  }
  Say("sent");
  HandleReply reply{};
  const Received received = ReceiveRecord(fd, &reply, sizeof reply);
  std::string failure;
  if (received.size != static_cast<ssize_t>(sizeof reply)) {
    failure = "reply of " + std::to_string(received.size) + " bytes";
  } else {
    failure = UseReplyDescriptors(reply, received.descriptors);
  }
  const std::string verdict = failure.empty() ? "ok" : "fail: " + failure;
  SendText(fd, verdict);
  Say(verdict);
  // Stay connected until the server is done with us.
  char buffer[16];
  ReceiveRecord(fd, buffer, sizeof buffer);
  for (int d : received.descriptors) ::close(d);
  ::close(fd);
  return failure.empty() ? 0 : 1;
}

int RunServer(const std::string& name) {
  Os& os = SystemOs();
  const std::u16string wide = Utf8ToUtf16(name);
  Handle pipe = os.CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    Say("fail: CreateNamedPipeW " + std::to_string(os.GetLastError()));
    return 2;
  }
  Say("listening");
  if (!os.ConnectNamedPipe(pipe, nullptr) && os.GetLastError() != ERROR_PIPE_CONNECTED) {
    Say("fail: ConnectNamedPipe " + std::to_string(os.GetLastError()));
    return 2;
  }
  uint32_t clientPid = 0;
  DWORD bytes = 0;
  if (!os.ReadFile(pipe, &clientPid, sizeof clientPid, &bytes, nullptr) || bytes != sizeof clientPid) {
    Say("fail: ReadFile " + std::to_string(os.GetLastError()));
    return 2;
  }
  Handle client = os.OpenProcess(SYNCHRONIZE, FALSE, clientPid);
  Handle request = os.CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Handle done = os.CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Handle mutex = os.CreateMutexW(nullptr, TRUE, nullptr);
  Handle self = os.GetCurrentProcess();
  Handle values[3] = {};
  if (!client || !request || !done || !mutex ||
      !os.DuplicateHandle(self, request, client, &values[0], EVENT_MODIFY_STATE, FALSE, 0) ||
      !os.DuplicateHandle(self, done, client, &values[1], SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0) ||
      !os.DuplicateHandle(self, mutex, client, &values[2], SYNCHRONIZE, FALSE, 0)) {
    Say("fail: handles " + std::to_string(os.GetLastError()));
    return 2;
  }
  HandleReply reply{};
  reply.requestEventHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(values[0]));
  reply.doneEventHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(values[1]));
  reply.serverMutexHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(values[2]));
  if (!os.WriteFile(pipe, &reply, sizeof reply, &bytes, nullptr)) {
    Say("fail: WriteFile " + std::to_string(os.GetLastError()));
    return 2;
  }
  Say("replied");
  char go[8];
  os.ReadFile(pipe, go, sizeof go, &bytes, nullptr);
  // Ends holding everything: the client must learn of it from the descriptors alone.
  std::fflush(stdout);
  ::_exit(0);
}

int RunConnect(const std::string& name) {
  const int fd = ConnectToPipe(name);
  if (fd < 0) {
    Say("fail: connect: " + std::string(std::strerror(errno)));
    return 2;
  }
  Say("connected");
  WaitForStdinToClose();
  ::close(fd);
  return 0;
}

int RunReceive(const std::string& name) {
  const int fd = ConnectToPipe(name);
  if (fd < 0) {
    Say("fail: connect: " + std::string(std::strerror(errno)));
    return 2;
  }
  Say("connected");
  char buffer[256];
  const Received received = ReceiveRecord(fd, buffer, sizeof buffer);
  Say(std::to_string(received.size) + " " + std::to_string(received.descriptors.size()));
  for (int d : received.descriptors) ::close(d);
  WaitForStdinToClose();
  ::close(fd);
  return 0;
}

int RunStranger(const std::string& name, const std::string& pid) {
  const uid_t nobody = 65534;
  // Our directory, found while still root; or the socket file's path itself.
  sockaddr_un address = crash::testing::PipeAddress(name);
  if (name[0] == '/' && name.size() < sizeof address.sun_path) std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
    Say("fail: cannot become another user: " + std::string(std::strerror(errno)));
    return 2;
  }
  Os& os = SystemOs();
  Handle process = os.OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  Say(process ? "0" : std::to_string(os.GetLastError()));
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Say("fail: connect: " + std::string(std::strerror(errno)));
    return 2;
  }
  Say("connected");
  WaitForStdinToClose();
  ::close(fd);
  return 0;
}

int RunDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    Say("fail: opendir");
    return 2;
  }
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir)) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0) Say(std::to_string(fd) + " " + target);
  }
  ::closedir(dir);
  Say("end");
  return 0;
}

int RunReconnect(const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ConnectToPipe(name);
    if (fd < 0) {
      Say("fail: connect: " + std::string(std::strerror(errno)));
      return 2;
    }
    Say("connected");
    char buffer[256];
    const Received received = ReceiveRecord(fd, buffer, sizeof buffer);
    Say(std::to_string(received.size) + " " + std::to_string(received.descriptors.size()));
    for (int d : received.descriptors) ::close(d);
    if (received.size != 0) {
      WaitForStdinToClose();
      ::close(fd);
      return 0;
    }
    ::close(fd);
  }
  return 0;
}

int RunHoldMutex(const std::string& name) {
  Os& os = SystemOs();
  const std::u16string wide = Utf8ToUtf16(name);
  Handle mutex = os.CreateMutexW(nullptr, FALSE, wide.c_str());
  const DWORD error = os.GetLastError();
  Say(std::to_string(mutex != nullptr ? 1 : 0) + " " + std::to_string(error));
  WaitForStdinToClose();
  return 0;
}

int RunMemory() {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mapped = ::mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (mapped == MAP_FAILED) {
    Say("fail: mmap");
    return 2;
  }
  auto* bytes = static_cast<unsigned char*>(mapped);
  for (long i = 0; i < page; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
  ::munmap(bytes + page, static_cast<size_t>(page));
  char line[64];
  std::snprintf(line, sizeof line, "%" PRIxPTR " %ld", reinterpret_cast<uintptr_t>(mapped), page);
  Say(line);
  WaitForStdinToClose();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string name = argc > 2 ? argv[2] : "";
  if (mode == "client") return RunClient(name);
  if (mode == "serve") return RunServer(name);
  if (mode == "connect") return RunConnect(name);
  if (mode == "receive") return RunReceive(name);
  if (mode == "stranger") return RunStranger(name, argc > 3 ? argv[3] : "0");
  if (mode == "descriptors") return RunDescriptors();
  if (mode == "reconnect") return RunReconnect(name);
  if (mode == "hold-mutex") return RunHoldMutex(name);
  if (mode == "memory") return RunMemory();
  if (mode == "wait-stdin") {
    WaitForStdinToClose();
    return 0;
  }
  Say("fail: unknown mode " + mode);
  return 2;
}
