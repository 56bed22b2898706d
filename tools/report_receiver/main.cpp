// report_receiver: a small crash-report collection service for the loopback
// address. It stores every POST body it gets as a file and answers with a fixed
// status, optionally late and optionally over HTTPS.
//
// The first line on standard output is the port it listens on (useful with
// --port 0); after that it prints one line per report it stored.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr char kUsage[] =
    "usage: report_receiver --dir DIR [--port N] [--status N] [--delay-ms N]\n"
    "                       [--cert FILE --key FILE]\n"
    "\n"
    "Listens on 127.0.0.1 and stores the body of every POST request (any path)\n"
    "as DIR/report-N.zip, with the request line and headers in\n"
    "DIR/report-N.headers; N counts from 1 and skips every number the folder\n"
    "already uses, so no earlier report is ever replaced. The files are written\n"
    "aside, flushed to disk and then put in place, readable by the owner only.\n"
    "The answer is the --status only once a report is stored so; a report that\n"
    "cannot be stored (a full disk, say) is answered with 500.\n"
    "A request whose X-Crash-Report-Id header names a report already stored\n"
    "(in this run, or in a report-N.headers of the folder) is a repeat: it is\n"
    "not stored again and is answered with the --status (200 unless told\n"
    "otherwise: the service has the report already).\n"
    "\n"
    "  --dir DIR       where the reports go (must exist)\n"
    "  --port N        port to listen on; 0 (default) picks a free one\n"
    "  --status N      HTTP status of every stored report's answer (default 200)\n"
    "  --delay-ms N    wait this long after storing a report before answering\n"
    "  --cert FILE     serve HTTPS with this PEM certificate ...\n"
    "  --key FILE      ... and this PEM private key (both or neither)\n"
    "\n"
    "Output: the first line is the port number alone. Then one line per report:\n"
    "  report N BYTES bytes DIR/report-N.zip status S\n"
    "with \" (not stored)\" added when the report could not be stored, and for\n"
    "a repeat:\n"
    "  repeat of report N id ID status S\n"
    "Stop it with SIGTERM or SIGINT.\n";

struct Options {
  std::string dir;
  int port = 0;
  int status = 200;
  long delayMs = 0;
  std::string cert;
  std::string key;
};

bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= low && value <= high;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return false;
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    long number = 0;
    if (arg == "--dir") {
      options.dir = value;
    } else if (arg == "--port" && ParseNumber(value, 0, 65535, number)) {
      options.port = static_cast<int>(number);
    } else if (arg == "--status" && ParseNumber(value, 100, 999, number)) {
      options.status = static_cast<int>(number);
    } else if (arg == "--delay-ms" && ParseNumber(value, 0, 3600000, number)) {
      options.delayMs = number;
    } else if (arg == "--cert") {
      options.cert = value;
    } else if (arg == "--key") {
      options.key = value;
    } else {
      return false;
    }
  }
  return !options.dir.empty() && options.cert.empty() == options.key.empty();
}

// Removes a file on every path out unless it was put in place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Writes the bytes to a new file in the folder, readable by the owner only,
// and flushes them to disk. Empty on failure (nothing is left behind).
std::unique_ptr<TempFile> WriteAside(const std::string& dir, const std::string& bytes) {
  std::string name = dir + "/.incoming-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto temp = std::make_unique<TempFile>(name);
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok ? std::move(temp) : nullptr;
}

// Gives the written file its name, never replacing a file of that name.
// Returns 0 or the errno (EEXIST when the name is taken).
int PlaceWithoutReplacing(TempFile& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    temp.Keep();
    return 0;
  }
  if (errno != EINVAL) return errno;
  // A file system without a no-replace rename still refuses a second link.
  if (::link(temp.path().c_str(), path.c_str()) != 0) return errno;
  return 0;  // the temporary name goes with the TempFile
}

bool SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Stores one report as DIR/report-N.zip and DIR/report-N.headers under the
// first N from `next` on that no file of the folder uses yet (reports of an
// earlier run on the same folder stay as they are). True only once both are
// on disk for good; `number` is the N used or tried.
bool StoreReport(const std::string& dir, int& next, const std::string& body, const std::string& headers,
                 int& number) {
  number = next;
  const auto bodyFile = WriteAside(dir, body);
  const auto headersFile = WriteAside(dir, headers);
  if (!bodyFile || !headersFile) return false;
  for (;; ++number) {
    const std::string base = dir + "/report-" + std::to_string(number);
    if (::access((base + ".headers").c_str(), F_OK) == 0) continue;
    const int placed = PlaceWithoutReplacing(*bodyFile, base + ".zip");
    if (placed == EEXIST) continue;
    if (placed != 0) return false;
    next = number + 1;
    return PlaceWithoutReplacing(*headersFile, base + ".headers") == 0 && SyncDirectory(dir);
  }
}

constexpr char kReportIdHeader[] = "X-Crash-Report-Id";

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The report ids of the reports an earlier run left in the folder, with their
// numbers: "Name: value" lines of report-N.headers.
std::map<std::string, int> StoredReportIds(const std::string& dir) {
  std::map<std::string, int> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = "report-";
    const std::string suffix = ".headers";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const int number = std::atoi(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()).c_str());
    std::ifstream file(entry.path());
    std::string line;
    while (std::getline(file, line)) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos && SameTextIgnoringCase(line.substr(0, colon), kReportIdHeader)) {
        ids.emplace(line.substr(colon + 2), number);
      }
    }
  }
  return ids;
}

std::string DescribeRequest(const httplib::Request& request) {
  std::string text = request.method + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    const bool help = argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // A file-size limit makes a store fail (and be answered 500) instead of
  // ending the service.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!std::filesystem::is_directory(options.dir)) {
    std::fprintf(stderr, "report_receiver: %s is not a directory\n", options.dir.c_str());
    return 2;
  }

  std::unique_ptr<httplib::Server> server;
  if (options.cert.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    auto secure = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!secure->is_valid()) {
      std::fprintf(stderr, "report_receiver: cannot use certificate %s with key %s\n", options.cert.c_str(),
                   options.key.c_str());
      return 2;
    }
    server = std::move(secure);
  }

  std::mutex storeLock;
  int next = 1;
  // Each report id is stored once; guarded by storeLock.
  std::map<std::string, int> storedIds = StoredReportIds(options.dir);
  server->Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    int number = 0;
    bool stored = false;
    const std::string id = request.get_header_value(kReportIdHeader);
    {
      std::lock_guard<std::mutex> guard(storeLock);
      if (const auto known = storedIds.find(id); !id.empty() && known != storedIds.end()) {
        std::printf("repeat of report %d id %s status %d\n", known->second, id.c_str(), options.status);
        std::fflush(stdout);
        response.status = options.status;
        return;
      }
      stored = StoreReport(options.dir, next, request.body, DescribeRequest(request), number);
      if (stored && !id.empty()) storedIds.emplace(id, number);
    }
    const int status = stored ? options.status : 500;
    std::printf("report %d %zu bytes %s/report-%d.zip status %d%s\n", number, request.body.size(),
                options.dir.c_str(), number, status, stored ? "" : " (not stored)");
    std::fflush(stdout);
    if (options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    response.status = status;
  });

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "report_receiver: cannot bind 127.0.0.1\n");
      return 1;
    }
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "report_receiver: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server->listen_after_bind() ? 0 : 1;
}
