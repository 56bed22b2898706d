// crash_collector: the collection service for crash reports. See usage below
// and docs/collector.md.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tools/collector/collector_service.h"

namespace {

using namespace crash::collector;

constexpr char kUsage[] =
    "usage: crash_collector [--data DIR] [--listen HOST:PORT] [--database postgresql://...]\n"
    "                       [--upload-token TOKEN] [--keep-days N] [--max-bytes N]\n"
    "                       [--max-upload-bytes N] [--symbols DIR]...\n"
    "\n"
    "Receives crash reports (a POST under /upload whose body is the zip archive),\n"
    "stores them, reads their dumps, groups them by crash and shows them at / and\n"
    "as JSON under /api/. An upload is answered 200 once it is stored for good\n"
    "(files synced, database committed), 500 when it could not be stored; a\n"
    "report id (X-Crash-Report-Id) stored before is answered 200 and not stored\n"
    "again. The sender may name its version in the URL: /upload?version=1.2.3.\n"
    "\n"
    "  --data DIR          the reports' files, and the SQLite database unless\n"
    "                      --database is given (default ./crash-data)\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:8080; port 0 picks a\n"
    "                      free one)\n"
    "  --database URI      a PostgreSQL database instead of SQLite; collectors may\n"
    "                      share it and one --data folder\n"
    "  --upload-token T    uploads must carry ?token=T, others get 403\n"
    "  --keep-days N       remove the files of reports older than N days\n"
    "  --max-bytes N       remove the oldest reports' files while they take more\n"
    "                      than N bytes (groups keep their counts)\n"
    "  --max-upload-bytes N  refuse larger uploads (default 2 GiB)\n"
    "  --symbols DIR       a folder of the crashed programs' symbols by build id\n"
    "                      (DIR/.build-id/xx/rest.debug, or the binary as\n"
    "                      DIR/.build-id/xx/rest); repeatable. The files\n"
    "                      at the dumps' module paths, /usr/lib/debug and the\n"
    "                      servers of DEBUGINFOD_URLS are searched as well\n"
    "\n"
    "A crash's group is named by the crashing thread's top functions once the\n"
    "symbols name them, else by its module and offset.\n"
    "\n"
    "The first line on standard output is the service's address, e.g.\n"
    "http://127.0.0.1:8080/. Stop it with SIGTERM or SIGINT.\n";

// Holds the defaults that stay in force for options not given. An empty database means SQLite in
// the data folder.
struct Options {
  ServiceOptions service;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string database;
};

// The whole text must be a decimal number, so "80x" is refused because end stops at the x. Empty
// text needs its own test: strtoll would leave end at the terminator and give 0, a valid port.
// value is written even when the result is false.
bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && value >= low && value <= high;
}

bool ParseListen(const std::string& text, Options& options) {
  // The last colon splits host from port, as an IPv6 host has colons of its own: "[::1]:9000"
  // gives host "[::1]" and port 9000, and the brackets are then dropped because binding takes the
  // bare address.
  const size_t colon = text.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), 0, 65535, port)) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":8080" ends here: listening on all interfaces must be asked for by address, such as 0.0.0.0.
  // options is changed only after every check has passed.
  if (host.empty()) return false;
  options.host = host;
  options.port = static_cast<int>(port);
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a last argument standing alone is an error. This also refuses
    // --help anywhere but in first place, where main handles it.
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    long long number = 0;
    if (arg == "--data") {
      options.service.dataFolder = value;
    } else if (arg == "--listen") {
      if (!ParseListen(value, options)) return false;
    } else if (arg == "--database") {
      if (value.rfind("postgresql://", 0) != 0 && value.rfind("postgres://", 0) != 0) return false;
      options.database = value;
    } else if (arg == "--upload-token" && !value.empty()) {
      options.service.uploadToken = value;
    } else if (arg == "--keep-days" && ParseNumber(value, 1, 100000, number)) {
      // A value out of range makes the condition false and falls through to the final else, so
      // "--keep-days 0" prints the usage. Leaving the option out is the way to keep files without
      // a limit.
      options.service.keepDays = number;
    } else if (arg == "--max-bytes" && ParseNumber(value, 1, INT64_MAX, number)) {
      options.service.maxBytes = number;
    } else if (arg == "--max-upload-bytes" && ParseNumber(value, 1, INT64_MAX, number)) {
      options.service.maxUploadBytes = static_cast<uint64_t>(number);
    } else if (arg == "--symbols" && !value.empty()) {
      // Adds to the list, while the other options overwrite: given twice, the last one counts.
      options.service.symbols.symbolDirectories.push_back(value);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A file-size limit makes a store fail (answered 500), not end the service.
  std::signal(SIGXFSZ, SIG_IGN);
  // Writing to a connection the client has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // The ending signals are taken by one thread, which stops the server.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Must come before any thread is started, since threads inherit the mask. A thread without it
  // could receive SIGTERM and end the process at once, and sigwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::error_code ignored;
  // SQLite creates its file but not the folder around it, so the folder must exist before the
  // database is opened. A failure is not reported here; it shows when the database is opened or in
  // Prepare.
  std::filesystem::create_directories(options.service.dataFolder, ignored);
  std::string error;
  std::unique_ptr<Database> database =
      options.database.empty()
          ? OpenSqlite((std::filesystem::path(options.service.dataFolder) / "collector.db").string(), &error)
          : OpenPostgres(options.database, 8, &error);
  if (!database) {
    std::fprintf(stderr, "crash_collector: %s\n", error.c_str());
    return 1;
  }
  // Ownership passes from database to storage to service. The tables must be ready before the
  // service exists, as its handlers query them without checking.
  auto storage = std::make_unique<Storage>(std::move(database));
  if (!storage->Migrate(&error)) {
    std::fprintf(stderr, "crash_collector: cannot prepare the database: %s\n", error.c_str());
    return 1;
  }
  CollectorService service(options.service, std::move(storage));
  if (!service.Prepare(&error)) {
    std::fprintf(stderr, "crash_collector: %s\n", error.c_str());
    return 1;
  }
  const int port = service.Bind(options.host, options.port);
  if (port <= 0) {
    std::fprintf(stderr, "crash_collector: cannot listen on %s:%d\n", options.host.c_str(), options.port);
    return 1;
  }
  // Clears what expired while the service was down. It runs before the address is printed, so a
  // large sweep delays that line.
  service.ApplyRetention();
  const bool ipv6 = options.host.find(':') != std::string::npos;
  std::printf("http://%s%s%s:%d/\n", ipv6 ? "[" : "", options.host.c_str(), ipv6 ? "]" : "", port);
  // Output to a pipe is held in a buffer, and a parent process waiting for the address would
  // otherwise not see it.
  std::fflush(stdout);
  // sigwait returns in an ordinary thread, so Stop may take locks or allocate, which a signal
  // handler must not do. The references it captures stay valid because main joins the thread
  // before returning.
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&ending, &signal);
    service.Stop();
  });
  const bool served = service.Serve();
  // Served ends only through Stop; wake the stopper if it did otherwise.
  if (!served) pthread_kill(stopper.native_handle(), SIGTERM);
  // Needed on both ways out, since destroying a joinable std::thread ends the process. A SIGTERM
  // sent to the stopper stays pending, as it is blocked there, until sigwait takes it, even if the
  // thread has not got that far yet.
  stopper.join();
  return served ? 0 : 1;
}
