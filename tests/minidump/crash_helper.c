// A process for the minidump tests to dump: several threads, a big heap buffer
// with a marker, an open file, and a crash in a named function whose signal
// handler records the crash the way a client does and then waits to be dumped.
//
// Usage: crash_helper MODE [options]
//   MODE crash  one thread faults in crash_here_in_named_function
//        wait   no crash; all threads wait
//        churn  threads are started and end all the time
//        overflow-thread, overflow-main
//               a thread (or the main thread) recurses in
//               recurse_without_end until its stack overflows
//        vfork  one more thread waits in vfork for a child that waits for
//               stdin to close
//        trap   one more thread raises SIGTRAP over and over; its handler
//               counts, and a SIGTRAP that never reached the handler is
//               counted as lost (32-bit counters at pointers+16: raised,
//               lost)
//   --threads N   waiting threads besides main (default 4)
//   --heap MiB    heap buffer size (default 0)
//   --code N      exception code the handler records (default: the signal)
//   --open PATH   keep PATH open
//   --main-exits 1  the main thread ends once the others run
// It prints one line "READY pid=.. tid=.. pointers=.. heap=.. marker=.." to
// stdout when it can be dumped and waits until its stdin closes.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

static const char kMarker[] = "MINIDUMP-MARKER-7f3a9c";

// The crash records, below 4 GiB as the protocol's 32-bit addresses require.
struct ExceptionPointers32 {
  uint32_t record;
  uint32_t context;
};
static struct ExceptionPointers32* g_pointers;
static uint8_t* g_record;   // 152 bytes
static uint8_t* g_context;  // 1232 bytes
static long g_code = -1;
static char* g_heap;
static size_t g_heapBytes;
// Set by main once it has started every thread: the crash waits for it, so that
// no thread is still being set up while the process is dumped.
static int g_allStarted;
static volatile uint32_t* g_trapCounters;  // raised, lost
static volatile uint32_t g_trapsHandled;

static pid_t CurrentTid(void) { return (pid_t)syscall(SYS_gettid); }

static void Put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }
static void Put16(uint8_t* at, uint16_t v) { memcpy(at, &v, 2); }
static void Put64(uint8_t* at, uint64_t v) { memcpy(at, &v, 8); }

// Blocks until the test closes our stdin, then ends the process.
static void WaitForStdinClose(void) {
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

static void PrintReady(pid_t tid) {
  char line[256];
  int n = snprintf(line, sizeof line, "READY pid=%d tid=%d pointers=0x%x heap=0x%lx heapsize=%zu\n", (int)getpid(),
                   (int)tid, (unsigned)(uintptr_t)g_pointers, (unsigned long)(uintptr_t)g_heap, g_heapBytes);
  if (write(1, line, (size_t)n) != n) _exit(3);
}

static void OnFault(int sig, siginfo_t* info, void* uc_void) {
  ucontext_t* uc = (ucontext_t*)uc_void;
  greg_t* g = uc->uc_mcontext.gregs;
  memset(g_record, 0, 152);
  Put32(g_record + 0, g_code >= 0 ? (uint32_t)g_code : (uint32_t)sig);
  Put32(g_record + 4, (uint32_t)info->si_code);
  Put64(g_record + 16, (uint64_t)(uintptr_t)info->si_addr);
  Put32(g_record + 24, 2);
  Put64(g_record + 32, 0);
  Put64(g_record + 40, (uint64_t)(uintptr_t)info->si_addr);

  uint8_t* c = g_context;
  memset(c, 0, 1232);
  Put32(c + 0x30, 0x0010000F);
  uint64_t csgsfs = (uint64_t)g[REG_CSGSFS];
  Put16(c + 0x38, (uint16_t)(csgsfs & 0xFFFF));
  Put16(c + 0x40, (uint16_t)((csgsfs >> 16) & 0xFFFF));
  Put16(c + 0x3E, (uint16_t)((csgsfs >> 32) & 0xFFFF));
  Put16(c + 0x42, 0x2B);
  Put32(c + 0x44, (uint32_t)g[REG_EFL]);
  const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (int i = 0; i < 16; ++i) Put64(c + 0x78 + 8 * i, (uint64_t)g[order[i]]);
  Put64(c + 0xF8, (uint64_t)g[REG_RIP]);
  if (uc->uc_mcontext.fpregs) {
    memcpy(c + 0x100, uc->uc_mcontext.fpregs, 512);
    memcpy(c + 0x34, c + 0x100 + 24, 4);
  }
  g_pointers->record = (uint32_t)(uintptr_t)g_record;
  g_pointers->context = (uint32_t)(uintptr_t)g_context;
  PrintReady(CurrentTid());
  WaitForStdinClose();
}

__attribute__((noinline)) void crash_here_in_named_function(volatile int* where) {
  *where = 42;  // faults: `where` points into a page nobody may touch
}

static void* Crasher(void* arg) {
  (void)arg;
  while (!__atomic_load_n(&g_allStarted, __ATOMIC_SEQ_CST)) usleep(1000);
  void* guard = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  crash_here_in_named_function((volatile int*)((char*)guard + 16));
  return NULL;
}

__attribute__((noinline)) void waiting_thread_function(void) {
  for (;;) pause();
}

// Runs the fault handler on a stack of its own: after an overflow the
// thread's own stack has no room left.
static void UseAlternateStack(void) {
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_size = 1 << 16;
  ss.ss_sp = mmap(NULL, ss.ss_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ss.ss_sp == MAP_FAILED || sigaltstack(&ss, NULL) != 0) _exit(8);
}

static volatile int g_recurse = 1;

__attribute__((noinline)) int recurse_without_end(volatile char* previous) {
  volatile char frame[512];
  frame[0] = previous ? previous[0] : 1;
  if (!g_recurse) return frame[0];
  return recurse_without_end(frame) + frame[1];
}

static void* Overflower(void* arg) {
  (void)arg;
  while (!__atomic_load_n(&g_allStarted, __ATOMIC_SEQ_CST)) usleep(1000);
  UseAlternateStack();
  return (void*)(intptr_t)recurse_without_end(NULL);
}

static void* VforkWaiter(void* arg) {
  (void)arg;
  if (vfork() == 0) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
  }
  for (;;) pause();
  return NULL;
}

static void OnTrap(int sig) {
  (void)sig;
  g_trapsHandled = g_trapsHandled + 1;
}

static void* Trapper(void* arg) {
  (void)arg;
  for (;;) {
    const uint32_t raised = g_trapCounters[0] + 1;
    g_trapCounters[0] = raised;
    raise(SIGTRAP);
    // raise returns after the handler ran: a signal dropped on the way is lost.
    if (g_trapsHandled != raised) {
      g_trapCounters[1] = g_trapCounters[1] + 1;
      g_trapsHandled = raised;
    }
  }
  return NULL;
}

static void* StdinWatcher(void* arg) {
  (void)arg;
  WaitForStdinClose();
  return NULL;
}

static void* Waiter(void* arg) {
  (void)arg;
  waiting_thread_function();
  return NULL;
}

static void* ShortLived(void* arg) {
  (void)arg;
  return NULL;
}

static void* Churner(void* arg) {
  (void)arg;
  for (;;) {
    pthread_t t;
    if (pthread_create(&t, NULL, ShortLived, NULL) == 0) pthread_join(t, NULL);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  int threads = 4;
  int mainExits = 0;
  size_t heapMiB = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--threads") == 0) threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--heap") == 0) heapMiB = (size_t)atol(argv[i + 1]);
    else if (strcmp(argv[i], "--code") == 0) g_code = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--main-exits") == 0) mainExits = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--open") == 0) {
      if (open(argv[i + 1], O_RDONLY) < 0) return 4;
    }
  }

  uint8_t* low = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) return 5;
  g_pointers = (struct ExceptionPointers32*)low;
  g_record = low + 64;
  g_context = low + 256;
  g_trapCounters = (volatile uint32_t*)(low + 16);

  if (heapMiB > 0) {
    g_heapBytes = heapMiB << 20;
    g_heap = malloc(g_heapBytes);
    if (!g_heap) return 6;
    for (size_t i = 0; i < g_heapBytes; i += 4096) g_heap[i] = (char)(i >> 12);
    memcpy(g_heap + g_heapBytes / 2, kMarker, sizeof kMarker);
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, NULL);

  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, Waiter, NULL) != 0) return 7;
  }
  if (strcmp(mode, "churn") == 0) {
    pthread_t t;
    if (pthread_create(&t, NULL, Churner, NULL) != 0) return 7;
  }
  if (strcmp(mode, "vfork") == 0) {
    pthread_t t;
    if (pthread_create(&t, NULL, VforkWaiter, NULL) != 0) return 7;
  }
  if (strcmp(mode, "trap") == 0) {
    signal(SIGTRAP, OnTrap);
    pthread_t t;
    if (pthread_create(&t, NULL, Trapper, NULL) != 0) return 7;
  }
  if (strcmp(mode, "overflow-main") == 0) {
    __atomic_store_n(&g_allStarted, 1, __ATOMIC_SEQ_CST);
    Overflower(NULL);
  }
  if (strcmp(mode, "crash") == 0 || strcmp(mode, "overflow-thread") == 0) {
    pthread_t t;
    // A small stack, so that the overflow comes at once.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    if (pthread_create(&t, &attr, strcmp(mode, "crash") == 0 ? Crasher : Overflower, NULL) != 0) return 7;
    __atomic_store_n(&g_allStarted, 1, __ATOMIC_SEQ_CST);
    if (mainExits) pthread_exit(NULL);
    for (;;) pause();  // the crasher's handler ends the process
  }
  if (mainExits) {
    pthread_t t;
    if (pthread_create(&t, NULL, StdinWatcher, NULL) != 0) return 7;
    PrintReady(CurrentTid());
    pthread_exit(NULL);
  }
  PrintReady(CurrentTid());
  WaitForStdinClose();
  return 0;
}
