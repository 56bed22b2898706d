// Times the minidump writer on a process with 64 threads and 256 MiB of heap,
// next to the two yardsticks for the full dump: a plain copy of the same
// readable memory into a file (process_vm_readv + write, the practical limit)
// and gcore. Prints the median of several rounds.
//
// Usage: minidump_bench TARGET [ROUNDS] [DIR]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/minidump/minidump_writer.h"
#include "platform/linux/minidump/proc_maps.h"
#include "platform/linux/minidump/thread_stopper.h"

namespace {

using Clock = std::chrono::steady_clock;
using crash::minidump::Mapping;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Best(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Target {
  pid_t pid = 0;
  int stdinFd = -1;
};

Target StartTarget(const char* path) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(path), nullptr};
  Target t;
  if (::posix_spawn(&t.pid, path, &actions, nullptr, argv, environ) != 0) std::exit(1);
  ::close(in[0]);
  ::close(out[1]);
  t.stdinFd = in[1];
  char line[64] = {};
  size_t got = 0;
  while (got < sizeof line - 1) {
    ssize_t n = ::read(out[0], line + got, 1);
    if (n <= 0 || line[got] == '\n') break;
    ++got;
  }
  ::close(out[0]);
  if (std::string(line).rfind("READY", 0) != 0) {
    std::fprintf(stderr, "target did not start\n");
    std::exit(1);
  }
  return t;
}

// The same memory the full dump takes: every readable mapping but the special ones.
std::vector<Mapping> ReadableMappings(pid_t pid) {
  auto text = crash::minidump::ReadWholeFile("/proc/" + std::to_string(pid) + "/maps");
  std::vector<Mapping> readable;
  for (const Mapping& m : crash::minidump::ParseMaps(text.value_or(""))) {
    if (m.readable && !m.IsSpecialUnreadable()) readable.push_back(m);
  }
  return readable;
}

// The yardstick: copy every readable mapping into a file in 8 MiB chunks, with
// the threads stopped as the dump stops them. Returns the bytes copied.
uint64_t PlainCopy(pid_t pid, const std::string& path) {
  crash::minidump::ThreadStopper stopper;
  stopper.StopAll(pid);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  constexpr size_t kChunk = 8 << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  uint64_t total = 0;
  for (const Mapping& m : ReadableMappings(pid)) {
    for (uint64_t at = m.start; at < m.end;) {
      size_t size = static_cast<size_t>(std::min<uint64_t>(kChunk, m.end - at));
      iovec local{buffer.get(), size}, remote{reinterpret_cast<void*>(at), size};
      ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (n <= 0) n = static_cast<ssize_t>(std::min<uint64_t>(size, 4096));  // skip an unreadable page
      if (::write(fd, buffer.get(), static_cast<size_t>(n)) != n) std::exit(1);
      total += static_cast<uint64_t>(n);
      at += static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: minidump_bench TARGET [ROUNDS] [DIR]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  Target target = StartTarget(argv[1]);
  const bool haveGcore = std::system("command -v gcore >/dev/null 2>&1") == 0;
  const std::string mainPath = dir + "/bench-main.dmp", fullPath = dir + "/bench-full.dmp",
                    copyPath = dir + "/bench-copy.bin", gcorePrefix = dir + "/bench-gcore";

  // The first reader of memory the target never touched (most of its thread
  // stacks) makes the kernel map it; none of the timed copies pays for that.
  PlainCopy(target.pid, copyPath);
  ::unlink(copyPath.c_str());

  uint64_t readable = 0;
  for (const Mapping& m : ReadableMappings(target.pid)) readable += m.size();

  std::vector<double> mainTime, fullTime, copyTime, gcoreTime;
  uint64_t mainSize = 0, fullSize = 0, copySize = 0, gcoreSize = 0;
  auto fullDump = [&] {
    int fd = ::open(fullPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    uint32_t err = 0;
    auto start = Clock::now();
    if (!crash::minidump::WriteMinidump(target.pid, fd, 2, nullptr, {}, &err)) std::fprintf(stderr, "full dump failed: %u\n", err);
    fullTime.push_back(Seconds(start));
    ::close(fd);
    fullSize = FileSize(fullPath);
    ::unlink(fullPath.c_str());
  };
  auto plainCopy = [&] {
    auto start = Clock::now();
    copySize = PlainCopy(target.pid, copyPath);
    copyTime.push_back(Seconds(start));
    ::unlink(copyPath.c_str());
  };
  auto runGcore = [&] {
    if (!haveGcore) return;
    const std::string command = "gcore -o " + gcorePrefix + " " + std::to_string(target.pid) + " >/dev/null 2>&1";
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gcore failed\n");
    gcoreTime.push_back(Seconds(start));
    const std::string core = gcorePrefix + "." + std::to_string(target.pid);
    gcoreSize = FileSize(core);
    ::unlink(core.c_str());
  };
  for (int round = 0; round < rounds; ++round) {
    {
      int fd = ::open(mainPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      uint32_t err = 0;
      auto start = Clock::now();
      if (!crash::minidump::WriteMinidump(target.pid, fd, 0, nullptr, {}, &err)) std::fprintf(stderr, "main dump failed: %u\n", err);
      mainTime.push_back(Seconds(start));
      ::close(fd);
      mainSize = FileSize(mainPath);
      ::unlink(mainPath.c_str());
    }
    // The full dump and the plain copy take turns in going first.
    if (round % 2 == 0) {
      fullDump();
      plainCopy();
    } else {
      plainCopy();
      fullDump();
    }
  }
  // gcore last: whatever copy runs right after a gcore is slowed down for a
  // while (its 770 MiB core file is dropped from the page cache, its debugger
  // leaves), so it must not run between the other two.
  for (int round = 0; round < rounds; ++round) runGcore();
  ::close(target.stdinFd);
  ::waitpid(target.pid, nullptr, 0);

  const double mib = 1024.0 * 1024.0;
  std::printf("target: 64 threads, 256 MiB heap, %.0f MiB readable memory; %d rounds\n", readable / mib, rounds);
  std::printf("%-28s %12s %10s %12s %10s %12s\n", "", "median (ms)", "best (ms)", "size (MiB)", "MiB/s", "best MiB/s");
  auto row = [&](const char* name, const std::vector<double>& times, uint64_t size, bool rate) {
    std::printf("%-28s %12.1f %10.1f %12.2f", name, Median(times) * 1e3, Best(times) * 1e3, size / mib);
    if (rate) {
      std::printf(" %10.0f %12.0f\n", size / mib / Median(times), size / mib / Best(times));
    } else {
      std::printf(" %10s %12s\n", "-", "-");
    }
  };
  row("main dump", mainTime, mainSize, false);
  row("full dump", fullTime, fullSize, true);
  row("plain copy (readv + write)", copyTime, copySize, true);
  if (haveGcore) row("gcore", gcoreTime, gcoreSize, true);
  std::printf("full dump throughput (median): %.0f%% of the plain copy", 100.0 * (fullSize / Median(fullTime)) /
                                                                            (copySize / Median(copyTime)));
  if (haveGcore) std::printf("; full dump %.2fx as fast as gcore", Median(gcoreTime) / Median(fullTime));
  std::printf("\n");
  return 0;
}
