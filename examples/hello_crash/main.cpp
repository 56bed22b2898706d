// hello_crash URL [SERVER]: the smallest application that has its crashes
// reported. It starts the crash server (by default the copy beside its own
// executable), gives the report's settings, writes a log of its own that
// travels with the report, and crashes.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "client/crash_client.h"

namespace {

std::string BesideThisProgram(const char* name) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return name;
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + name;
}

std::string InWorkingDirectory(const char* name) {
  char cwd[PATH_MAX];
  return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + name;
}

std::string ProgramOf(pid_t pid) {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "?";
}

__attribute__((noinline)) void Crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: hello_crash URL [SERVER]\n");
    return 2;
  }
  const std::string logPath = InWorkingDirectory("hello_crash.log");
  std::ofstream(logPath) << "hello_crash started; this log travels with its crash report\n";

  crash::client::Options options;
  options.serverPath = argc > 2 ? argv[2] : BesideThisProgram("crash_handler_server");
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::fprintf(stderr, "hello_crash: no crash reports: %s\n", error.c_str());
    return 1;
  }
  const pid_t server = crash::client::ServerProcessId();
  std::printf("hello_crash: crash server %d runs %s\n", static_cast<int>(server), ProgramOf(server).c_str());

  // The settings of the report. "version" switches the other items on.
  crash::client::SetCustomInfo(u"version", u"1.0.0");
  crash::client::SetCustomItem("url", argv[1]);
  crash::client::SetCustomItem("logFilePath", logPath);
  crash::client::SetCustomItem("debug", InWorkingDirectory("report.log"));

  std::printf("hello_crash: crashing now (SIGSEGV); the server reports it\n");
  std::fflush(stdout);
  Crash();
  return 0;
}
