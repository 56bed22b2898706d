#include "platform/standard_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace crash::standard_output {
namespace {

struct Route {
  Sink sink;
  void* context;
};

// The route of the standard output, held here as well where the leak checker
// sees it (it does not look into the stream).
Route* routeInUse = nullptr;

ssize_t WriteToRoute(void* cookie, const char* data, size_t size) {
  const auto* route = static_cast<const Route*>(cookie);
  route->sink(route->context, data, size);
  return static_cast<ssize_t>(size);
}

}  // namespace

void SurviveGoneReader() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// A duplicate shares the flags of the inherited descriptor; they are not
// changed.
int Duplicate() { return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3); }

bool WriteAll(int output, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(output, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RouteStdoutTo(Sink sink, void* context) {
  std::fflush(stdout);
  cookie_io_functions_t functions{};
  functions.write = WriteToRoute;
  // Lives as long as the process: the stream may be written until its end.
  auto* next = new Route{sink, context};
  if (FILE* stream = ::fopencookie(next, "w", functions)) {
    std::setvbuf(stream, nullptr, _IOLBF, 1024);
    stdout = stream;
    routeInUse = next;
  } else {
    delete next;
  }
}

}  // namespace crash::standard_output
