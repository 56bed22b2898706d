// What the collector's tests share: the collector as a real process, HTTP
// through real libcurl, zip archives written by an independent writer
// (Python's zipfile), real crashes of real applications, and a temporary
// PostgreSQL cluster.
#pragma once

#include <curl/curl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/spine/child_process.h"
#include "tests/support/run_command.h"

namespace crash::testing {

namespace fs = std::filesystem;
using nlohmann::json;

struct HttpAnswer {
  long status = 0;  // 0: no answer at all
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

inline size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// A GET (no body) or a POST of `body`, with the upload's report id when given.
inline HttpAnswer Http(const std::string& url, const std::string* body = nullptr, const std::string& reportId = "") {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  curl_slist* headers = nullptr;
  if (!reportId.empty()) headers = curl_slist_append(headers, ("X-Crash-Report-Id: " + reportId).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

inline HttpAnswer Upload(const std::string& url, const std::string& body, const std::string& reportId = "") {
  return Http(url, &body, reportId);
}

inline json GetJson(const std::string& url) {
  const HttpAnswer answer = Http(url);
  return json::parse(answer.body, nullptr, false);
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A zip archive written by Python's zipfile: entries are name -> Python
// expression of their bytes (e.g. "b'x' * 10"). Deflated.
inline std::string MakeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (const auto& [name, bytes] : entries) {
    script += "z.writestr(zipfile.ZipInfo(" + json(name).dump() + "), " + bytes + ", zipfile.ZIP_DEFLATED)\n";
  }
  script += "z.close()\n";
  const fs::path scriptPath = path.string() + ".py";
  WriteFile(scriptPath, script);
  int status = -1;
  RunCommand("python3 '" + scriptPath.string() + "' '" + path.string() + "'", &status);
  EXPECT_EQ(status, 0) << script;
  return ReadFile(path);
}

// The collector as a real process on a free loopback port.
class Collector {
 public:
  explicit Collector(std::vector<std::string> args) {
    std::vector<std::string> argv = {CRASH_COLLECTOR, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv);
    url_ = process_->ReadLine(30000);
  }
  ~Collector() { Stop(); }
  // Its address, "http://127.0.0.1:PORT/"; empty when it did not start.
  const std::string& url() const { return url_; }
  std::string UploadUrl(const std::string& query = "") const { return url_ + "upload" + query; }
  int Stop() {
    if (!process_) return -1;
    ::kill(process_->pid(), SIGTERM);
    const int status = process_->Wait(30000);
    process_.reset();
    return status;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

// A real crash: the application starts the real crash server, crashes, and
// its report goes to `uploadUrl`. The application's exit status.
inline int CrashDemo(const fs::path& dir, const std::string& uploadUrl) {
  fs::create_directories(dir);
  ChildProcess demo({"/bin/sh", "-c", "cd '" + dir.string() + "' && exec \"$0\" \"$@\"", CRASH_DEMO, CRASH_SERVER,
                     uploadUrl});
  while (!demo.ReadLine(60000).empty()) {
  }
  return demo.Wait(60000);
}

inline int CrashAbortingApp(const fs::path& dir, const std::string& uploadUrl, const std::string& script,
                            const std::string& log) {
  fs::create_directories(dir);
  ChildProcess app({"/bin/sh", "-c", "cd '" + dir.string() + "' && exec \"$0\" \"$@\"", ABORTING_APP, CRASH_SERVER,
                    uploadUrl, script, log});
  while (!app.ReadLine(60000).empty()) {
  }
  return app.Wait(60000);
}

// A test's own folder under the temporary folder, removed when it passed.
inline fs::path TestFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("crash-collector-") + std::to_string(::getpid()) + "-" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const fs::path path = fs::temp_directory_path() / name;
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

// A PostgreSQL cluster of Debian's packages, started for the tests by an
// unprivileged user on a private socket folder (no TCP port), stopped and
// removed at the end.
class PostgresCluster {
 public:
  static constexpr char kBin[] = "/usr/lib/postgresql/15/bin";
  static bool Available() { return fs::exists(std::string(kBin) + "/initdb") && ::getpwnam("nobody"); }

  bool Start(std::string* log) {
    char pattern[] = "/tmp/crash-pg-XXXXXX";
    if (!::mkdtemp(pattern)) return false;
    root_ = pattern;
    const std::string as = ::getuid() == 0 ? "runuser -u nobody -- " : "";
    const std::string commands =
        (::getuid() == 0 ? "chown nobody '" + root_ + "' && " : std::string()) + "chmod 0700 '" + root_ + "' && " +
        as + kBin + "/initdb -D '" + root_ + "/data' -U collector --auth=trust -E UTF8 --no-sync >'" + root_ +
        "/initdb.log' 2>&1 && " + as + kBin + "/pg_ctl -D '" + root_ + "/data' -l '" + root_ +
        "/server.log' -w -t 60 -o \"-c listen_addresses='' -c unix_socket_directories='" + root_ +
        "' -c max_connections=100 -c fsync=on\" start >/dev/null 2>&1";
    int status = -1;
    RunCommand(commands, &status);
    started_ = status == 0;
    if (!started_ && log) *log = ReadFile(root_ + "/initdb.log") + ReadFile(root_ + "/server.log");
    return started_;
  }
  ~PostgresCluster() {
    if (started_) {
      const std::string as = ::getuid() == 0 ? "runuser -u nobody -- " : "";
      RunCommand(as + kBin + "/pg_ctl -D '" + root_ + "/data' -m immediate -w stop >/dev/null 2>&1");
    }
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  // A new empty database of the cluster, as a connection URI.
  std::string NewDatabase(const std::string& name) {
    int status = -1;
    RunCommand("psql -h '" + root_ + "' -U collector -d postgres -q -c 'CREATE DATABASE " + name +
                   "' >/dev/null 2>&1",
               &status);
    EXPECT_EQ(status, 0) << "cannot create the database " << name;
    return "postgresql://collector@/" + name + "?host=" + root_;
  }
  // What psql prints for one query, unaligned and without headers.
  std::string Query(const std::string& database, const std::string& sql) {
    return RunCommand("psql -h '" + root_ + "' -U collector -d " + database + " -At -c \"" + sql + "\" 2>&1");
  }

 private:
  std::string root_;
  bool started_ = false;
};

}  // namespace crash::testing
