// Stops every thread of a process for as long as it is being dumped, and lets
// them all go again on every way out.
//
// A thread that does not stop in time (uninterruptible sleep, a vfork parent
// waiting for its child) stays seized but running; it cannot be detached
// until it stops, so the kernel releases it when the tracing thread ends. Run
// the stopper on a thread of its own that ends after ResumeAll.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <chrono>
#include <functional>
#include <vector>

namespace crash::minidump {

struct StoppedThread {
  pid_t tid = 0;
  user_regs_struct regs{};
  user_fpregs_struct fpregs{};
  bool haveFpregs = false;
  // A signal that arrived while we stopped the thread; handed back at detach so
  // the process does not lose it.
  int pendingSignal = 0;
};

// How long the threads of one process get, together, to stop.
constexpr std::chrono::milliseconds kStopDeadline{1000};

class ThreadStopper {
 public:
  // Test seam: may change the list of task ids before they are stopped.
  using TaskListHook = std::function<void(std::vector<pid_t>&)>;

  ThreadStopper() = default;
  ThreadStopper(const ThreadStopper&) = delete;
  ThreadStopper& operator=(const ThreadStopper&) = delete;
  ~ThreadStopper() { ResumeAll(); }

  // Stops every task of the process and reads its registers. Tasks that vanish
  // or end on the way are skipped; live tasks that refuse to be traced or do
  // not stop before the deadline are left out and listed in notStopped().
  // False with errno EPERM when tracing the process is refused (its main thread
  // refuses while it lives, or every task refuses: another tracer, no right),
  // ESRCH when not even one thread could be stopped.
  bool StopAll(pid_t pid, const TaskListHook& hook = {}, std::chrono::milliseconds deadline = kStopDeadline);
  // Detaches from every stopped task; safe to call twice.
  void ResumeAll();

  const std::vector<StoppedThread>& threads() const { return threads_; }
  // Live threads that are not in threads(): they refused or did not stop in time.
  const std::vector<pid_t>& notStopped() const { return notStopped_; }
  // Whether the process's main thread is among the stopped threads.
  bool mainThreadStopped() const { return !threads_.empty() && threads_.front().tid == leader_; }

 private:
  // Seizes and interrupts the task: 1 seized, 0 vanished or ending, -1 refused
  // (errno set).
  int Seize(pid_t tid);
  // Collects the stops of the seized tasks until all stopped or the deadline.
  void CollectStops(std::vector<pid_t>* pending, std::chrono::steady_clock::time_point deadline);
  // The task reported a stop: its registers.
  void TakeStop(pid_t tid, int status);

  std::vector<StoppedThread> threads_;
  std::vector<pid_t> attached_;
  std::vector<pid_t> notStopped_;
  pid_t leader_ = 0;
};

// The task ids listed in /proc/<pid>/task; empty with errno set when the
// process is gone.
std::vector<pid_t> ListTasks(pid_t pid);

// Whether the task has ended or is ending (a zombie, or gone).
bool TaskIsEnding(pid_t pid, pid_t tid);

}  // namespace crash::minidump
