#include "platform/linux/minidump/thread_stopper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/linux/minidump/proc_maps.h"

namespace crash::minidump {

namespace {

// New threads can be started by threads we have not stopped yet; a few passes
// over the task list catch them, and a process that keeps spawning faster than
// we stop is dumped with what we caught.
constexpr int kMaxTaskListPasses = 8;
// A killed task needs a moment to become a zombie; we wait at most ~2 s for it.
constexpr int kReapAttempts = 200;
constexpr useconds_t kReapPauseMicros = 10000;
// Seized threads usually stop within microseconds; the pause between looks at
// those still running grows up to this.
constexpr useconds_t kMaxStopPollMicros = 1000;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<pid_t> ListTasks(pid_t pid) {
  std::vector<pid_t> tids;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return tids;
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  std::sort(tids.begin(), tids.end());
  if (tids.empty()) errno = ESRCH;
  return tids;
}

bool TaskIsEnding(pid_t pid, pid_t tid) {
  auto stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat", 4096);
  if (!stat) return errno == ENOENT || errno == ESRCH;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return true;
  const char state = (*stat)[paren + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

int ThreadStopper::Seize(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return errno == EPERM || errno == EACCES ? -1 : 0;
  attached_.push_back(tid);
  // A task that fails the interrupt has just ended; the wait reaps it.
  ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  return 1;
}

void ThreadStopper::TakeStop(pid_t tid, int status) {
  StoppedThread out;
  out.tid = tid;
  // A signal-delivery stop (not our interrupt, not a group stop) holds a
  // signal that the thread must still receive, SIGTRAP included.
  if ((status >> 16) == 0) out.pendingSignal = WSTOPSIG(status);
  // Without registers (killed while stopped) the task stays attached, to be reaped.
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &out.regs) != 0) return;
  out.haveFpregs = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &out.fpregs) == 0;
  threads_.push_back(out);
}

void ThreadStopper::CollectStops(std::vector<pid_t>* pending, std::chrono::steady_clock::time_point deadline) {
  useconds_t pause = 20;
  for (;;) {
    for (auto it = pending->begin(); it != pending->end();) {
      int status = 0;
      const pid_t got = ::waitpid(*it, &status, __WALL | WNOHANG);
      if (got == 0) {
        ++it;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == *it && WIFSTOPPED(status)) {
        TakeStop(*it, status);
      } else {
        // It ended (and is reaped now) or is not ours any more: nothing to detach.
        attached_.erase(std::remove(attached_.begin(), attached_.end(), *it), attached_.end());
      }
      it = pending->erase(it);
    }
    const auto now = std::chrono::steady_clock::now();
    if (pending->empty() || now >= deadline) return;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    ::usleep(static_cast<useconds_t>(std::min<long long>(pause, left)));
    pause = std::min(pause * 2, kMaxStopPollMicros);
  }
}

bool ThreadStopper::StopAll(pid_t pid, const TaskListHook& hook, std::chrono::milliseconds deadline) {
  leader_ = pid;
  const auto deadlineAt = std::chrono::steady_clock::now() + deadline;
  std::vector<pid_t> seen;
  // Tracing is refused for the process when its main thread refuses while it
  // lives, or when every task refuses. The kernel also answers EPERM for a
  // task that is ending: such a task is simply not in the dump. A single live
  // thread that refuses (a tracer holds it alone) is left out and named.
  bool mainRefused = false;
  size_t refused = 0;
  for (int pass = 0; pass < kMaxTaskListPasses && !mainRefused; ++pass) {
    std::vector<pid_t> tids = ListTasks(pid);
    if (hook) hook(tids);
    // Every task is seized and interrupted first, then all stops are
    // collected: a thread that is slow to stop holds up no other.
    std::vector<pid_t> pending;
    bool newFound = false;
    for (pid_t tid : tids) {
      if (std::find(seen.begin(), seen.end(), tid) != seen.end()) continue;
      seen.push_back(tid);
      newFound = true;
      const int result = Seize(tid);
      if (result == 1) {
        pending.push_back(tid);
      } else if (result < 0 && !TaskIsEnding(pid, tid)) {
        ++refused;
        notStopped_.push_back(tid);
        if (tid == pid) mainRefused = true;
      }
    }
    if (mainRefused) break;
    CollectStops(&pending, deadlineAt);
    notStopped_.insert(notStopped_.end(), pending.begin(), pending.end());
    if (!newFound) break;
  }
  if (mainRefused || (threads_.empty() && refused > 0)) {
    ResumeAll();
    errno = EPERM;
    return false;
  }
  if (threads_.empty()) {
    const bool timedOut = !notStopped_.empty();
    ResumeAll();
    errno = timedOut ? ETIMEDOUT : ESRCH;
    return false;
  }
  std::sort(threads_.begin(), threads_.end(), [pid](const StoppedThread& a, const StoppedThread& b) {
    // The main thread first, as a debugger expects it.
    if ((a.tid == pid) != (b.tid == pid)) return a.tid == pid;
    return a.tid < b.tid;
  });
  std::sort(notStopped_.begin(), notStopped_.end());
  return true;
}

void ThreadStopper::ResumeAll() {
  // Threads other than the leader first: a dead leader can only be reaped once
  // its group is empty.
  std::stable_partition(attached_.begin(), attached_.end(), [this](pid_t tid) { return tid != leader_; });
  for (pid_t tid : attached_) {
    int signal = 0;
    bool stopped = false;
    for (const auto& t : threads_) {
      if (t.tid == tid) {
        signal = t.pendingSignal;
        stopped = true;
      }
    }
    if (::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal))) == 0) continue;
    // A task that never stopped cannot be detached while it runs; the kernel
    // releases it when this thread ends.
    if (!stopped && std::find(notStopped_.begin(), notStopped_.end(), tid) != notStopped_.end()) continue;
    // The task was killed while we held it. A dead tracee stays a zombie until
    // its tracer reaps it, and would keep its process from being reaped.
    for (int attempt = 0; attempt < kReapAttempts; ++attempt) {
      int status = 0;
      pid_t got = ::waitpid(tid, &status, __WALL | WNOHANG);
      if (got == tid && !WIFSTOPPED(status)) break;
      if (got < 0 && errno != EINTR) break;  // already reaped, or not ours any more
      if (got == tid && ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) == 0) break;
      ::usleep(kReapPauseMicros);
    }
  }
  attached_.clear();
  threads_.clear();
  notStopped_.clear();
}

}  // namespace crash::minidump
