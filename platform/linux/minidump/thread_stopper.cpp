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

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether the task has ended or is ending: the kernel refuses to trace such a
// task with EPERM, the same answer as for a task we have no right to trace.
bool TaskIsEnding(pid_t pid, pid_t tid) {
  auto stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat", 4096);
  if (!stat) return errno == ENOENT || errno == ESRCH;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return true;
  const char state = (*stat)[paren + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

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

int ThreadStopper::StopOne(pid_t tid, StoppedThread* out) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return errno == ESRCH ? 0 : -1;
  attached_.push_back(tid);
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) return errno == ESRCH ? 0 : -1;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(tid, &status, __WALL);
    if (got == tid) break;
    if (got < 0 && errno == EINTR) continue;
    return 0;  // ECHILD: the task is gone
  }
  if (!WIFSTOPPED(status)) return 0;  // it exited before it stopped
  out->tid = tid;
  // A plain signal-delivery stop (not our interrupt, not a group stop) holds a
  // signal that the thread must still receive.
  const int sig = WSTOPSIG(status);
  const int event = status >> 16;
  if (event == 0 && sig != SIGTRAP) out->pendingSignal = sig;
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &out->regs) != 0) return errno == ESRCH ? 0 : -1;
  out->haveFpregs = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &out->fpregs) == 0;
  return 1;
}

bool ThreadStopper::StopAll(pid_t pid, const TaskListHook& hook) {
  leader_ = pid;
  std::vector<pid_t> seen;
  // Tracing is denied for the process when its main thread refuses while it
  // lives, or when every task refuses. A single live thread that refuses (a
  // tracer holds it alone) is left out like a vanished one.
  bool denied = false;
  size_t refused = 0;
  for (int pass = 0; pass < kMaxTaskListPasses; ++pass) {
    std::vector<pid_t> tids = ListTasks(pid);
    if (hook) hook(tids);
    bool newFound = false;
    for (pid_t tid : tids) {
      if (std::find(seen.begin(), seen.end(), tid) != seen.end()) continue;
      seen.push_back(tid);
      newFound = true;
      StoppedThread thread;
      int result = StopOne(tid, &thread);
      if (result == 1) {
        threads_.push_back(thread);
      } else if (result < 0 && (errno == EPERM || errno == EACCES) && !TaskIsEnding(pid, tid)) {
        ++refused;
        if (tid == pid) denied = true;
      }
    }
    if (!newFound || denied) break;
  }
  if (denied || (threads_.empty() && refused > 0)) {
    ResumeAll();
    errno = EPERM;
    return false;
  }
  if (threads_.empty()) {
    errno = ESRCH;
    return false;
  }
  std::sort(threads_.begin(), threads_.end(),
            [pid](const StoppedThread& a, const StoppedThread& b) {
              // The main thread first, as a debugger expects it.
              if ((a.tid == pid) != (b.tid == pid)) return a.tid == pid;
              return a.tid < b.tid;
            });
  return true;
}

void ThreadStopper::ResumeAll() {
  // Threads other than the leader first: a dead leader can only be reaped once
  // its group is empty.
  std::stable_partition(attached_.begin(), attached_.end(), [this](pid_t tid) { return tid != leader_; });
  for (pid_t tid : attached_) {
    int signal = 0;
    for (const auto& t : threads_) {
      if (t.tid == tid) signal = t.pendingSignal;
    }
    if (::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal))) == 0) continue;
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
}

}  // namespace crash::minidump
