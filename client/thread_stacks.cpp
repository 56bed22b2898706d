// Every thread's alternate signal stack.
//
// The crash handler runs on the thread that crashed. After a stack overflow
// that thread has no stack left, and the kernel can deliver the SIGSEGV only
// on an alternate signal stack (sigaltstack), which each thread has or lacks
// on its own: a thread without one is killed with the whole process, and no
// dump is written. So every thread gets one, and the application does nothing
// per thread:
//
// - Threads made with pthread_create (std::thread included, whether the call
//   comes from the application or from a shared library such as libstdc++):
//   this library defines pthread_create. A definition in the executable comes
//   before the C library's in the dynamic linker's search, so it receives
//   every call (the way sanitizers intercept thread creation); it finds the
//   C library's function with dlsym(RTLD_NEXT) and starts the thread in
//   RunThread, which installs a stack before the thread's own routine runs
//   and leaves, in a thread-specific key, a record whose destructor frees the
//   stack when the thread ends. The definition is weak: another one in the
//   link (a sanitizer runtime linked statically) wins without a conflict, and
//   its threads go without.
// - Threads that exist when Start runs: sigaltstack acts on the calling thread
//   only, so Start sends each of them a real-time signal (one that nobody
//   handles) with rt_tgsigqueueinfo; its handler installs the stack on that
//   thread and answers through a slot the signal carries. Start waits for the
//   answers for a bounded time, then ignores the signal for a moment, which
//   drops what is still pending, and gives the signal back.
// - Threads made otherwise (a raw clone, a runtime that calls the C library
//   directly): PrepareThread, which the application calls on that thread.
//
// A thread that has an alternate stack of its own keeps it. Stacks are mapped
// with a guard page below them, and a thread's stack is freed when it ends,
// from the key's destructor. A thread that existed at Start and was not made
// through pthread_create has no record (its record could only be made with
// malloc, which a signal handler may not call): its stack stays mapped after
// it ends.
#include "client/thread_stacks.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace crash::client {
namespace {

// What the crash handler needs beyond the kernel's signal frame, with room to
// spare (the Start thread has always had this much).
constexpr size_t kHandlerStackBytes = 64 * 1024;

struct AltStack {
  void* mapping = nullptr;  // the guard page, then the stack
  size_t mappedBytes = 0;
};

// One per thread made through pthread_create or prepared by PrepareThread; the
// value of the thread's key, freed with its stack when the thread ends.
struct ThreadRecord {
  void* (*start)(void*) = nullptr;
  void* arg = nullptr;
  AltStack stack;  // ours, when we installed one on the thread
};

// The calling thread's record, for the signal handler (which may not call
// pthread_getspecific). Initial-exec: reading it never allocates.
thread_local ThreadRecord* tRecord __attribute__((tls_model("initial-exec"))) = nullptr;
// Set once the thread's record is being freed: a late signal then installs nothing.
thread_local bool tEnding __attribute__((tls_model("initial-exec"))) = false;

pthread_key_t gKey;
std::atomic<bool> gKeyMade{false};
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;

// Whether threads prepare themselves as they start (Start has run).
std::atomic<bool> gPrepareNewThreads{false};

// The sizes, known before any signal handler needs them.
std::atomic<size_t> gPageBytes{0};
std::atomic<size_t> gStackBytes{0};

void ComputeSizes() {
  if (gStackBytes.load() != 0) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t bytes = kHandlerStackBytes;
  // The kernel's signal frame grows with the CPU's register state (AVX-512,
  // AMX); the C library knows its size where it can tell.
#ifdef _SC_MINSIGSTKSZ
  const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  if (minimum > 0) bytes = std::max(bytes, static_cast<size_t>(minimum) + kHandlerStackBytes / 2);
#endif
#ifdef _SC_SIGSTKSZ
  const long suggested = ::sysconf(_SC_SIGSTKSZ);
  if (suggested > 0) bytes = std::max(bytes, static_cast<size_t>(suggested));
#endif
  bytes = (bytes + pageBytes - 1) / pageBytes * pageBytes;
  gPageBytes = pageBytes;
  gStackBytes = bytes;
}

enum class Installed { Ours, Kept, Failed };

// Installs an alternate stack on the calling thread unless it has one: the
// one `stack` holds already (an application that switched ours off gets it
// back), or a new one. Only system calls, so a signal handler may call it.
// Failed leaves errno.
Installed InstallAltStack(AltStack& stack, stack_t* installed = nullptr) {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return Installed::Failed;
  if (!(current.ss_flags & SS_DISABLE)) return Installed::Kept;
  const size_t guard = gPageBytes.load();
  AltStack mapped = stack;
  if (!mapped.mapping) {
    const size_t bytes = gStackBytes.load();
    void* mapping = ::mmap(nullptr, guard + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return Installed::Failed;
    mapped = {mapping, guard + bytes};
    // A handler that runs past the stack's end faults on the guard page
    // instead of writing over whatever is mapped below.
    if (::mprotect(mapping, guard, PROT_NONE) != 0) {
      const int error = errno;
      ::munmap(mapping, guard + bytes);
      errno = error;
      return Installed::Failed;
    }
  }
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mapped.mapping) + guard;
  ours.ss_size = mapped.mappedBytes - guard;
  if (::sigaltstack(&ours, nullptr) != 0) {
    const int error = errno;
    if (mapped.mapping != stack.mapping) ::munmap(mapped.mapping, mapped.mappedBytes);
    errno = error;
    return Installed::Failed;
  }
  stack = mapped;
  if (installed) *installed = ours;
  return Installed::Ours;
}

// Takes our stack off the calling thread, if it is still installed, and
// frees it. A stack the thread is running on (it ends inside a signal
// handler) cannot be freed and stays.
void ReleaseAltStack(AltStack& stack) {
  if (!stack.mapping) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  const bool installed = !(current.ss_flags & SS_DISABLE) &&
                         current.ss_sp == static_cast<char*>(stack.mapping) + gPageBytes.load();
  if (installed) {
    if (current.ss_flags & SS_ONSTACK) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) != 0) return;
  }
  ::munmap(stack.mapping, stack.mappedBytes);
  stack = {};
}

// Blocks every signal for the life of the scope, so that the preparation
// signal never meets a record half made or half freed.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// The key's destructor: the thread ends.
void ReleaseRecord(void* value) {
  AllSignalsBlocked blocked;
  auto* record = static_cast<ThreadRecord*>(value);
  tEnding = true;
  if (tRecord == record) tRecord = nullptr;
  ReleaseAltStack(record->stack);
  std::free(record);
}

void MakeKey() {
  if (::pthread_key_create(&gKey, ReleaseRecord) == 0) gKeyMade = true;
}

bool KeyReady() {
  ::pthread_once(&gKeyOnce, MakeKey);
  return gKeyMade.load();
}

// Makes the calling thread's record the value of its key. Call with every
// signal blocked.
bool AttachRecord(ThreadRecord* record) {
  if (!KeyReady() || ::pthread_setspecific(gKey, record) != 0) return false;
  tRecord = record;
  return true;
}

// ---------------------------------------------------------------------------
// Threads made through pthread_create.

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<CreateThread> gLibcCreateThread{nullptr};

}  // namespace
}  // namespace crash::client

// The C library's own name for pthread_create in a static executable, where
// dlsym finds nothing; the link brings it only when asked to (see
// docs/guide.md), and a dynamic link never has it.
extern "C" int __pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) __attribute__((weak));

namespace crash::client {
namespace {

CreateThread LibcCreateThread() {
  CreateThread create = gLibcCreateThread.load();
  if (!create) {
    create = reinterpret_cast<CreateThread>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!create) create = __pthread_create;
    gLibcCreateThread = create;
  }
  return create;
}

void* RunThread(void* value) {
  auto* record = static_cast<ThreadRecord*>(value);
  void* (*start)(void*) = record->start;
  void* arg = record->arg;
  bool attached = false;
  bool prepared = false;
  {
    AllSignalsBlocked blocked;
    attached = AttachRecord(record);
    if (!attached) {
      std::free(record);
    } else if (gPrepareNewThreads.load()) {
      InstallAltStack(record->stack);  // without a stack the thread still runs, as it would without us
      prepared = true;
    }
  }
  // Start's round may have begun while every signal was blocked here: it
  // passed this thread by as one that blocks its signal, and set the flag
  // before it looked.
  if (attached && !prepared && gPrepareNewThreads.load()) {
    AllSignalsBlocked blocked;
    InstallAltStack(record->stack);
  }
  return start(arg);
}

// ---------------------------------------------------------------------------
// Threads that exist when Start runs.

enum Answer : int { kPending = 0, kAnswered = 1 };

struct Slot {
  pid_t tid = 0;
  std::atomic<int> answer{kPending};
};

// The slots of the round in progress, for the handler to check what a signal
// carries. A round's slots are never freed: a handler may still be answering
// after the round has given up on it.
std::atomic<Slot*> gSlots{nullptr};
std::atomic<size_t> gSlotCount{0};

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Returning from a handler restores the alternate stack that was in force
// when the signal came (the kernel keeps it in the context it returns to), so
// the stack installed here is written into that context as well.
void OnPrepareSignal(int, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto first = reinterpret_cast<uintptr_t>(gSlots.load());
  const auto carried = reinterpret_cast<uintptr_t>(info->si_value.sival_ptr);
  auto* slot = static_cast<Slot*>(info->si_value.sival_ptr);
  const bool ours = info->si_code == SI_QUEUE && info->si_pid == ::getpid() && first != 0 && carried >= first &&
                    carried < first + gSlotCount.load() * sizeof(Slot) && (carried - first) % sizeof(Slot) == 0 &&
                    slot->tid == CurrentThreadId();
  if (ours) {
    AltStack unowned;  // see the top of this file: it outlives the thread
    stack_t installed{};
    if (!tEnding && InstallAltStack(tRecord ? tRecord->stack : unowned, &installed) == Installed::Ours) {
      static_cast<ucontext_t*>(context)->uc_stack = installed;
    }
    slot->answer = kAnswered;
  }
  errno = savedErrno;
}

// The threads of this process but the caller, with their blocked signals.
struct Task {
  pid_t tid;
  uint64_t blocked;  // bit n-1 for signal n
};

uint64_t BlockedSignals(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return ~uint64_t{0};  // unknown (or the thread has ended): as if it blocked everything
}

std::vector<Task> OtherTasks() {
  std::vector<Task> tasks;
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc/self/task"), ::closedir);
  if (!directory) return tasks;
  const pid_t self = CurrentThreadId();
  while (const dirent* entry = ::readdir(directory.get())) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
    if (tid > 0 && tid != self) tasks.push_back({tid, BlockedSignals(tid)});
  }
  return tasks;
}

bool Blocks(const Task& task, int signo) { return (task.blocked >> (signo - 1)) & 1; }

// A real-time signal that nobody handles (a handled or ignored one is the
// application's), the one fewest threads block; 0 when there is none.
int ChooseSignal(const std::vector<Task>& tasks) {
  int best = 0;
  size_t fewest = SIZE_MAX;
  for (int signo = SIGRTMAX; signo >= SIGRTMIN; --signo) {
    struct sigaction current{};
    if (::sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    const size_t blocking =
        static_cast<size_t>(std::count_if(tasks.begin(), tasks.end(), [&](const Task& t) { return Blocks(t, signo); }));
    if (blocking < fewest) {
      best = signo;
      fewest = blocking;
    }
    if (fewest == 0) break;
  }
  return best;
}

bool AskToPrepare(pid_t tid, int signo, Slot& slot) {
  siginfo_t info{};
  info.si_signo = signo;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_ptr = &slot;
  return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tid, signo, &info) == 0;
}

int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void AwaitAnswers(const Slot* slots, size_t count, int waitMs) {
  const int64_t deadline = NowMs() + waitMs;
  for (size_t i = 0; i < count; ++i) {
    while (slots[i].answer.load() == kPending && NowMs() < deadline) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

void PrepareOtherThreads(int waitMs) {
  const std::vector<Task> tasks = OtherTasks();
  if (tasks.empty()) return;
  const int signo = ChooseSignal(tasks);
  if (signo == 0) return;
  struct sigaction action{};
  action.sa_sigaction = OnPrepareSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);
  struct sigaction previous{};
  if (::sigaction(signo, &action, &previous) != 0) return;

  auto* slots = new Slot[tasks.size()];
  for (size_t i = 0; i < tasks.size(); ++i) slots[i].tid = tasks[i].tid;
  gSlotCount = tasks.size();
  gSlots = slots;
  for (size_t i = 0; i < tasks.size(); ++i) {
    // A thread that blocks the signal may be waiting for it with sigwait: it
    // would take ours for its own.
    if (Blocks(tasks[i], signo) || !AskToPrepare(tasks[i].tid, signo, slots[i])) slots[i].answer = kAnswered;
  }
  AwaitAnswers(slots, tasks.size(), waitMs);

  // Ignoring a signal drops it where it is still pending; then it is the
  // application's again, as it was.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(signo, &ignore, nullptr);
  ::sigaction(signo, &previous, nullptr);
}

}  // namespace

bool PrepareCallingThread(std::string* error) {
  ComputeSizes();
  AllSignalsBlocked blocked;
  ThreadRecord* record = tRecord;
  if (!record) {
    record = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
    if (!record || !AttachRecord(record)) {
      std::free(record);
      if (error) *error = "cannot keep a record for the thread's signal stack";
      return false;
    }
  }
  if (InstallAltStack(record->stack) == Installed::Failed) {
    if (error) *error = std::string("cannot map a signal stack: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void PrepareEveryThread(int waitMs) {
  ComputeSizes();
  KeyReady();
  LibcCreateThread();
  // A thread made from here on prepares itself; one that read the flag before
  // is running already, so the round below finds it.
  gPrepareNewThreads = true;
  PrepareOtherThreads(waitMs);
}

}  // namespace crash::client

// The C library's pthread_create with a preparation around the new thread's
// routine; see the top of this file.
extern "C" __attribute__((weak, visibility("default"))) int pthread_create(
    pthread_t* __restrict thread, const pthread_attr_t* __restrict attr, void* (*start)(void*),
    void* __restrict arg) noexcept {
  using namespace crash::client;
  const CreateThread create = LibcCreateThread();
  if (!create) return ENOSYS;  // a static executable linked without __pthread_create: see docs/guide.md
  auto* record = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
  if (!record) return create(thread, attr, start, arg);
  record->start = start;
  record->arg = arg;
  const int result = create(thread, attr, RunThread, record);
  if (result != 0) std::free(record);
  return result;
}
