// The client library inside its application, under faults: the server gone,
// a crash while another thread asks for a dump, a forked child, a stalled or
// foreign peer on the pipe, a killed server's leftovers. Real processes: the
// real server and spine_client, an application built on the library.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spine/child_process.h"
#include "tests/support/run_command.h"

namespace crash::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPipeName[] = "\\\\.\\pipe\\crashdump\\crash_handler_server";

bool WaitGone(pid_t pid, int timeoutMs = 10000) {
  for (int waited = 0; ::kill(pid, 0) == 0 || errno != ESRCH; waited += 10) {
    if (waited > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The next line the client itself printed; the server, started by the client,
// shares its output and writes "Client..." lines in between.
std::string ClientLine(ChildProcess& client, int timeoutMs = 30000) {
  for (;;) {
    const std::string line = client.ReadLine(timeoutMs);
    if (line.rfind("Client", 0) != 0) return line;
  }
}

pid_t Registered(ChildProcess& client) {
  const std::string line = ClientLine(client);
  EXPECT_EQ(line.rfind("registered ", 0), 0u) << line;
  return line.rfind("registered ", 0) == 0 ? std::stoi(line.substr(11)) : -1;
}

class ClientFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server runs where its client runs, and writes its dumps there.
    work_ = fs::temp_directory_path() / ("crash-client-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::current_path(work_);
  }
  void TearDown() override {
    fs::current_path("/");
    if (!HasFailure()) fs::remove_all(work_);
  }

  static std::unique_ptr<ChildProcess> StartClient(const char* mode) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{SPINE_CLIENT, CRASH_SERVER, "-", mode}, true);
  }

  std::vector<fs::path> Dumps() const {
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(work_)) {
      if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    }
    return dumps;
  }

  // The exception codes of the dumps that hold an exception.
  std::vector<std::string> ExceptionsInDumps() const {
    std::vector<std::string> exceptions;
    for (const fs::path& dump : Dumps()) {
      const std::string json = RunCommand(std::string(DUMPINFO) + " --json '" + dump.string() + "'");
      const auto at = json.find("\"exception\":");
      if (at == std::string::npos) continue;
      const auto code = json.find("\"code\":", at);
      exceptions.push_back(code == std::string::npos ? "?" : json.substr(code + 7, json.find_first_of(",}", code) - code - 7));
    }
    return exceptions;
  }

  void RemoveDumps() const {
    for (const fs::path& dump : Dumps()) fs::remove(dump);
  }

  fs::path work_;
};

// The server gone is an error the library reports, never a signal: the
// request fails, again at once, and a crash ends with its own signal. Start
// then registers anew with a new server, which serves.
TEST_F(ClientFaultsTest, AfterTheServerIsKilledARequestFailsAndACrashEndsWithItsOwnSignal) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "started anew" : "not started anew");
    auto client = StartClient("script");
    const pid_t server = Registered(*client);
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(WaitGone(server));

    ASSERT_TRUE(client->WriteLine("dump"));
    const std::string answer = ClientLine(*client);
    EXPECT_EQ(answer, "not dumped: the crash server (pid " + std::to_string(server) + ") has ended");
    ASSERT_TRUE(client->WriteLine("dump"));
    EXPECT_EQ(ClientLine(*client), answer);
    if (restart) {
      ASSERT_TRUE(client->WriteLine("start"));
      const pid_t next = Registered(*client);
      EXPECT_GT(next, 0);
      EXPECT_NE(next, server);
      ASSERT_TRUE(client->WriteLine("dump"));
      EXPECT_EQ(ClientLine(*client), "dumped");
    }
    ASSERT_TRUE(client->WriteLine("crash"));
    EXPECT_EQ(client->Wait(), 128 + SIGSEGV);
  }
}

// A crash while another thread asks for dumps in a loop waits for the request
// in flight and then gets a dump of its own, with its exception. Run many
// times, at different moments, against one server that a bystander keeps.
TEST_F(ClientFaultsTest, ACrashDuringAnotherThreadsRequestsGetsItsOwnDump) {
  auto keeper = StartClient("wait");
  const pid_t server = Registered(*keeper);
  ASSERT_GT(server, 0);
  constexpr int kRuns = 30;
  int withException = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto client = StartClient("script");
    ASSERT_EQ(Registered(*client), server);
    ASSERT_TRUE(client->WriteLine("race " + std::to_string(run % 8)));
    ASSERT_EQ(client->Wait(60000), 128 + SIGSEGV);
    // The crash's dump exists before the application is released.
    const std::vector<std::string> exceptions = ExceptionsInDumps();
    EXPECT_EQ(exceptions, std::vector<std::string>{"11"}) << Dumps().size() << " dumps";
    withException += exceptions == std::vector<std::string>{"11"};
    RemoveDumps();
  }
  EXPECT_EQ(withException, kRuns);
  keeper->CloseStdin();
  EXPECT_EQ(keeper->Wait(), 0);
}

// A request that timed out is still answered later; the next request (here a
// crash) waits for that answer first and then gets its own dump.
TEST_F(ClientFaultsTest, ACrashAfterARequestThatTimedOutGetsItsOwnDump) {
  auto client = StartClient("script");
  ASSERT_GT(Registered(*client), 0);
  ASSERT_TRUE(client->WriteLine("dump 0"));
  const std::string answer = ClientLine(*client);
  EXPECT_TRUE(Contains(answer, ") did not finish the dump within 0 ms")) << answer;
  ASSERT_TRUE(client->WriteLine("crash"));
  EXPECT_EQ(client->Wait(), 128 + SIGSEGV);
  EXPECT_EQ(Dumps().size(), 2u);
  EXPECT_EQ(ExceptionsInDumps(), std::vector<std::string>{"11"});
}

// A child forked after Start is not the registered process: its request fails
// with a clear error, its crash is not sent (it ends with its own signal), and
// the parent's registration keeps working.
TEST_F(ClientFaultsTest, AForkedChildsRequestFailsAndItsCrashIsNotSentAsItsParents) {
  auto client = StartClient("script");
  ASSERT_GT(Registered(*client), 0);
  ASSERT_TRUE(client->WriteLine("fork-crash"));
  const std::string childAnswer = ClientLine(*client);
  EXPECT_TRUE(Contains(childAnswer, "child: not dumped: this process (pid ")) << childAnswer;
  EXPECT_TRUE(Contains(childAnswer, "is a fork of the registered process")) << childAnswer;
  EXPECT_EQ(ClientLine(*client), "child signal 11");
  EXPECT_TRUE(Dumps().empty());

  ASSERT_TRUE(client->WriteLine("dump"));
  EXPECT_EQ(ClientLine(*client), "dumped");
  EXPECT_EQ(Dumps().size(), 1u);
  EXPECT_TRUE(ExceptionsInDumps().empty());
  client->CloseStdin();
  EXPECT_EQ(client->Wait(), 0);
}

// A peer on the pipe that never answers: Start gives up at its deadline and
// says what did not answer.
TEST_F(ClientFaultsTest, AStalledPeerOnThePipeMakesStartFailAtItsDeadline) {
  struct Case {
    const char* name;
    bool fillQueue;
    const char* error;
  };
  const Case cases[] = {
      {"never accepts, its queue full", true, "did not accept the connection in time"},
      {"never answers the registration", false, ") did not answer the registration within "},
  };
  ::setenv("SPINE_READY_MS", "1500", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sockaddr_un address = PipeAddress(kPipeName);
    ::unlink(address.sun_path);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    while (c.fillQueue) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        break;
      }
      queued.push_back(fd);
    }
    auto client = StartClient("exit");
    const std::string line = ClientLine(*client);
    EXPECT_TRUE(Contains(line, "error: ") && Contains(line, c.error)) << line;
    EXPECT_EQ(client->Wait(), 1);
    for (int fd : queued) ::close(fd);
    ::close(listener);
  }
  ::unsetenv("SPINE_READY_MS");
}

// The server the library starts keeps nothing of the application open beyond
// standard input, output and error.
TEST_F(ClientFaultsTest, TheSpawnedServerInheritsOnlyStandardDescriptors) {
  const fs::path marker = work_ / "open-in-the-application";
  { std::ofstream(marker) << "x"; }
  ::setenv("SPINE_LEAK_FILE", marker.c_str(), 1);
  auto client = StartClient("wait");
  ::unsetenv("SPINE_LEAK_FILE");
  const pid_t server = Registered(*client);
  ASSERT_GT(server, 0);
  // The client holds the file (deliberately inheritable)...
  bool clientHasIt = false;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(client->pid()) + "/fd")) {
    std::error_code ignored;
    clientHasIt |= fs::read_symlink(entry.path(), ignored) == marker;
  }
  EXPECT_TRUE(clientHasIt);
  // ... its server does not; only 0, 1 and 2 come from the client.
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server) + "/fd")) {
    std::error_code ignored;
    const fs::path target = fs::read_symlink(entry.path(), ignored);
    EXPECT_NE(target, marker) << "descriptor " << entry.path().filename();
    targets.push_back(entry.path().filename().string() + " " + target.string());
  }
  for (const char* standard : {"0", "1", "2"}) {
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(server) + "/fd/" + standard)) << standard;
  }
  client->CloseStdin();
  EXPECT_EQ(client->Wait(), 0);
}

// Start that fails after the registration (here the signal stack cannot be
// mapped) leaves the library unregistered and says why.
TEST_F(ClientFaultsTest, StartThatFailsAfterRegisteringLeavesTheLibraryUnregistered) {
  auto keeper = StartClient("wait");  // the server runs already: the limited client only connects
  ASSERT_GT(Registered(*keeper), 0);
  ::setenv("SPINE_TIGHT_MEMORY", "1", 1);
  auto client = StartClient("exit");
  ::unsetenv("SPINE_TIGHT_MEMORY");
  const std::string line = ClientLine(*client);
  EXPECT_EQ(line.rfind("error: cannot install the crash handlers: ", 0), 0u) << line;
  EXPECT_TRUE(Contains(line, "; the library is not registered")) << line;
  EXPECT_EQ(ClientLine(*client), "after: registered 0, not registered with the crash server");
  EXPECT_EQ(client->Wait(), 1);
  keeper->CloseStdin();
  EXPECT_EQ(keeper->Wait(), 0);
}

// A server killed with SIGKILL leaves its socket file, lock file and FIFO;
// none of them keeps the next client's server from starting.
TEST_F(ClientFaultsTest, AServerKilledWithSigkillIsReplacedByANewOne) {
  auto first = StartClient("wait");
  const pid_t killed = Registered(*first);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(WaitGone(killed));
  const std::string directory = UserDirectory();
  for (const char* left : {"crash_handler_server", "{5676532A-6F70-460D-A1F0-81D6E68F046A}.lock",
                           "out_of_process_init_success"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(directory + "/" + left))) << left;
  }

  auto second = StartClient("dump");
  const pid_t replacement = Registered(*second);
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, killed);
  EXPECT_EQ(ClientLine(*second), "dumped");
  second->CloseStdin();
  EXPECT_EQ(second->Wait(), 0);
  first->CloseStdin();
  EXPECT_EQ(first->Wait(), 0);
}

// Another user on the names: a directory of theirs where ours belongs is
// refused (the client says why, the server does not start), and a socket of
// theirs is never registered with.
TEST_F(ClientFaultsTest, ASquatterOfAnotherUserOnTheNamesIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  constexpr uid_t kOther = 4242;
  const std::string directory = UserDirectory();
  fs::remove_all(directory);

  // Their directory.
  ASSERT_EQ(::mkdir(directory.c_str(), 0777), 0);
  ASSERT_EQ(::chown(directory.c_str(), kOther, kOther), 0);
  ::chmod(directory.c_str(), 0777);
  {
    auto client = StartClient("exit");
    const std::string line = ClientLine(*client);
    EXPECT_EQ(line.rfind("error: no place for the crash server's names: " + directory + " is refused", 0), 0u) << line;
    EXPECT_TRUE(Contains(line, "owned by uid 4242")) << line;
    EXPECT_EQ(client->Wait(), 1);
    ChildProcess server({CRASH_SERVER});
    EXPECT_EQ(server.Wait(10000), 0);
    EXPECT_TRUE(fs::is_empty(directory));
  }
  fs::remove_all(directory);

  // Their socket in our directory (bound by root for them, listening as them).
  ASSERT_FALSE(UserDirectory().empty());
  const sockaddr_un address = PipeAddress(kPipeName);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::setgid(kOther) != 0 ||
        ::setuid(kOther) != 0 || ::listen(fd, 8) != 0) {
      ::_exit(1);
    }
    [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  {
    auto client = StartClient("exit");
    const std::string line = ClientLine(*client);
    EXPECT_EQ(line, "error: the crash pipe " + std::string(address.sun_path) + " is held by uid 4242 (pid " +
                        std::to_string(squatter) + "), not by our user");
    EXPECT_EQ(client->Wait(), 1);
  }
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

}  // namespace
}  // namespace crash::testing
