// A small application that has its crashes caught by crash_handler_server,
// then crashes in a named function (on Windows: an access violation).
//
//   crash_demo SERVER URL [options]
//     --full            ask for a full-memory dump as well
//     --dump-first      ask for one dump without a crash before crashing
//     --wait            print "ready" and crash only once standard input ends
//     --threads N       keep N more threads alive (default 0)
//     --heap-mib N      touch N MiB of heap first (default 0)
//     --migrate-dir DIR where the report's files go when they cannot be sent
//
// It writes its own log to ./crash_demo.log, which travels with the report;
// the report job's log goes to ./report.log. Right before the crash it prints
// "crashing at <monotonic nanoseconds>" (on Windows after "crashing thread <id>").
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/crash_client.h"

namespace {

__attribute__((noinline)) void RenderFrameAndCrash(int frame) {
#ifdef _WIN32
  std::printf("crashing thread %lu\n", ::GetCurrentThreadId());
#endif
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("crashing at %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
  volatile int* nowhere = nullptr;
  *nowhere = frame;  // the crash the server catches
}

std::string Here(const char* name) {
  char cwd[PATH_MAX];
#ifdef _WIN32
  const char* separator = "\\";
#else
  const char* separator = "/";
#endif
  return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + separator + name;
}

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_demo SERVER URL [--full] [--dump-first] [--wait] [--threads N] [--heap-mib N] [--migrate-dir DIR]\n");
    return 2;
  }
  bool full = false, dumpFirst = false, wait = false;
  int threads = 0, heapMib = 0;
  std::string migrateDir;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--full") full = true;
    if (arg == "--dump-first") dumpFirst = true;
    if (arg == "--wait") wait = true;
    if (arg == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    if (arg == "--heap-mib" && i + 1 < argc) heapMib = std::atoi(argv[++i]);
    if (arg == "--migrate-dir" && i + 1 < argc) migrateDir = argv[++i];
  }
  std::vector<std::unique_ptr<char[]>> heap;
  for (int i = 0; i < heapMib; ++i) {
    heap.push_back(std::make_unique<char[]>(1 << 20));
    std::memset(heap.back().get(), i + 1, 1 << 20);
  }
  for (int i = 0; i < threads; ++i) {
    std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
  }

  crash::client::Options options;
  options.serverPath = argv[1];
  options.dumpType = full ? 0x2 : 0x0;
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::fprintf(stderr, "crash_demo: %s\n", error.c_str());
    return 1;
  }
  // Paths the server reads are absolute: it may run in another directory.
  const std::string appLog = Here("crash_demo.log");
  std::ofstream(appLog) << "crash_demo " << ProcessId() << " started\nloading level 3\n";
  crash::client::SetCustomInfo(u"version", u"1.0.0");  // switches the custom items on
  crash::client::SetCustomItem("url", argv[2]);
  crash::client::SetCustomItem("logFilePath", appLog);
  crash::client::SetCustomItem("debug", Here("report.log"));
  if (!migrateDir.empty()) crash::client::SetCustomItem("logMigrateDir", migrateDir);
  crash::client::SetScriptRuntimeInfo("script: level3.py line 42 in on_frame()\n");
  const char assertion[] = "assert(frame < 3) in renderer.cpp:120";
  crash::client::SetAssertionRecord(assertion, sizeof assertion);
  if (dumpFirst) std::printf(crash::client::RequestDump(30000) ? "dumped on request\n" : "no dump on request\n");
  if (wait) {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
  }
  RenderFrameAndCrash(3);
  return 0;
}
