// report_receiver: a small crash-report collection service for the loopback
// address. It stores every POST body it gets as a file and answers with a fixed
// status, optionally late and optionally over HTTPS.
//
// The first line on standard output is the port it listens on (useful with
// --port 0); after that it prints one line per report it stored.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr char kUsage[] =
    "usage: report_receiver --dir DIR [--port N] [--status N] [--delay-ms N]\n"
    "                       [--cert FILE --key FILE]\n"
    "\n"
    "Listens on 127.0.0.1 and stores the body of every POST request (any path)\n"
    "as DIR/report-N.zip, N counting from 1, with the request line and headers\n"
    "in DIR/report-N.headers. Each file appears complete (written aside, then\n"
    "renamed) before the answer is sent.\n"
    "\n"
    "  --dir DIR       where the reports go (must exist)\n"
    "  --port N        port to listen on; 0 (default) picks a free one\n"
    "  --status N      HTTP status of every answer (default 200)\n"
    "  --delay-ms N    wait this long after storing a report before answering\n"
    "  --cert FILE     serve HTTPS with this PEM certificate ...\n"
    "  --key FILE      ... and this PEM private key (both or neither)\n"
    "\n"
    "Output: the first line is the port number alone. Then one line per report:\n"
    "  report N BYTES bytes DIR/report-N.zip status S\n"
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

// Written aside and renamed, so that a reader never sees half a file.
bool StoreFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path temp = path;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(temp, path, error);
  return !error;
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

  std::atomic<int> counter{0};
  server->Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    const int number = ++counter;
    const std::filesystem::path base = std::filesystem::path(options.dir) / ("report-" + std::to_string(number));
    std::filesystem::path body = base;
    body += ".zip";
    std::filesystem::path headers = base;
    headers += ".headers";
    const bool stored = StoreFile(headers, DescribeRequest(request)) && StoreFile(body, request.body);
    std::printf("report %d %zu bytes %s status %d%s\n", number, request.body.size(), body.c_str(), options.status,
                stored ? "" : " (not stored)");
    std::fflush(stdout);
    if (options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    response.status = options.status;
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
