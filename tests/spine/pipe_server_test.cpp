// The pipe server in this process, on a pipe name of its own, with raw clients
// in forked children that speak the protocol byte by byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pipe_server/crash_pipe_server.h"
#include "platform/testing/scripted_os.h"
#include "platform/utf.h"
#include "tests/support/registrations.h"
#include "tests/support/user_names.h"

namespace crash {
namespace {

using crash::testing::PipeAddress;

struct Counters {
  std::atomic<int> connected{0};
  std::atomic<int> exited{0};
};

void OnConnected(void* user, ClientRecord&) { ++static_cast<Counters*>(user)->connected; }
void OnExit(void* user, ClientRecord&) { ++static_cast<Counters*>(user)->exited; }

// What a raw client saw.
struct ClientReport {
  int replyLength = -1;  // 0: the server ended the connection without a reply
  int descriptors = 0;
  uint32_t kind = 0, serverPid = 0, handles[3] = {};
  int requestWritable = 0, requestReadable = 0;  // the request end can be set, not read
  int doneSetAfterRequest = 0;                   // the server answered a request through the done end
  int mutexSignalled = 0;                        // the server mutex polls as signalled while the server runs
};

template <typename Predicate>
bool Eventually(Predicate predicate, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeName = std::string("\\\\.\\pipe\\crashdump\\t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Callbacks callbacks;
    callbacks.onClientConnected = OnConnected;
    callbacks.connectedUser = &counters;
    callbacks.onClientExit = OnExit;
    callbacks.exitUser = &counters;
    server = std::make_unique<CrashPipeServer>(SystemOs(), Utf8ToUtf16(pipeName), callbacks);
    ASSERT_TRUE(server->Start());
  }

  using Callbacks = CrashPipeServer::Callbacks;

  // Forks a raw client that sends `message`, reads the reply, acknowledges with
  // `ackBytes` bytes (-1: closes instead), reports, and waits for a byte on
  // `release` before it ends.
  pid_t RunClient(std::string message, int ackBytes, ClientReport& report, int& release, bool patchPid = true,
                  uint32_t pidValue = 0) {
    int results[2], hold[2];
    EXPECT_EQ(::pipe(results), 0);
    EXPECT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(results[0]);
      ::close(hold[1]);
      ClientReport r;
      if (patchPid && message.size() >= 8) {
        uint32_t pid = pidValue ? pidValue : static_cast<uint32_t>(::getpid());
        std::memcpy(message.data() + 4, &pid, 4);
      }
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      const sockaddr_un address = PipeAddress(pipeName);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
      pollfd replied{fd, POLLIN, 0};
      ::poll(&replied, 1, 20000);  // a server that never answers fails the test, not hangs it
      char reply[128];
      iovec io{reply, sizeof reply};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
      // A refusal ends the connection: an end of file, or a reset.
      r.replyLength = n < 0 ? 0 : static_cast<int>(n);
      if (n < 0) m.msg_controllen = 0;
      int fds[8];
      for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
        const int count = static_cast<int>((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        std::memcpy(fds + r.descriptors, CMSG_DATA(h), sizeof(int) * count);
        r.descriptors += count;
      }
      if (n >= 44) {
        std::memcpy(&r.kind, reply, 4);
        std::memcpy(&r.serverPid, reply + 4, 4);
        std::memcpy(r.handles, reply + 32, 12);
      }
      if (ackBytes >= 0 && n > 0) {
        ::send(fd, reply, static_cast<size_t>(ackBytes), MSG_NOSIGNAL);
      } else {
        ::close(fd);
      }
      if (r.descriptors == 3) {
        char byte = 1;
        r.requestReadable = ::read(fds[0], &byte, 1) >= 0;
        r.requestWritable = ::write(fds[0], &byte, 1) == 1;
        pollfd done{fds[1], POLLIN, 0};
        r.doneSetAfterRequest = ::poll(&done, 1, 10000) == 1;
        pollfd mutex{fds[2], POLLIN, 0};
        r.mutexSignalled = ::poll(&mutex, 1, 0) == 1;
      }
      [[maybe_unused]] ssize_t w = ::write(results[1], &r, sizeof r);
      char b;
      [[maybe_unused]] ssize_t rd = ::read(hold[0], &b, 1);
      ::_exit(0);
    }
    ::close(results[1]);
    ::close(hold[0]);
    EXPECT_EQ(::read(results[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
    ::close(results[0]);
    release = hold[1];
    return child;
  }

  // A byte, not the pipe's end: later children hold copies of the write end.
  static void Finish(pid_t child, int release) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(release, &byte, 1);
    ::close(release);
    ::waitpid(child, nullptr, 0);
  }

  // The pid is replaced by the child's own.
  static std::string Register(size_t size) { return crash::testing::RegistrationMessage(size, 1); }

  std::string pipeName;
  Counters counters;
  std::unique_ptr<CrashPipeServer> server;
};

TEST_F(PipeServerTest, RegistrationIsAnsweredWithTheRequestsLengthAndWorkingHandles) {
  for (size_t size : {PipeMessage::kSize, PipeMessage::kShortSize}) {
    SCOPED_TRACE(size);
    const int connectedBefore = counters.connected;
    ClientReport report;
    int release = -1;
    const pid_t child = RunClient(Register(size), 68, report, release);
    EXPECT_EQ(report.replyLength, static_cast<int>(size));
    EXPECT_EQ(report.descriptors, 3);
    EXPECT_EQ(report.kind, 2u);
    EXPECT_EQ(report.serverPid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(report.handles[0], 1u);
    EXPECT_EQ(report.handles[1], 2u);
    EXPECT_EQ(report.handles[2], 3u);
    EXPECT_TRUE(report.requestWritable);
    EXPECT_FALSE(report.requestReadable);
    EXPECT_TRUE(report.doneSetAfterRequest);  // the request was served
    EXPECT_FALSE(report.mutexSignalled);      // the server still runs
    EXPECT_TRUE(Eventually([&] { return counters.connected == connectedBefore + 1; }));
    EXPECT_EQ(server->ClientCount(), 1u);
    const int exitedBefore = counters.exited;
    Finish(child, release);
    EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 0; }));
    EXPECT_EQ(counters.exited, exitedBefore + 1);
  }
}

TEST_F(PipeServerTest, RefusedRequestsGetNoReplyAndLeaveNoRecord) {
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  // The messages name the pid of the child that sends them: RunClient leaves
  // them as they are, and the children's pids are not known before.
  constexpr uint32_t kSelf = 0xFFFFFFF0u;
  for (const auto& c : crash::testing::RefusedRegistrations(kSelf, static_cast<uint32_t>(other))) {
    SCOPED_TRACE(c.what);
    uint32_t named = 0;
    if (c.message.size() >= 8) std::memcpy(&named, c.message.data() + 4, 4);
    ClientReport report;
    int release = -1;
    const pid_t child = RunClient(c.message, 68, report, release, named == kSelf, 0);
    EXPECT_EQ(report.replyLength, 0);
    EXPECT_EQ(report.descriptors, 0);
    EXPECT_EQ(server->ClientCount(), 0u);
    Finish(child, release);
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(counters.connected, 0);
  EXPECT_EQ(counters.exited, 0);
  // The server still serves after all of them.
  ClientReport report;
  int release = -1;
  const pid_t child = RunClient(Register(68), 68, report, release);
  EXPECT_EQ(report.replyLength, 68);
  Finish(child, release);
}

TEST_F(PipeServerTest, AnEmptyAcknowledgementCountsAndAClosedOneStaysRegisteredUnannounced) {
  ClientReport empty;
  int releaseEmpty = -1;
  const pid_t first = RunClient(Register(68), 0, empty, releaseEmpty);
  EXPECT_EQ(empty.replyLength, 68);
  EXPECT_TRUE(Eventually([&] { return counters.connected == 1; }));

  ClientReport closed;
  int releaseClosed = -1;
  const pid_t second = RunClient(Register(68), -1, closed, releaseClosed);
  EXPECT_EQ(closed.replyLength, 68);
  EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counters.connected, 1);

  Finish(first, releaseEmpty);
  Finish(second, releaseClosed);
  EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 0; }));
  EXPECT_EQ(counters.exited, 2);
}

// A peer that stalls a step of its connection loses the connection after the
// step's deadline; a client that connects meanwhile is served, and a stalled
// registration stays registered, unannounced.
TEST_F(PipeServerTest, AStalledConnectionIsResetAndKeepsNoOtherClientOut) {
  enum class Stall { Silent, NoAcknowledgement };
  struct Case {
    const char* what;
    Stall stall;
    size_t registered;  // records of the stalled peer
  };
  const Case cases[] = {{"never sends", Stall::Silent, 0}, {"never acknowledges", Stall::NoAcknowledgement, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int connectedBefore = counters.connected;
    // The stalled peer says "r" once it has its reply and "e" once the server
    // ended its connection.
    int events[2];
    ASSERT_EQ(::pipe(events), 0);
    const std::string request = Register(68);
    const pid_t stalled = ::fork();
    if (stalled == 0) {
      ::close(events[0]);
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      const sockaddr_un address = PipeAddress(pipeName);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      char buffer[128];
      if (c.stall == Stall::NoAcknowledgement) {
        std::string message = request;
        const uint32_t pid = static_cast<uint32_t>(::getpid());
        std::memcpy(message.data() + 4, &pid, 4);
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (::recv(fd, buffer, sizeof buffer, 0) > 0) [[maybe_unused]] ssize_t w = ::write(events[1], "r", 1);
      }
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      [[maybe_unused]] ssize_t w = ::write(events[1], "e", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(events[1]);
    char said = 0;
    if (c.stall == Stall::NoAcknowledgement) {
      ASSERT_EQ(::read(events[0], &said, 1), 1);
      EXPECT_EQ(said, 'r');
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server holds it by now
    }
    ClientReport report;
    int release = -1;
    const pid_t normal = RunClient(Register(68), 68, report, release);
    EXPECT_EQ(report.replyLength, 68);
    EXPECT_TRUE(report.doneSetAfterRequest);
    EXPECT_TRUE(Eventually([&] { return counters.connected == connectedBefore + 1; }));
    EXPECT_EQ(server->ClientCount(), 1 + c.registered);
    // The normal client, a fork of this process, holds copies of the server's
    // descriptors until it ends: only then can the stalled peer see its end.
    Finish(normal, release);
    pollfd ended{events[0], POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 20000), 1) << "the stalled connection was never ended";
    EXPECT_EQ(::read(events[0], &said, 1) == 1 ? said : 0, 'e');
    ::close(events[0]);
    ::kill(stalled, SIGKILL);
    ::waitpid(stalled, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 0; }));
    EXPECT_EQ(counters.connected, connectedBefore + 1);
  }
}

// A peer that connected and left while another was being served is found
// gone when its turn comes; listening goes on for the next client.
TEST_F(PipeServerTest, APeerThatLeftBeforeItsTurnKeepsNoOneOut) {
  const sockaddr_un address = PipeAddress(pipeName);
  const auto connectTo = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const int served = connectTo();  // taken first; sends nothing yet
  const int left = connectTo();    // waits behind it, then leaves
  ::close(left);
  ::close(served);  // the server moves on to the peer that has left
  ClientReport report;
  int release = -1;
  const pid_t child = RunClient(Register(PipeMessage::kSize), 68, report, release);
  EXPECT_EQ(report.replyLength, static_cast<int>(PipeMessage::kSize));
  EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 1u; }));
  Finish(child, release);
  EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 0u; }));
}

// An application that hardens its process's access list grants its user only
// some rights, and Windows refuses an OpenProcess that asks for more (for
// GENERIC_ALL, say): the server asks for exactly what it needs, and such a
// client is served.
TEST_F(PipeServerTest, AClientThatGrantsOnlyTheRightsTheServerNeedsIsServed) {
  constexpr DWORD kGranted = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE;
  testing::ScriptedOs os;
  os.onOpenProcess = [&](DWORD access, BOOL inherit, DWORD processId) -> Handle {
    if (access & ~kGranted) {
      os.real().SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return os.real().OpenProcess(access, inherit, processId);
  };
  server.reset();
  server = std::make_unique<CrashPipeServer>(os, Utf8ToUtf16(pipeName), CrashPipeServer::Callbacks{});
  ASSERT_TRUE(server->Start());
  ClientReport report;
  int release = -1;
  const pid_t child = RunClient(Register(PipeMessage::kSize), 68, report, release);
  EXPECT_EQ(report.replyLength, static_cast<int>(PipeMessage::kSize));
  EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 1u; }));
  Finish(child, release);
  EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 0u; }));
  server.reset();  // before the double it uses
}

// The server reads a client's crash records with its own layout: a client of
// the other width (its process's WOW64 state unlike the server's) is refused
// without a reply, with a reason the server reports, and so is one whose
// width, or the server's own, cannot be told.
TEST_F(PipeServerTest, AClientOfTheOtherWidthIsRefusedWithTheReason) {
  struct Case {
    const char* what;
    int clientWow64;  // -1: the query fails with ERROR_ACCESS_DENIED
    int serverWow64;
    const char* reason;  // empty: registered
  };
  const Case cases[] = {
      {"both native", 0, 0, ""},
      {"both under WOW64", 1, 1, ""},
      {"a 32-bit client of a 64-bit server", 1, 0,
       "it is a 32-bit process and this server is 64-bit: its crash records would be read with the wrong layout"},
      {"a 64-bit client of a 32-bit server", 0, 1,
       "it is a 64-bit process and this server is 32-bit: its crash records would be read with the wrong layout"},
      {"the client's width unknown", -1, 0, "cannot tell whether it is a 32-bit or a 64-bit process: "},
      {"the server's width unknown", 0, -1, "cannot tell whether this server is a 32-bit or a 64-bit process: "},
  };
  struct Refusals {
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> seen;
  } refusals;
  Callbacks callbacks;
  callbacks.onClientRefused = [](void* user, uint32_t processId, const std::string& reason) {
    auto& r = *static_cast<Refusals*>(user);
    std::lock_guard guard(r.lock);
    r.seen.emplace_back(processId, reason);
  };
  callbacks.refusedUser = &refusals;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScriptedOs os;
    os.onIsWow64Process = [&](Handle process, BOOL* wow64) -> BOOL {
      const int answer = process == os.real().GetCurrentProcess() ? c.serverWow64 : c.clientWow64;
      if (answer < 0) {
        os.real().SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      *wow64 = answer;
      return TRUE;
    };
    server.reset();
    server = std::make_unique<CrashPipeServer>(os, Utf8ToUtf16(pipeName), callbacks);
    ASSERT_TRUE(server->Start());
    ClientReport report;
    int release = -1;
    const pid_t child = RunClient(Register(PipeMessage::kSize), 68, report, release);
    const bool registered = c.reason[0] == '\0';
    EXPECT_EQ(report.replyLength, registered ? static_cast<int>(PipeMessage::kSize) : 0);
    EXPECT_EQ(report.descriptors, registered ? 3 : 0);
    EXPECT_TRUE(Eventually([&] { return server->ClientCount() == (registered ? 1u : 0u); }));
    {
      std::lock_guard guard(refusals.lock);
      if (registered) {
        EXPECT_TRUE(refusals.seen.empty());
      } else if (refusals.seen.size() != 1) {
        ADD_FAILURE() << refusals.seen.size() << " refusals reported";
      } else {
        EXPECT_EQ(refusals.seen[0].first, static_cast<uint32_t>(child));
        EXPECT_EQ(refusals.seen[0].second.rfind(c.reason, 0), 0u) << refusals.seen[0].second;
        if (c.clientWow64 < 0 || c.serverWow64 < 0) {
          EXPECT_NE(refusals.seen[0].second.find("error 5"), std::string::npos) << refusals.seen[0].second;
        }
      }
      refusals.seen.clear();
    }
    Finish(child, release);
    EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 0u; }));
    server.reset();  // before the double it uses
  }
}

TEST_F(PipeServerTest, StartTwiceAndASecondServerOnTheSameName) {
  EXPECT_FALSE(server->Start());
  CrashPipeServer second(SystemOs(), Utf8ToUtf16(pipeName), {});
  EXPECT_FALSE(second.Start());
}

// The custom information block is read from the client's own memory.
TEST(ClientRecordTest, ReadCustomInfoHonoursTheCountLimitAndUnreadableBlocks) {
  Os& os = SystemOs();
  // Client addresses are 32 bits wide: the block lies below 4 GiB.
  const size_t size = sizeof(CustomInfoEntry) * kMaxCustomInfoCount;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* entries = static_cast<CustomInfoEntry*>(memory);
  std::memcpy(entries[0].name, u"version", 16);
  struct Case {
    uint32_t count;
    uint64_t address;
    bool result;
    bool allocated;
  };
  const Case cases[] = {
      {0, reinterpret_cast<uintptr_t>(entries), true, true},
      {kMaxCustomInfoCount, reinterpret_cast<uintptr_t>(entries), true, true},
      {kMaxCustomInfoCount + 1, reinterpret_cast<uintptr_t>(entries), false, false},
      {4, 0x10, false, true},  // unreadable: the entries stay empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    PipeMessage m{};
    m.customInfoCount = c.count;
    ClientRecord record(nullptr, os, m);
    record.customInfoAddr = static_cast<uint32_t>(c.address);  // the test reads itself
    record.clientProcess = os.OpenProcess(GENERIC_ALL, FALSE, os.GetCurrentProcessId());
    EXPECT_EQ(record.ReadCustomInfo(), c.result);
    EXPECT_EQ(record.customInfo != nullptr, c.allocated);
    if (c.allocated && c.count > 0) {
      EXPECT_EQ(record.customInfo[0].name[0], c.result ? u'v' : u'\0');
    }
  }
  ::munmap(memory, size);
}

}  // namespace
}  // namespace crash
