// A client for the server tests: registers through the client library and then
// does what its first argument says.
//   spine_client SERVER PIPE MODE
//   MODE: wait   register, print "registered", wait for standard input to close
//         exit   register, print "registered", end at once
//         dump   register, ask for one dump, print "dumped", wait for stdin
//         script register, then run one command per line of standard input:
//                dump [MS]   ask for a dump (waiting MS milliseconds, default
//                            30000); print "dumped" or "not dumped: <error>"
//                crash       crash with SIGSEGV
//                race MS     one thread asks for dumps in a loop; after MS
//                            milliseconds this one crashes with SIGSEGV
//                url URL     the report's "url" item
//                fork-crash  a forked child asks for a dump (printing
//                            "child: dumped" or "child: not dumped: <error>")
//                            and crashes; print "child signal <n>"
// The environment can set SPINE_READY_MS (Start's deadline), SPINE_LEAK_FILE
// (a file opened, inheritably, before Start) and SPINE_TIGHT_MEMORY (the
// address space limited to what the process uses, so that Start cannot map
// the signal stack; after the failure it prints "after: registered <0|1>,
// <RequestDump's error>").
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "client/crash_client.h"

namespace {

[[noreturn]] __attribute__((noinline)) void Crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

void PrintDump(const char* prefix, int timeoutMs = 30000) {
  std::string error;
  if (crash::client::RequestDump(timeoutMs, &error)) {
    std::printf("%sdumped\n", prefix);
  } else {
    std::printf("%snot dumped: %s\n", prefix, error.c_str());
  }
  std::fflush(stdout);
}

void Race(int delayMs) {
  std::atomic<bool> started{false};
  std::thread([&] {
    started = true;
    for (;;) crash::client::RequestDump(30000);
  }).detach();
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  Crash();
}

void ForkCrash() {
  const pid_t child = ::fork();
  if (child == 0) {
    PrintDump("child: ");
    Crash();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  std::fflush(stdout);
}

// Limits the address space to what is mapped now plus a little heap room.
void LimitAddressSpace() {
  crash::client::SetCustomItem("mapped", "now");  // the crash data is mapped at first use
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  unsigned long kib = 0;
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
  }
  if (status) std::fclose(status);
  const rlimit limit{(kib + 32) * 1024, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
}

void Restart(const crash::client::Options& options) {
  std::string error;
  if (crash::client::Start(options, &error)) {
    std::printf("registered %d\n", static_cast<int>(crash::client::ServerProcessId()));
  } else {
    std::printf("error: %s\n", error.c_str());
  }
  std::fflush(stdout);
}

int RunScript(const crash::client::Options& options) {
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "start") Restart(options);
    if (line == "dump") PrintDump("");
    if (line.rfind("dump ", 0) == 0) PrintDump("", std::atoi(line.c_str() + 5));
    if (line == "crash") Crash();
    if (line.rfind("race ", 0) == 0) Race(std::atoi(line.c_str() + 5));
    if (line == "fork-crash") ForkCrash();
    if (line.rfind("url ", 0) == 0) {
      crash::client::SetCustomInfo(u"version", u"1");  // switches the custom items on
      crash::client::SetCustomItem("url", line.substr(4));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  crash::client::Options options;
  options.serverPath = argv[1];
  if (std::strcmp(argv[2], "-") != 0) options.pipeName = argv[2];
  options.readyTimeoutMs = 20000;
  if (const char* ms = std::getenv("SPINE_READY_MS")) options.readyTimeoutMs = std::atoi(ms);
  if (const char* leak = std::getenv("SPINE_LEAK_FILE")) {
    if (::open(leak, O_RDONLY) < 0) return 3;  // deliberately inheritable
  }
  const bool tight = std::getenv("SPINE_TIGHT_MEMORY") != nullptr;
  if (tight) LimitAddressSpace();
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::printf("error: %s\n", error.c_str());
    if (tight) {
      std::string requestError;
      crash::client::RequestDump(1000, &requestError);
      std::printf("after: registered %d, %s\n", crash::client::IsRegistered() ? 1 : 0, requestError.c_str());
    }
    return 1;
  }
  std::printf("registered %d\n", static_cast<int>(crash::client::ServerProcessId()));
  std::fflush(stdout);
  const std::string mode = argv[3];
  if (mode == "exit") return 0;
  if (mode == "script") return RunScript(options);
  if (mode == "dump") {
    std::printf(crash::client::RequestDump(30000) ? "dumped\n" : "not dumped\n");
    std::fflush(stdout);
  }
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
