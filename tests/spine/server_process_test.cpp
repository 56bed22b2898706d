// The real crash_handler_server executable with real client processes. Each
// test process has a private runtime directory, so its server's names are its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

  static bool AwaitReady(int ready, int timeoutMs) {
    pollfd p{ready, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(ready, &byte, 1) == 1;
  }

  ChildProcess StartClient(const char* mode) {
    return ChildProcess({SPINE_CLIENT, CRASH_SERVER, "-", mode}, true);
  }

  int ready_ = -1;
};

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
  ASSERT_TRUE(AwaitReady(ready, 10000));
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
  ASSERT_TRUE(AwaitReady(ready, 10000));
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

TEST_F(ServerProcessTest, AMissingServerIsAClearError) {
  ChildProcess client({SPINE_CLIENT, "/nonexistent/crash_handler_server", "-", "exit"});
  const std::string line = client.ReadLine();
  EXPECT_EQ(line.rfind("error: cannot start the crash server", 0), 0u) << line;
  EXPECT_EQ(client.Wait(), 1);
}

}  // namespace
}  // namespace crash::testing
