// Times walking and symbolizing every thread of a dump: cold (a new walker,
// which finds and loads the modules' files) and warm (the same walker again).
//
// Usage: stackwalk_bench DUMP [ROUNDS] [--symbols DIR]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/stackwalk/stackwalk.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

size_t WalkAll(crash::stackwalk::StackWalker& walker) {
  size_t frames = 0;
  for (size_t i : walker.ThreadOrder()) frames += walker.WalkThread(i).size();
  return frames;
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: with 4 values, index 2, the third smallest. The vector must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stackwalk_bench DUMP [ROUNDS] [--symbols DIR]...\n");
    return 2;
  }
  int rounds = 9;
  crash::stackwalk::SymbolOptions options;
  for (int i = 2; i < argc; ++i) {
    // The extra ++i consumes the directory, so the next pass does not read it as a round count.
    if (std::strcmp(argv[i], "--symbols") == 0 && i + 1 < argc) options.symbolDirectories.push_back(argv[++i]);
    else rounds = std::max(1, std::atoi(argv[i]));
  }
  options.symbolDirectories.push_back("/usr/lib/debug");
  crash::dumpinfo::MinidumpReader dump;
  std::string error;
  if (!dump.Open(argv[1], &error)) {
    std::fprintf(stderr, "stackwalk_bench: %s\n", error.c_str());
    return 1;
  }
  std::vector<double> cold, warm;
  size_t frames = 0;
  for (int round = 0; round < rounds; ++round) {
    // The clock starts before the walker is built, so its construction counts as cold time;
    // opening the dump does not. The walker is destroyed at the end of the round, after both times
    // are taken.
    const auto start = Clock::now();
    crash::stackwalk::StackWalker walker(dump, options);
    // Assigned, not added: the printed count is that of one cold walk, whatever the number of
    // rounds.
    frames = WalkAll(walker);
    cold.push_back(Milliseconds(start));
    const auto again = Clock::now();
    WalkAll(walker);
    warm.push_back(Milliseconds(again));
  }
  std::printf("threads %zu, frames %zu, rounds %d\n", dump.threads().size(), frames, rounds);
  std::printf("cold (new walker: find and load the files, walk, symbolize): median %.2f ms, min %.2f ms\n",
              Median(cold), *std::min_element(cold.begin(), cold.end()));
  std::printf("warm (same walker again):                                    median %.2f ms, min %.2f ms\n",
              Median(warm), *std::min_element(warm.begin(), warm.end()));
  return 0;
}
