// How fast the collector stores reports and serves its pages.
//
//   collector_bench [UPLOADS [STORED]]
//
// 1. Reports stored per second: UPLOADS (default 400) uploads of a real
//    crash's archive from 8 parallel senders over loopback, each answered
//    only once stored for good; on SQLite, and on PostgreSQL when its
//    programs are installed (a temporary cluster this program starts).
// 2. The pages with STORED (default 100000) reports in 1000 groups: the
//    records are written straight into a SQLite database (without syncing,
//    which only the fill needs), then a collector on it answers each page 20
//    times; the median time of each is printed.
//
// Build it optimised for figures that mean something:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release -j2 --target collector_bench
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "tests/collector/collector_support.h"
#include "tools/collector/storage.h"

namespace {

using namespace crash::testing;
namespace collector = crash::collector;

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Uploads with fresh ids from 8 senders; the rate of stored reports.
double StoreRate(const Collector& collector, const std::string& archive, int uploads, const std::string& prefix) {
  constexpr int kSenders = 8;
  const double start = Now();
  std::vector<std::future<int>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      int failed = 0;
      for (int i = s; i < uploads; i += kSenders) {
        if (Upload(collector.UploadUrl(), archive, prefix + std::to_string(i)).status != 200) ++failed;
      }
      return failed;
    }));
  }
  int failed = 0;
  for (auto& sender : senders) failed += sender.get();
  const double seconds = Now() - start;
  if (failed) std::printf("  (%d uploads failed)\n", failed);
  return (uploads - failed) / seconds;
}

std::string RealArchive(const fs::path& work) {
  Collector collector({"--data", (work / "archive-data").string()});
  if (CrashDemo(work / "demo", collector.UploadUrl()) != 128 + SIGSEGV) return {};
  return Http(collector.url() + "reports/1/archive").body;
}

double MedianMs(const std::string& url, int runs = 20) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = Now();
    const HttpAnswer answer = Http(url);
    times.push_back((Now() - start) * 1000);
    if (answer.status != 200) std::printf("  (%s answered %ld)\n", url.c_str(), answer.status);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool FillSqlite(const fs::path& data, int reports) {
  fs::create_directories(data / "reports");
  std::string error;
  auto database = collector::OpenSqlite((data / "collector.db").string(), &error);
  if (!database || !database->Run("PRAGMA synchronous=OFF", {}, nullptr, &error)) {
    std::fprintf(stderr, "collector_bench: %s\n", error.c_str());
    return false;
  }
  collector::Storage storage(std::move(database));
  if (!storage.Migrate(&error)) return false;
  for (int i = 0; i < reports; ++i) {
    collector::NewReport report;
    report.reportId = "filled-" + std::to_string(i);
    report.received = 1700000000 + i;
    report.folder = "reports/none";
    report.archiveBytes = 6000;
    report.processed.readable = true;
    report.processed.signature = {"SIGSEGV", "app", static_cast<uint64_t>(0x1000 + i % 1000), {}};
    report.processed.version = "1." + std::to_string(i % 7);
    report.processed.os = "Linux 6.1.0";
    report.processed.details = {{"contextText", "script: level3.py line 42"}, {"modules", json::array()}};
    int64_t id = 0;
    if (storage.Store(report, &id, &error) != collector::StoreOutcome::kStored) {
      std::fprintf(stderr, "collector_bench: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 400;
  const int stored = argc > 2 ? std::atoi(argv[2]) : 100000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char pattern[] = "/tmp/collector-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path work = pattern;
  setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
  fs::create_directories(work / "runtime");
  fs::permissions(work / "runtime", fs::perms::owner_all);

  const std::string archive = RealArchive(work);
  if (archive.empty()) {
    std::fprintf(stderr, "collector_bench: no real crash report could be made\n");
    return 1;
  }
  std::printf("reports stored per second (%d uploads of a %zu-byte archive, 8 senders):\n", uploads,
              archive.size());
  {
    Collector sqlite({"--data", (work / "sqlite").string()});
    std::printf("  SQLite:     %8.1f reports/s\n", StoreRate(sqlite, archive, uploads, "sqlite-"));
  }
  if (PostgresCluster::Available()) {
    PostgresCluster cluster;
    std::string log;
    if (cluster.Start(&log)) {
      Collector postgres({"--database", cluster.NewDatabase("bench"), "--data", (work / "postgres").string()});
      std::printf("  PostgreSQL: %8.1f reports/s\n", StoreRate(postgres, archive, uploads, "postgres-"));
    } else {
      std::printf("  PostgreSQL: the cluster did not start\n%s\n", log.c_str());
    }
  } else {
    std::printf("  PostgreSQL: not installed\n");
  }

  const double fillStart = Now();
  if (!FillSqlite(work / "filled", stored)) return 1;
  std::printf("pages with %d stored reports in 1000 groups (filled in %.1f s), median of 20:\n", stored,
              Now() - fillStart);
  Collector filled({"--data", (work / "filled").string()});
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"groups, newest first", ""},          {"groups, most frequent first", "?order=count"},
      {"one group's page", "groups/1"},      {"one report's page", "reports/1"},
      {"/api/groups", "api/groups"},         {"/api/groups/1", "api/groups/1"}};
  for (const auto& [name, path] : pages) {
    std::printf("  %-28s %8.2f ms\n", name.c_str(), MedianMs(filled.url() + path));
  }
  fs::remove_all(work);
  return 0;
}
