// The real crash_handler_server executable with real client processes. Each
// test process has a private runtime directory, so its server's names are its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/pipe_message.h"
#include "tests/spine/child_process.h"

namespace crash::testing {
namespace {

// The readiness event's FIFO in the per-user directory.
std::string ReadyPath() { return UserDirectory() + "/out_of_process_init_success"; }

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

bool WaitGone(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}


pid_t ServerPid(const std::string& registeredLine) {
  return registeredLine.rfind("registered ", 0) == 0 ? std::stoi(registeredLine.substr(11)) : -1;
}

// The client's "registered <server pid>" and the server's "ClientConnected"
// share one output and may come in either order.
pid_t AwaitRegistered(ChildProcess& output) {
  pid_t server = -1;
  int connected = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string line = output.ReadLine();
    if (line == "ClientConnected") {
      ++connected;
    } else {
      server = ServerPid(line);
    }
  }
  EXPECT_EQ(connected, 1);
  return server;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No server of an earlier test may still hold the names.
    ASSERT_TRUE(AwaitNoCrashServer()) << "another server still runs";
  }

  void TearDown() override {
    if (ready_ >= 0) ::close(ready_);
  }

  // A server started directly, with the readiness FIFO in place and read.
  int CreateReadiness() {
    ::mkfifo(ReadyPath().c_str(), 0600);
    ready_ = ::open(ReadyPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return ready_;
  }

  // Generous: a server starts in milliseconds, but the machine may be loaded.
  static constexpr int kReadyPatienceMs = 30000;

  static bool AwaitReady(int ready, int timeoutMs) {
    pollfd p{ready, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(ready, &byte, 1) == 1;
  }

  ChildProcess StartClient(const char* mode) {
    return ChildProcess({SPINE_CLIENT, CRASH_SERVER, "-", mode}, true);
  }

  // The server started directly in a directory of its own (where its dumps
  // go), with its standard output on `stdoutFd` (-1: a pipe the test reads).
  static std::vector<std::string> ServerIn(const std::filesystem::path& dir) {
    return {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", dir.string(), CRASH_SERVER};
  }

  // A fresh directory for one test's dumps.
  std::filesystem::path WorkDirectory() {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("server-process-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

  int ready_ = -1;
};

// A raw client process speaking the registration byte by byte: what a broken
// or hostile peer does, which the client library never would.
class RawPeer {
 public:
  template <typename Body>
  explicit RawPeer(Body body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      body(report[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~RawPeer() {
    End();
    if (report_ >= 0) ::close(report_);
  }
  // The next word the peer reports, or "" after `timeoutMs`.
  std::string Next(int timeoutMs = 30000) { return ReadLineFrom(report_, buffer_, timeoutMs); }
  void End() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  static void Say(int fd, const char* word) {
    const std::string line = std::string(word) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  }

  // Registers this process with unreadable client addresses; the three
  // descriptors of the reply go to `received`. False when refused.
  static bool Register(int fd, int (&received)[3]) {
    PipeMessage request{};
    request.kind = static_cast<uint32_t>(MessageKind::Register);
    request.processId = static_cast<uint32_t>(::getpid());
    request.threadIdAddr = 0x1000;
    request.exceptionInfoAddr = 0x2000;
    request.assertionRecordAddr = 0x3000;
    const auto bytes = request.Encode();
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    uint8_t reply[PipeMessage::kSize];
    iovec io{reply, sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, 0) != static_cast<ssize_t>(sizeof reply)) return false;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return false;
    std::memcpy(received, CMSG_DATA(header), sizeof received);
    return true;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string buffer_;
};

// The size of a dump's context-text stream (type 0x10000), or -1.
long ContextTextSize(const std::filesystem::path& dump) {
  std::ifstream in(dump, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) -> uint32_t {
    if (at + 4 > bytes.size()) return 0;
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
  };
  const uint32_t streams = u32(8);
  const uint32_t directory = u32(12);
  for (uint32_t i = 0; i < streams; ++i) {
    if (u32(directory + i * 12) == 0x10000) return u32(directory + i * 12 + 4);
  }
  return -1;
}

std::vector<std::filesystem::path> DumpsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
  }
  return dumps;
}

TEST_F(ServerProcessTest, WithoutTheReadinessEventTheServerEndsAtOnce) {
  ::unlink(ReadyPath().c_str());
  ChildProcess server({CRASH_SERVER});
  EXPECT_EQ(server.Wait(5000), 0);
  EXPECT_EQ(server.ReadLine(100), "");
  ::mkfifo(ReadyPath().c_str(), 0600);  // there, but nobody reads it
  ChildProcess again({CRASH_SERVER});
  EXPECT_EQ(again.Wait(5000), 0);
}

TEST_F(ServerProcessTest, ASecondServerEndsAtOnceAndLeavesTheFirstListening) {
  const int ready = CreateReadiness();
  ChildProcess first({CRASH_SERVER});
  ASSERT_TRUE(AwaitReady(ready, kReadyPatienceMs));
  ChildProcess second({CRASH_SERVER});
  EXPECT_EQ(second.Wait(5000), 0);
  EXPECT_TRUE(CrashPipeListening());
  ::kill(first.pid(), SIGKILL);
  first.Wait();
}

TEST_F(ServerProcessTest, WithNoClientTheServerEndsAfterItsIdleTime) {
  const int ready = CreateReadiness();
  const auto start = std::chrono::steady_clock::now();
  ChildProcess server({CRASH_SERVER});
  ASSERT_TRUE(AwaitReady(ready, kReadyPatienceMs));
  EXPECT_EQ(server.Wait(40000), 0);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 9.9);
}

TEST_F(ServerProcessTest, AClientsExitIsReportedAndEndsTheServer) {
  ChildProcess client = StartClient("wait");
  const pid_t server = AwaitRegistered(client);
  ASSERT_GT(server, 0);
  client.CloseStdin();
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(client.ReadLine(), "ClientExit");
  EXPECT_TRUE(WaitGone(server, 5000));
}

TEST_F(ServerProcessTest, TwoClientsOneEndsTheServerStays) {
  ChildProcess first = StartClient("wait");
  const pid_t server = AwaitRegistered(first);
  ASSERT_GT(server, 0);
  ChildProcess second = StartClient("wait");
  EXPECT_EQ(ServerPid(second.ReadLine()), server);
  EXPECT_EQ(first.ReadLine(), "ClientConnected");  // the server writes where it was started
  second.CloseStdin();
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(first.ReadLine(), "ClientExit");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ProcessGone(server));
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(first.ReadLine(), "ClientExit");
  EXPECT_TRUE(WaitGone(server, 5000));
}

TEST_F(ServerProcessTest, AClientThatEndsRightAfterRegisteringIsRemovedOnce) {
  ChildProcess client = StartClient("exit");
  EXPECT_EQ(client.Wait(), 0);
  // The output ends when the server, which shares it, has ended.
  pid_t server = -1;
  int exits = 0;
  for (std::string line; !(line = client.ReadLine(15000)).empty();) {
    if (line.rfind("registered ", 0) == 0) server = ServerPid(line);
    exits += line == "ClientExit";
  }
  ASSERT_GT(server, 0);
  EXPECT_TRUE(WaitGone(server, 5000));
  EXPECT_EQ(exits, 1);
}

// A client whose width the server cannot read is refused, and the server's
// output says why: here an executable its user may run but not read, whose
// /proc/PID/exe the kernel keeps closed (the process is not dumpable). The
// client's Start says it was refused.
//
// Root may read every process: it runs client and server as nobody, in a
// runtime folder of nobody's own.
TEST_F(ServerProcessTest, AClientWhoseWidthCannotBeReadIsRefusedWithTheReason) {
  const std::filesystem::path dir = WorkDirectory();
  const std::filesystem::path program = dir / "spine_client";
  std::filesystem::copy_file(SPINE_CLIENT, program);
  ASSERT_EQ(::chmod(program.c_str(), 0111), 0);
  std::vector<std::string> command = {program.string(), CRASH_SERVER, "-", "exit"};
  std::filesystem::path runtime;
  if (::geteuid() == 0) {
    char shortName[] = "/tmp/w-XXXXXX";  // a socket's path is short
    ASSERT_NE(::mkdtemp(shortName), nullptr);
    runtime = shortName;
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime.string(),
                                     "XDG_STATE_HOME=" + runtime.string()});
  }
  ChildProcess client(command, true);
  std::string refusal, error;
  for (std::string line; (refusal.empty() || error.empty()) && !(line = client.ReadLine(15000)).empty();) {
    if (line.rfind("ClientRefused ", 0) == 0 && refusal.empty()) refusal = line;
    if (line.rfind("error: ", 0) == 0) error = line;
  }
  // setpriv and env become the client by exec: the same process.
  const std::string wanted =
      "ClientRefused " + std::to_string(client.pid()) + ": cannot tell whether it is a 32-bit or a 64-bit process: ";
  EXPECT_EQ(refusal.rfind(wanted, 0), 0u) << refusal;
  EXPECT_TRUE(refusal.ends_with("(error 5)")) << refusal;
  EXPECT_NE(error.find("refused the registration"), std::string::npos) << error;
  EXPECT_EQ(client.Wait(), 1);
  if (!runtime.empty()) std::filesystem::remove_all(runtime);
}

TEST_F(ServerProcessTest, AMissingServerIsAClearError) {
  ChildProcess client({SPINE_CLIENT, "/nonexistent/crash_handler_server", "-", "exit"});
  const std::string line = client.ReadLine();
  EXPECT_EQ(line.rfind("error: cannot start the crash server", 0), 0u) << line;
  EXPECT_EQ(client.Wait(), 1);
}

// Whatever becomes of the server's standard output, its lines cost no more than
// themselves: a reader that has gone (before a registration, or before a
// crash) neither ends the server nor keeps a client from its dump.
TEST_F(ServerProcessTest, AStandardOutputWhoseReaderHasGoneLosesOnlyTheLines) {
  for (const bool closedBeforeRegistration : {true, false}) {
    SCOPED_TRACE(closedBeforeRegistration ? "closed before the registration" : "closed before the crash");
    ASSERT_TRUE(AwaitNoCrashServer());
    if (ready_ >= 0) ::close(ready_);  // a FIFO read end serves one server
    const int ready = CreateReadiness();
    const auto dir = WorkDirectory();
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ChildProcess server(ServerIn(dir), false, output[1]);
    ::close(output[1]);
    ASSERT_TRUE(AwaitReady(ready, kReadyPatienceMs));
    std::string buffer;
    if (closedBeforeRegistration) ::close(output[0]);

    ChildProcess client = StartClient("dump");
    EXPECT_EQ(ServerPid(client.ReadLine()), server.pid());
    if (!closedBeforeRegistration) {
      EXPECT_EQ(ReadLineFrom(output[0], buffer, 30000), "ClientConnected");
      ::close(output[0]);
    }
    EXPECT_EQ(client.ReadLine(), "dumped");
    EXPECT_EQ(DumpsIn(dir).size(), 1u);
    client.CloseStdin();
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(server.Wait(15000), 0);  // not ended by SIGPIPE
    std::filesystem::remove_all(dir);
  }
}

// With its standard output a pipe nobody reads (full from the start), the
// server goes on serving registrations and dumps; the lines wait in order and
// arrive once somebody reads; the shared descriptor's flags stay as they were.
TEST_F(ServerProcessTest, AStandardOutputNobodyReadsNeverHoldsUpTheServer) {
  const auto dir = WorkDirectory();
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const int flagsBefore = ::fcntl(output[1], F_GETFL);
  // Filled through a description of its own, so that the server's stays blocking.
  size_t filled = 0;
  {
    const int filler = ::open(("/proc/self/fd/" + std::to_string(output[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;) filled += static_cast<size_t>(n);
    ::close(filler);
  }
  const int ready = CreateReadiness();
  ChildProcess server(ServerIn(dir), false, output[1]);
  ASSERT_TRUE(AwaitReady(ready, kReadyPatienceMs));

  ChildProcess holder = StartClient("wait");
  ASSERT_EQ(ServerPid(holder.ReadLine()), server.pid());
  constexpr int kDumpClients = 4;
  for (int i = 0; i < kDumpClients; ++i) {
    SCOPED_TRACE(i);
    ChildProcess client = StartClient("dump");
    ASSERT_EQ(ServerPid(client.ReadLine()), server.pid());
    EXPECT_EQ(client.ReadLine(), "dumped");
    client.CloseStdin();
    EXPECT_EQ(client.Wait(), 0);
  }
  EXPECT_EQ(DumpsIn(dir).size(), static_cast<size_t>(kDumpClients));
  EXPECT_EQ(::fcntl(output[1], F_GETFL), flagsBefore);
  ::close(output[1]);

  // Somebody reads at last: the filler, then every line, in order.
  std::string buffer;
  while (buffer.size() < filled) {
    pollfd p{output[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char chunk[65536];
    const ssize_t n = ::read(output[0], chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    buffer.append(chunk, static_cast<size_t>(n));
  }
  buffer.erase(0, filled);
  holder.CloseStdin();
  EXPECT_EQ(holder.Wait(), 0);
  std::vector<std::string> lines;
  for (std::string line; !(line = ReadLineFrom(output[0], buffer, 15000)).empty();) lines.push_back(line);
  EXPECT_EQ(server.Wait(15000), 0);
  ::close(output[0]);
  // The holder's registration comes first, its exit last; each dump client's
  // crash comes before its exit.
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 + 3 * kDumpClients)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "ClientConnected");
  EXPECT_EQ(lines.back(), "ClientExit");
  int connected = 0, crashed = 0, exited = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    connected += lines[i] == "ClientConnected";
    crashed += lines[i] == "ClientCrashed";
    exited += lines[i] == "ClientExit";
    EXPECT_LE(exited, crashed);
  }
  EXPECT_EQ(connected, 1 + kDumpClients);
  EXPECT_EQ(crashed, kDumpClients);
  std::filesystem::remove_all(dir);
}

// Out of descriptors at the moment a client connects: the client waits, and
// is registered by the same server once descriptors are free again.
TEST_F(ServerProcessTest, AnAcceptOutOfDescriptorsOnlyDelaysTheClient) {
  ChildProcess first = StartClient("wait");
  const pid_t server = AwaitRegistered(first);
  ASSERT_GT(server, 0);
  // The lowest free descriptor number of the idle server becomes its limit
  // (as `prlimit --pid` would set it): it keeps what it has open, but gets no
  // new descriptor.
  auto lowestFree = [server] {
    int number = 0;
    while (::access(("/proc/" + std::to_string(server) + "/fd/" + std::to_string(number)).c_str(), F_OK) == 0) {
      ++number;
    }
    return number;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int limit = lowestFree();
  for (int seen = -1; seen != limit; limit = lowestFree()) {
    seen = limit;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  rlimit saved{};
  ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, &lowered, nullptr), 0);

  ChildProcess second = StartClient("wait");
  const std::string whileShort = second.ReadLine(1500);
  ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_EQ(whileShort, "") << "registered although the server had no descriptor to spare";
  const std::string registered = whileShort.empty() ? second.ReadLine() : whileShort;
  EXPECT_EQ(ServerPid(registered), server) << registered;
  EXPECT_EQ(first.ReadLine(), "ClientConnected");
  second.CloseStdin();
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(first.ReadLine(), "ClientExit");
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(first.ReadLine(), "ClientExit");
  EXPECT_TRUE(WaitGone(server, 5000));
}

// A peer that stalls its connection keeps no other client out: a client that
// registers beside it is served by the same server, and afterwards the server
// still ends as usual.
TEST_F(ServerProcessTest, AStalledPeerKeepsNoOtherClientOut) {
  struct Case {
    const char* what;
    void (*stall)(int report);
    bool registers;  // the stalled peer ends up registered
  };
  const Case cases[] = {
      {"a connection that never sends",
       [](int report) {
         [[maybe_unused]] const int fd = ConnectToCrashPipe();
         RawPeer::Say(report, fd >= 0 ? "holding" : "refused");
       },
       false},
      {"a registration never acknowledged",
       [](int report) {
         const int fd = ConnectToCrashPipe();
         int received[3];
         RawPeer::Say(report, fd >= 0 && RawPeer::Register(fd, received) ? "holding" : "refused");
       },
       true},
      {"a flood of held connections",
       [](int report) {
         int held = 0;
         for (int i = 0; i < 400; ++i) held += ConnectToCrashPipe() >= 0;
         RawPeer::Say(report, held == 400 ? "holding" : "refused");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(AwaitNoCrashServer());
    ChildProcess first = StartClient("wait");
    const pid_t server = AwaitRegistered(first);
    ASSERT_GT(server, 0);
    RawPeer stalled(c.stall);
    if (c.registers) {
      ASSERT_EQ(stalled.Next(), "holding");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server holds one by now
    }
    ChildProcess second = StartClient("wait");
    EXPECT_EQ(ServerPid(second.ReadLine()), server);
    EXPECT_EQ(first.ReadLine(), "ClientConnected");  // the second one's, never the stalled peer's
    if (!c.registers) {
      EXPECT_EQ(stalled.Next(), "holding");
    }
    stalled.End();
    if (c.registers) {
      EXPECT_EQ(first.ReadLine(), "ClientExit");
    }
    second.CloseStdin();
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.ReadLine(), "ClientExit");
    first.CloseStdin();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(first.ReadLine(), "ClientExit");
    EXPECT_TRUE(WaitGone(server, 5000));
  }
}

// A report whose upload hangs (a collection service that accepts and never
// answers) runs on a worker of its own: meanwhile another client registers
// and has its dump.
TEST_F(ServerProcessTest, AnUploadThatHangsHoldsUpNoOtherClient) {
  const auto dir = WorkDirectory();
  const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(service, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(service, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(service, 4), 0);
  ASSERT_EQ(::getsockname(service, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto clientIn = [&] {
    return ChildProcess({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(), SPINE_CLIENT, CRASH_SERVER, "-",
                         "script"},
                        true);
  };

  ChildProcess first = clientIn();
  const pid_t server = AwaitRegistered(first);
  ASSERT_GT(server, 0);
  first.WriteLine("url http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/upload");
  first.WriteLine("dump");
  // "dumped" shares one output with the server's lines.
  std::string line;
  while (!(line = first.ReadLine()).empty() && line != "dumped") {
  }
  ASSERT_EQ(line, "dumped");
  pollfd waiting{service, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "the upload never came";
  const int upload = ::accept4(service, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(upload, 0);

  ChildProcess second = clientIn();
  EXPECT_EQ(ServerPid(second.ReadLine()), server);
  second.WriteLine("dump 5000");
  EXPECT_EQ(second.ReadLine(), "dumped");
  // The first upload still waits for its answer.
  pollfd open{upload, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&open, 1, 0), 0) << "the first upload ended before the second client was served";

  ::close(upload);
  ::close(service);
  second.CloseStdin();
  EXPECT_EQ(second.Wait(), 0);
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_TRUE(WaitGone(server, 30000));
}

// One client's flood of failing requests leaves its error lines in the
// process-wide text only up to its bound: another client's dump carries a
// small text stream.
TEST_F(ServerProcessTest, AFloodOfFailingRequestsKeepsOtherDumpsSmall) {
  constexpr int kRequests = 1500;  // two error lines each: about 110 KB of text
  const auto dir = WorkDirectory();
  const int ready = CreateReadiness();
  ChildProcess server(ServerIn(dir));
  ASSERT_TRUE(AwaitReady(ready, kReadyPatienceMs));
  RawPeer flooder([](int report) {
    const int fd = ConnectToCrashPipe();
    int events[3];
    if (fd < 0 || !RawPeer::Register(fd, events)) return RawPeer::Say(report, "refused");
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::send(fd, &byte, 1, MSG_NOSIGNAL);  // the acknowledgement
    for (int i = 0; i < kRequests; ++i) {
      if (::write(events[0], &byte, 1) != 1) return RawPeer::Say(report, "cannot request");
      pollfd done{events[1], POLLIN, 0};
      if (::poll(&done, 1, 30000) != 1) return RawPeer::Say(report, "no answer");
      char drained[64];
      while (::read(events[1], drained, sizeof drained) == sizeof drained) {
      }
    }
    RawPeer::Say(report, "flooded");
  });
  EXPECT_EQ(flooder.Next(120000), "flooded");
  EXPECT_EQ(server.ReadLine(), "ClientConnected");
  EXPECT_TRUE(DumpsIn(dir).empty());

  ChildProcess client = StartClient("dump");
  EXPECT_EQ(ServerPid(client.ReadLine()), server.pid());
  EXPECT_EQ(client.ReadLine(), "dumped");
  const auto dumps = DumpsIn(dir);
  ASSERT_EQ(dumps.size(), 1u);
  const long textSize = ContextTextSize(dumps[0]);
  EXPECT_GT(textSize, 0);
  EXPECT_LT(textSize, 80 * 1024) << "the flood's lines were carried into another client's dump";
  client.CloseStdin();
  EXPECT_EQ(client.Wait(), 0);
  flooder.End();
  EXPECT_EQ(server.Wait(15000), 0);
  std::filesystem::remove_all(dir);
}

// One server holds every client of its user: it does not stay within the soft
// descriptor limit it was started with.
TEST_F(ServerProcessTest, TheServerRaisesItsDescriptorLimitToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = original;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int ready = CreateReadiness();
  ChildProcess server({CRASH_SERVER});
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(AwaitReady(ready, kReadyPatienceMs));
  rlimit seen{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, original.rlim_max);
  ::kill(server.pid(), SIGKILL);
  server.Wait();
}

}  // namespace
}  // namespace crash::testing
