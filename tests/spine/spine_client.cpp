// A client for the server tests: registers through the client library and then
// does what its first argument says.
//   spine_client SERVER PIPE MODE
//   MODE: wait   register, print "registered", wait for standard input to close
//         exit   register, print "registered", end at once
//         dump   register, ask for one dump, print "dumped", wait for stdin
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/crash_client.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  crash::client::Options options;
  options.serverPath = argv[1];
  if (std::strcmp(argv[2], "-") != 0) options.pipeName = argv[2];
  options.readyTimeoutMs = 20000;
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::printf("error: %s\n", error.c_str());
    return 1;
  }
  std::printf("registered %d\n", static_cast<int>(crash::client::ServerProcessId()));
  std::fflush(stdout);
  const std::string mode = argv[3];
  if (mode == "exit") return 0;
  if (mode == "dump") {
    std::printf(crash::client::RequestDump(30000) ? "dumped\n" : "not dumped\n");
    std::fflush(stdout);
  }
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
