// An application that has its crashes reported and ends with abort(): a crash
// of another kind than the demo's, with script-runtime text and a log that
// the test chooses (markup, for the page's escaping).
//
//   aborting_app SERVER URL SCRIPT_TEXT LOG_TEXT
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/crash_client.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: aborting_app SERVER URL SCRIPT_TEXT LOG_TEXT\n");
    return 2;
  }
  char cwd[PATH_MAX];
  const std::string here = getcwd(cwd, sizeof cwd) ? cwd : ".";
  const std::string log = here + "/aborting_app.log";
  std::ofstream(log) << argv[4] << "\n";
  crash::client::Options options;
  options.serverPath = argv[1];
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::fprintf(stderr, "aborting_app: %s\n", error.c_str());
    return 1;
  }
  crash::client::SetCustomInfo(u"version", u"2.0.0");
  crash::client::SetCustomItem("url", argv[2]);
  crash::client::SetCustomItem("logFilePath", log);
  crash::client::SetScriptRuntimeInfo(argv[3]);
  std::abort();
}
