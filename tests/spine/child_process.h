// A child process for tests: started with its standard output on a pipe that
// the test reads line by line (or on a descriptor the test gives), and waited
// for with a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/line_reader.h"
#include "tests/support/user_names.h"

namespace crash::testing {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, bool pipeStdin = false, int stdoutFd = -1) {
    int out[2] = {-1, stdoutFd};
    int in[2] = {-1, -1};
    if (stdoutFd < 0 && ::pipe2(out, O_CLOEXEC) != 0) return;
    if (pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (pipeStdin) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (stdoutFd < 0) ::close(out[1]);
    out_ = out[0];
    if (pipeStdin) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    CloseStdin();
  }
  pid_t pid() const { return pid_; }
  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Writes one line to the child's standard input (given a pipe).
  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of output (without its line break), or "" on time-out/end.
  std::string ReadLine(int timeoutMs = 30000) {
    return out_ >= 0 ? ReadLineFrom(out_, buffer_, timeoutMs) : "";
  }

  // The exit code, or -1 on time-out, 128+signal when killed by a signal.
  int Wait(int timeoutMs = 30000) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int status_ = -1;
};

// A connection to the standard crash pipe, or -1.
inline int ConnectToCrashPipe() {
  const sockaddr_un address = PipeAddress("\\\\.\\pipe\\crashdump\\crash_handler_server");
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a server listens on the standard crash pipe.
inline bool CrashPipeListening() {
  const int fd = ConnectToCrashPipe();
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Waits for the server of an earlier test to end; false if one still runs.
inline bool AwaitNoCrashServer(int timeoutMs = 15000) {
  for (int waited = 0; CrashPipeListening(); waited += 50) {
    if (waited >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace crash::testing
