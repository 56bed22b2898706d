// A small application that has its crashes caught by crash_handler_server,
// then crashes in a named function.
//
//   crash_demo SERVER URL [--full] [--dump-first]
//
// It writes its own log to ./crash_demo.log, which travels with the report;
// the report job's log goes to ./report.log.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "client/crash_client.h"

namespace {

__attribute__((noinline)) void RenderFrameAndCrash(int frame) {
  std::printf("rendering frame %d\n", frame);
  std::fflush(stdout);
  volatile int* nowhere = nullptr;
  *nowhere = frame;  // the crash the server catches
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_demo SERVER URL [--full] [--dump-first]\n");
    return 2;
  }
  bool full = false, dumpFirst = false;
  for (int i = 3; i < argc; ++i) {
    full = full || std::strcmp(argv[i], "--full") == 0;
    dumpFirst = dumpFirst || std::strcmp(argv[i], "--dump-first") == 0;
  }
  crash::client::Options options;
  options.serverPath = argv[1];
  options.dumpType = full ? 0x2 : 0x0;
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::fprintf(stderr, "crash_demo: %s\n", error.c_str());
    return 1;
  }
  std::ofstream("crash_demo.log") << "crash_demo started\nloading level 3\n";
  crash::client::SetCustomInfo(u"version", u"1.0.0");  // switches the custom items on
  crash::client::SetCustomItem("url", argv[2]);
  crash::client::SetCustomItem("logFilePath", "crash_demo.log");
  crash::client::SetCustomItem("debug", "report.log");
  crash::client::SetScriptRuntimeInfo("script: level3.py line 42 in on_frame()\n");
  const char assertion[] = "assert(frame < 3) in renderer.cpp:120";
  crash::client::SetAssertionRecord(assertion, sizeof assertion);
  if (dumpFirst && !crash::client::RequestDump(30000)) std::fprintf(stderr, "crash_demo: no dump on request\n");
  RenderFrameAndCrash(3);
  return 0;
}
