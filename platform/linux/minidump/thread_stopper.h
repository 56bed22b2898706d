// Stops every thread of a process for as long as it is being dumped, and lets
// them all go again on every way out.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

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

class ThreadStopper {
 public:
  // Test seam: may change the list of task ids before they are stopped.
  using TaskListHook = std::function<void(std::vector<pid_t>&)>;

  ThreadStopper() = default;
  ThreadStopper(const ThreadStopper&) = delete;
  ThreadStopper& operator=(const ThreadStopper&) = delete;
  ~ThreadStopper() { ResumeAll(); }

  // Stops every task of the process and reads its registers. Tasks that vanish
  // on the way are skipped. False with errno (EPERM, ESRCH) when not even one
  // thread could be stopped, or when we lack the right to stop them.
  bool StopAll(pid_t pid, const TaskListHook& hook = {});
  // Detaches from every stopped task; safe to call twice.
  void ResumeAll();

  const std::vector<StoppedThread>& threads() const { return threads_; }

 private:
  // 1 stopped, 0 vanished, -1 error (errno set).
  int StopOne(pid_t tid, StoppedThread* out);

  std::vector<StoppedThread> threads_;
  std::vector<pid_t> attached_;
  pid_t leader_ = 0;
};

// The task ids listed in /proc/<pid>/task; empty with errno set when the
// process is gone.
std::vector<pid_t> ListTasks(pid_t pid);

}  // namespace crash::minidump
