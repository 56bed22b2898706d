// Times the minidump writer next to the yardsticks for the full dump: a plain
// copy of the same readable memory into a file (process_vm_readv + write),
// gcore, and the kernel's own core dump; prints the time and the disk use
// (allocated blocks) of every file written, and the ratios the writer aims for.
//
// Usage: minidump_bench TARGET [ROUNDS] [DIR]        the table
//        minidump_bench TARGET --curves [DIR]        CSV for bench/plot_figures.py
//
// The dumps are taken of a fresh target each round: memory nobody has read yet
// is what a crashing process has. The full dump and the plain copy each run
// once untimed first (the first write of a large file and, for the copy, the
// first read of untouched memory, which makes the kernel map it, cost extra),
// so both are timed at their best; a full dump leaves untouched memory as it was.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/minidump/minidump_writer.h"
#include "platform/linux/minidump/proc_maps.h"
#include "platform/linux/minidump/thread_stopper.h"

namespace {

using Clock = std::chrono::steady_clock;
using crash::minidump::Mapping;

constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One file written: how long it took, its length and the disk it takes.
struct Sample {
  double seconds = 0;
  uint64_t size = 0;
  uint64_t disk = 0;
};

// Measures the file, then removes it.
Sample Finish(Clock::time_point start, const std::string& path) {
  Sample s;
  s.seconds = Seconds(start);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    s.size = static_cast<uint64_t>(st.st_size);
    s.disk = static_cast<uint64_t>(st.st_blocks) * 512;
  }
  ::unlink(path.c_str());
  return s;
}

struct Column {
  std::vector<Sample> samples;
  double Median() const {
    std::vector<double> t;
    for (const Sample& s : samples) t.push_back(s.seconds);
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
  }
  double Best() const {
    double best = samples.empty() ? 0 : samples[0].seconds;
    for (const Sample& s : samples) best = std::min(best, s.seconds);
    return best;
  }
  uint64_t Size() const { return samples.empty() ? 0 : samples.back().size; }
  uint64_t Disk() const { return samples.empty() ? 0 : samples.back().disk; }
};

struct TargetShape {
  int threads = 64;
  int touchedMiB = 256;
  int reservedMiB = 0;  // 0: the touched memory is the heap
};

struct Target {
  pid_t pid = 0;
  int stdinFd = -1;
};

// Starts the target in `cwd` (empty: here) and waits for its READY line.
Target StartTarget(const char* path, const TargetShape& shape, const std::string& cwd = {}) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string threads = std::to_string(shape.threads), touched = std::to_string(shape.touchedMiB),
              reserved = std::to_string(shape.reservedMiB);
  char* argv[] = {const_cast<char*>(path), threads.data(), touched.data(), reserved.data(), nullptr};
  Target t;
  if (::posix_spawn(&t.pid, path, &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", path);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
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

void StopTarget(const Target& t) {
  ::close(t.stdinFd);
  ::waitpid(t.pid, nullptr, 0);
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

Sample Dump(pid_t pid, uint32_t type, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  uint32_t err = 0;
  auto start = Clock::now();
  if (!crash::minidump::WriteMinidump(pid, fd, type, nullptr, {}, &err)) std::fprintf(stderr, "dump failed: %u\n", err);
  ::close(fd);
  return Finish(start, path);
}

// The yardstick: copy every readable mapping into a file in 8 MiB chunks, with
// the threads stopped as the dump stops them.
Sample PlainCopy(pid_t pid, const std::string& path) {
  auto start = Clock::now();
  crash::minidump::ThreadStopper stopper;
  stopper.StopAll(pid);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  constexpr size_t kChunk = 8 << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (const Mapping& m : ReadableMappings(pid)) {
    for (uint64_t at = m.start; at < m.end;) {
      size_t size = static_cast<size_t>(std::min<uint64_t>(kChunk, m.end - at));
      iovec local{buffer.get(), size}, remote{reinterpret_cast<void*>(at), size};
      ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (n <= 0) n = static_cast<ssize_t>(std::min<uint64_t>(size, 4096));  // skip an unreadable page
      if (::write(fd, buffer.get(), static_cast<size_t>(n)) != n) std::exit(1);
      at += static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return Finish(start, path);
}

// The full dump is timed the same way: after one untimed run, which leaves the
// memory the target never touched as it was.
Sample WarmFullDump(pid_t pid, const std::string& path) {
  Dump(pid, 2, path);
  return Dump(pid, 2, path);
}

Sample WarmPlainCopy(pid_t pid, const std::string& path) {
  PlainCopy(pid, path);
  return PlainCopy(pid, path);
}

Sample Gcore(pid_t pid, const std::string& dir) {
  const std::string prefix = dir + "/bench-gcore";
  const std::string command = "gcore -o " + prefix + " " + std::to_string(pid) + " >/dev/null 2>&1";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gcore failed\n");
  return Finish(start, prefix + "." + std::to_string(pid));
}

// Whether the kernel writes a core named "core" (or "core.<pid>") into the
// crashing process's working directory.
bool KernelCoreInWorkingDir() {
  auto pattern = crash::minidump::ReadWholeFile("/proc/sys/kernel/core_pattern");
  return pattern && (*pattern == "core\n" || *pattern == "core");
}

// A fresh target crashes with an unlimited core size in a folder of its own;
// timed from the signal to the target's end.
Sample KernelCore(const char* targetPath, const TargetShape& shape, const std::string& dir) {
  const std::string cwd = dir + "/kernel-core";
  ::mkdir(cwd.c_str(), 0700);
  rlimit old{}, unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_CORE, &old);
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
    unlimited.rlim_cur = old.rlim_max;
    ::setrlimit(RLIMIT_CORE, &unlimited);
  }
  Target t = StartTarget(targetPath, shape, cwd);
  ::setrlimit(RLIMIT_CORE, &old);
  auto start = Clock::now();
  ::kill(t.pid, SIGSEGV);
  int status = 0;
  ::waitpid(t.pid, &status, 0);
  ::close(t.stdinFd);
  std::string core = cwd + "/core";
  if (::access(core.c_str(), F_OK) != 0) core += "." + std::to_string(t.pid);
  if (!WCOREDUMP(status)) std::fprintf(stderr, "the kernel wrote no core\n");
  Sample s = Finish(start, core);
  ::rmdir(cwd.c_str());
  return s;
}

std::string ShapeText(const TargetShape& s) {
  std::string text = std::to_string(s.threads) + " threads, " + std::to_string(s.touchedMiB) + " MiB touched";
  if (s.reservedMiB) text += " of " + std::to_string(s.reservedMiB) + " MiB reserved";
  return text;
}

void PrintRow(const char* name, const Column& c) {
  if (c.samples.empty()) return;
  std::printf("%-30s %11.1f %10.1f %11.1f %11.1f\n", name, c.Median() * 1e3, c.Best() * 1e3, c.Size() / kMiB,
              c.Disk() / kMiB);
}

void PrintHeader(const std::string& title) {
  std::printf("\n%s\n%-30s %11s %10s %11s %11s\n", title.c_str(), "", "median (ms)", "best (ms)", "size (MiB)",
              "disk (MiB)");
}

void PrintGoal(const char* what, double ratio, const char* goal, bool met) {
  std::printf("  %-58s %7.2f  (goal %s: %s)\n", what, ratio, goal, met ? "met" : "NOT met");
}

int RunTable(const char* targetPath, int rounds, const std::string& dir) {
  const bool haveGcore = std::system("command -v gcore >/dev/null 2>&1") == 0;
  const bool haveCore = KernelCoreInWorkingDir();
  const TargetShape busy{64, 256, 0}, reserved{64, 256, 4096};
  Column mainDump, fullDump, copy, gcore, core, reservedFull, reservedCore;
  uint64_t readable = 0;
  for (int round = 0; round < rounds; ++round) {
    Target t = StartTarget(targetPath, busy);
    if (round == 0) {
      for (const Mapping& m : ReadableMappings(t.pid)) readable += m.size();
    }
    mainDump.samples.push_back(Dump(t.pid, 0, dir + "/bench-main.dmp"));
    fullDump.samples.push_back(WarmFullDump(t.pid, dir + "/bench-full.dmp"));
    copy.samples.push_back(WarmPlainCopy(t.pid, dir + "/bench-copy.bin"));
    StopTarget(t);
    if (haveCore) core.samples.push_back(KernelCore(targetPath, busy, dir));
    t = StartTarget(targetPath, reserved);
    reservedFull.samples.push_back(WarmFullDump(t.pid, dir + "/bench-full.dmp"));
    StopTarget(t);
    if (haveCore) reservedCore.samples.push_back(KernelCore(targetPath, reserved, dir));
  }
  // gcore last and on a target of its own: whatever copy runs right after a
  // gcore is slowed down for a while (its core file leaves the page cache, its
  // debugger ends).
  if (haveGcore) {
    Target t = StartTarget(targetPath, busy);
    for (int round = 0; round < std::min(rounds, 3); ++round) gcore.samples.push_back(Gcore(t.pid, dir));
    StopTarget(t);
  }

  std::printf("%d rounds; a fresh target for every dump and core\n", rounds);
  PrintHeader("target: " + ShapeText(busy) + ", " + std::to_string(static_cast<int>(readable / kMiB)) +
              " MiB readable");
  PrintRow("main dump", mainDump);
  PrintRow("full dump", fullDump);
  PrintRow("plain copy (readv + write)", copy);
  PrintRow("gcore", gcore);
  PrintRow("kernel core", core);
  PrintHeader("target: " + ShapeText(reserved));
  PrintRow("full dump", reservedFull);
  PrintRow("kernel core", reservedCore);
  if (!haveCore) std::printf("(no kernel core: core_pattern does not name a file in the working directory)\n");

  std::printf("\nratios (medians)\n");
  const double copyRatio = copy.Median() / fullDump.Median();
  PrintGoal("plain copy time / full dump time", copyRatio, ">= 2", copyRatio >= 2);
  if (haveCore) {
    const double coreRatio = core.Median() / fullDump.Median();
    PrintGoal("kernel core time / full dump time", coreRatio, "> 1", coreRatio > 1);
    const double diskRatio = static_cast<double>(fullDump.Disk()) / static_cast<double>(core.Disk());
    PrintGoal("full dump disk / kernel core disk", diskRatio, "<= 1.05", diskRatio <= 1.05);
  }
  const double reservedRatio = reservedFull.Median() / fullDump.Median();
  PrintGoal("full dump time, 4 GiB reserved / 64 threads", reservedRatio, "<= 1.5", reservedRatio <= 1.5);
  if (haveGcore) std::printf("  %-58s %7.2f\n", "gcore time / full dump time", gcore.Median() / fullDump.Median());
  return 0;
}

// The figures' data, one measurement per point:
//   main,THREADS,MS
//   full,TOUCHED_MIB,METHOD,MS,DISK_MIB     METHOD: dump, copy, gcore, core
int RunCurves(const char* targetPath, const std::string& dir) {
  const bool haveGcore = std::system("command -v gcore >/dev/null 2>&1") == 0;
  const bool haveCore = KernelCoreInWorkingDir();
  std::printf("# main,threads,ms\n# full,touched_mib,method,ms,disk_mib\n");
  for (int threads : {1, 64, 512, 2048}) {
    Target t = StartTarget(targetPath, {threads, 16, 0});
    Sample s = Dump(t.pid, 0, dir + "/bench-main.dmp");
    StopTarget(t);
    std::printf("main,%d,%.2f\n", threads, s.seconds * 1e3);
    std::fflush(stdout);
  }
  auto line = [](int touched, const char* method, const Sample& s) {
    std::printf("full,%d,%s,%.1f,%.1f\n", touched, method, s.seconds * 1e3, s.disk / kMiB);
    std::fflush(stdout);
  };
  for (int touched : {64, 256, 1024, 4096}) {
    const TargetShape shape{64, touched, 0};
    Target t = StartTarget(targetPath, shape);
    line(touched, "dump", WarmFullDump(t.pid, dir + "/bench-full.dmp"));
    line(touched, "copy", WarmPlainCopy(t.pid, dir + "/bench-copy.bin"));
    if (haveGcore) line(touched, "gcore", Gcore(t.pid, dir));
    StopTarget(t);
    if (haveCore) line(touched, "core", KernelCore(targetPath, shape, dir));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: minidump_bench TARGET [ROUNDS] [DIR] | TARGET --curves [DIR]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The kernel core's target runs in a folder of its own.
  char target[PATH_MAX];
  if (!::realpath(argv[1], target)) {
    std::fprintf(stderr, "no target %s\n", argv[1]);
    return 2;
  }
  if (argc > 2 && std::strcmp(argv[2], "--curves") == 0) return RunCurves(target, argc > 3 ? argv[3] : "/tmp");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  return RunTable(target, rounds, argc > 3 ? argv[3] : "/tmp");
}
