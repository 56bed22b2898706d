// Starts the crash helper program and waits until it is ready to be dumped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace crash::minidump_test {

class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() { Stop(); }

  // Starts `helper` with the arguments and waits (generously) for its READY line.
  // With waitAllSleeping, also until every thread of it is blocked, so that
  // nothing in it changes while it is compared with its dump.
  bool Start(const std::string& helper, const std::vector<std::string>& args, std::string* error,
             bool waitAllSleeping = true) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{helper};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int rc = ::posix_spawn(&child_, helper.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      child_ = 0;
      *error = "spawn failed";
      return false;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        *error = "helper did not get ready";
        return false;
      }
      char buffer[256];
      ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) {
        *error = "helper ended before it was ready";
        return false;
      }
      line.append(buffer, static_cast<size_t>(n));
    }
    unsigned pointers = 0;
    unsigned long heap = 0;
    size_t heapSize = 0;
    int pid = 0, tid = 0;
    if (std::sscanf(line.c_str(), "READY pid=%d tid=%d pointers=0x%x heap=0x%lx heapsize=%zu", &pid, &tid, &pointers,
                    &heap, &heapSize) != 5) {
      *error = "unexpected line: " + line;
      return false;
    }
    pid_ = pid;
    tid_ = tid;
    if (waitAllSleeping) WaitUntilAllTasksSleep();
    pointers_ = pointers;
    heap_ = heap;
    heapSize_ = heapSize;
    return true;
  }

  // Lets the helper end (it ends when its stdin closes) and reaps it.
  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (child_ > 0) {
      int status = 0;
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(child_, &status, WNOHANG) != 0) {
          child_ = 0;
          break;
        }
        ::usleep(10000);
      }
      if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, &status, 0);
        child_ = 0;
      }
    }
    pid_ = 0;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  void WaitUntilAllTasksSleep() {
    const std::string taskDir = "/proc/" + std::to_string(pid_) + "/task";
    for (int attempt = 0; attempt < 1000; ++attempt) {
      bool allSleeping = true;
      for (const auto& entry : std::filesystem::directory_iterator(taskDir)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        // Asleep, in uninterruptible sleep (a vfork parent) or ended (a main
        // thread that exited): none of them changes anything.
        if (paren == std::string::npos || paren + 2 >= text.size() ||
            std::string_view("SDZ").find(text[paren + 2]) == std::string_view::npos) {
          allSleeping = false;
        }
      }
      if (allSleeping) return;
      ::usleep(10000);
    }
  }

  // The helper's own process id (the one it reports; the process started may
  // be a tracer that runs it).
  pid_t pid() const { return pid_; }
  pid_t tid() const { return tid_; }
  uint32_t pointers() const { return pointers_; }
  uint64_t heap() const { return heap_; }
  size_t heapSize() const { return heapSize_; }

 private:
  pid_t child_ = 0;
  pid_t pid_ = 0;
  pid_t tid_ = 0;
  uint32_t pointers_ = 0;
  uint64_t heap_ = 0;
  size_t heapSize_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace crash::minidump_test
