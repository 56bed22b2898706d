// One server and many clients: registers 1, 100 and 1000 client processes with
// one server and prints, at each count, the server's threads, descriptors,
// resident memory and CPU time while idle, and the time from a dump request of
// the last client to its release (RequestDump returning). At the end every
// client asks for a dump at the same moment.
//
//   clients_bench [COUNTS...]        default 1 100 1000
//   clients_bench --client DIR       (itself, as one client)
//
// Output lines "clients,N,threads,T,fds,F,rss_kib,R,idle_cpu_ms_per_s,C,request_ms,M"
// follow a readable table; bench/plot_figures.py reads them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/crash_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// As a client: register, say so with the server's pid, then serve "dump" lines
// from standard input until it ends.
int RunClient(const char* dir) {
  // A server this client starts inherits its output: that goes nowhere, ours
  // to the benchmark through another descriptor.
  FILE* report = ::fdopen(::dup(1), "w");
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!report || devNull < 0 || ::dup2(devNull, 1) < 0) return 1;
  crash::client::Options options;
  options.serverPath = CRASH_SERVER;
  options.workingDirectory = dir;
  options.installCrashHandlers = false;
  options.readyTimeoutMs = 60000;
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::fprintf(report, "FAILED %s\n", error.c_str());
    return 1;
  }
  std::fprintf(report, "REGISTERED %d\n", static_cast<int>(crash::client::ServerProcessId()));
  std::fflush(report);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    auto start = Clock::now();
    const bool ok = crash::client::RequestDump(60000);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::fprintf(report, "%s %.1f\n", ok ? "DUMPED" : "NODUMP", ms);
    std::fflush(report);
  }
  return 0;
}

struct Client {
  pid_t pid = 0;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output
};

bool StartClient(const char* self, const std::string& dir, Client* c, pid_t* server) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--client"), const_cast<char*>(dir.c_str()), nullptr};
  const int rc = ::posix_spawn(&c->pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c->in = ::fdopen(in[1], "w");
  c->out = ::fdopen(out[0], "r");
  if (rc != 0 || !c->in || !c->out) return false;
  char line[256] = {};
  if (!std::fgets(line, sizeof line, c->out) || std::strncmp(line, "REGISTERED ", 11) != 0) {
    std::fprintf(stderr, "client %d: %s", static_cast<int>(c->pid), line[0] ? line : "no answer\n");
    return false;
  }
  *server = static_cast<pid_t>(std::atoi(line + 11));
  return true;
}

std::string StatusField(pid_t pid, const char* name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return {};
  char line[256];
  std::string value;
  const size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') value = std::to_string(std::atoll(line + n + 1));
  }
  std::fclose(f);
  return value;
}

int CountFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int count = 0;
  while (dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
  ::closedir(d);
  return count;
}

// User plus system time of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buffer[1024] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buffer, ')');
  if (!p || n == 0) return -1;
  long long utime = 0, stime = 0;
  // Fields after the name: state is the 3rd; utime and stime the 14th and 15th.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

// Every client asks for a dump at the same moment: each must be dumped, and
// the server's threads grow only while the dumps run.
int DumpEveryClientAtOnce(std::vector<Client>& clients, pid_t server, std::vector<std::string>* lines) {
  std::atomic<bool> done{false};
  std::atomic<int> peakThreads{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peakThreads = std::max(peakThreads.load(), std::atoi(StatusField(server, "Threads").c_str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  for (Client& c : clients) {
    std::fputs("dump\n", c.in);
    std::fflush(c.in);
  }
  int dumped = 0;
  double slowestMs = 0;
  for (Client& c : clients) {
    char answer[128] = {};
    if (std::fgets(answer, sizeof answer, c.out) && std::strncmp(answer, "DUMPED ", 7) == 0) {
      ++dumped;
      slowestMs = std::max(slowestMs, std::atof(answer + 7));
    }
  }
  const double allMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  done = true;
  sampler.join();
  const size_t n = clients.size();
  std::printf("every one of the %zu clients asks at once: %d dumped, slowest request %.0f ms, all in %.0f ms, "
              "at most %d server threads\n",
              n, dumped, slowestMs, allMs, peakThreads.load());
  lines->push_back("all_at_once," + std::to_string(n) + ",dumped," + std::to_string(dumped) + ",slowest_ms," +
                   std::to_string(slowestMs) + ",all_ms," + std::to_string(allMs) + ",peak_threads," +
                   std::to_string(peakThreads.load()));
  return dumped == static_cast<int>(n) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--client") == 0) return RunClient(argv[2]);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 100, 1000};
  ::signal(SIGPIPE, SIG_IGN);
  // Two pipes per client here.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  char dirTemplate[] = "/tmp/clients-bench-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) return 1;

  std::vector<Client> clients;
  pid_t server = 0;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  std::printf("%8s %8s %8s %10s %14s %12s\n", "clients", "threads", "fds", "rss (KiB)", "idle cpu ms/s", "request (ms)");
  std::vector<std::string> lines;
  int status = 0;
  for (int count : counts) {
    while (static_cast<int>(clients.size()) < count) {
      Client c;
      if (!StartClient(self, dir, &c, &server)) {
        std::fprintf(stderr, "registration ends at %zu clients\n", clients.size());
        status = 1;
        break;
      }
      clients.push_back(c);
    }
    if (status) break;
    // Idle: a moment to settle, then two seconds of the server's CPU time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string threads = StatusField(server, "Threads"), rss = StatusField(server, "VmRSS");
    const int fds = CountFds(server);
    const long long before = CpuTicks(server);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleCpu = (CpuTicks(server) - before) * 1000.0 / ticksPerSecond / 2.0;
    // The last client asks for a dump.
    Client& last = clients.back();
    std::fputs("dump\n", last.in);
    std::fflush(last.in);
    char answer[128] = {};
    double requestMs = -1;
    if (std::fgets(answer, sizeof answer, last.out) && std::strncmp(answer, "DUMPED ", 7) == 0) {
      requestMs = std::atof(answer + 7);
    } else {
      std::fprintf(stderr, "the last client was not dumped: %s", answer);
    }
    std::printf("%8d %8s %8d %10s %14.1f %12.1f\n", count, threads.c_str(), fds, rss.c_str(), idleCpu, requestMs);
    std::fflush(stdout);
    lines.push_back("clients," + std::to_string(count) + ",threads," + threads + ",fds," + std::to_string(fds) +
                    ",rss_kib," + rss + ",idle_cpu_ms_per_s," + std::to_string(idleCpu) + ",request_ms," +
                    std::to_string(requestMs));
  }
  if (!status && !clients.empty()) status = DumpEveryClientAtOnce(clients, server, &lines);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  for (Client& c : clients) {
    std::fclose(c.in);
    std::fclose(c.out);
  }
  for (Client& c : clients) ::waitpid(c.pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return status;
}
