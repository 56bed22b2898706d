// Crash to release and crash to report: the time from the moment a client
// crashes until it is let go (its process ends right after the done event),
// and until its report has arrived at a receiver on loopback. Median of runs,
// for a small client and for one with 64 threads and 256 MiB of touched heap.
//
//   crash_latency_bench [RUNS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/spine/child_process.h"

namespace {

namespace fs = std::filesystem;
using crash::testing::ChildProcess;

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Sample {
  double releaseMs;
  double reportMs;
};

bool RunOnce(const fs::path& work, const std::string& port, ChildProcess& receiver,
             const std::vector<std::string>& extra, Sample& sample) {
  if (!crash::testing::AwaitNoCrashServer()) return false;
  const fs::path dir = work / "app";
  fs::create_directories(dir);
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd '" + dir.string() + "' && exec \"$0\" \"$@\"", CRASH_DEMO,
                                   CRASH_SERVER, "http://127.0.0.1:" + port + "/upload", "--wait"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ChildProcess demo(argv, true);
  // The server shares the demo's output: skip its lines.
  std::string line;
  while (!(line = demo.ReadLine(120000)).empty() && line != "ready") {
  }
  if (line != "ready") return false;
  demo.CloseStdin();
  long long crashedAt = 0;
  while (!(line = demo.ReadLine(60000)).empty()) {
    if (line.rfind("crashing at ", 0) == 0) {
      crashedAt = std::atoll(line.c_str() + 12);
      break;
    }
  }
  if (!crashedAt || demo.Wait(60000) < 0) return false;
  const long long releasedAt = NowNs();
  if (receiver.ReadLine(60000).rfind("report ", 0) != 0) return false;
  const long long reportedAt = NowNs();
  sample = {(releasedAt - crashedAt) / 1e6, (reportedAt - crashedAt) / 1e6};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const fs::path work = fs::temp_directory_path() / ("crash-latency-" + std::to_string(getpid()));
  fs::create_directories(work / "reports");
  ChildProcess receiver({REPORT_RECEIVER, "--dir", (work / "reports").string()});
  const std::string port = receiver.ReadLine(10000);
  if (port.empty()) {
    std::fprintf(stderr, "the receiver did not start\n");
    return 1;
  }
  struct Config {
    const char* name;
    std::vector<std::string> extra;
  };
  const Config configs[] = {{"small client", {}},
                            {"64 threads, 256 MiB heap", {"--threads", "64", "--heap-mib", "256"}}};
  std::printf("%-26s %6s %18s %18s\n", "client", "runs", "crash->release ms", "crash->report ms");
  int status = 0;
  for (const Config& config : configs) {
    std::vector<double> release, report;
    for (int i = 0; i < runs; ++i) {
      Sample sample{};
      if (!RunOnce(work, port, receiver, config.extra, sample)) {
        std::fprintf(stderr, "run %d of %s failed\n", i, config.name);
        status = 1;
        continue;
      }
      release.push_back(sample.releaseMs);
      report.push_back(sample.reportMs);
    }
    std::printf("%-26s %6zu %18.1f %18.1f\n", config.name, release.size(), Median(release), Median(report));
  }
  fs::remove_all(work);
  return status;
}
