// An application built the way a user builds one: it links the client library
// and nothing else of ours, sets up no signal stack of its own, and overflows
// its stack on the thread its mode names.
//
//   overflow_app SERVER MODE
//   MODE  main             the main thread, after Start
//         before           a thread made with pthread_create before Start
//         after            a thread made with std::thread after Start
//         unseen-before    a thread made before Start by the C library's own
//                          pthread_create, out of the client library's sight:
//                          only Start's round over the threads reaches it
//         unseen-prepared  a thread made after Start the same way, which calls
//                          crash::client::PrepareThread itself
//         stacks           no overflow: prints one "name value" line per fact
//                          about the threads' alternate signal stacks, then
//                          "end", and ends with 0
// Prints "registered <server pid>" once Start succeeded (the server shares our
// output and writes its "Client..." lines in between).
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "client/crash_client.h"

namespace {

std::atomic<bool> go{false};
volatile int keepRecursing = 1;

__attribute__((noinline)) int recurse_until_the_stack_ends(volatile char* previous) {
  volatile char frame[512];
  frame[0] = previous ? previous[0] : 1;
  if (!keepRecursing) return frame[0];
  return recurse_until_the_stack_ends(frame) + frame[1];  // not a tail call
}

void AwaitGo() {
  while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void* OverflowWhenTold(void*) {
  AwaitGo();
  return reinterpret_cast<void*>(static_cast<intptr_t>(recurse_until_the_stack_ends(nullptr)));
}

void* PrepareAndOverflowWhenTold(void*) {
  std::string error;
  if (!crash::client::PrepareThread(&error)) std::printf("PrepareThread failed: %s\n", error.c_str());
  std::fflush(stdout);
  return OverflowWhenTold(nullptr);
}

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The C library's own pthread_create, as another runtime in the process would
// call it: threads made this way never pass through the client library.
CreateThread LibcCreateThread() {
  return reinterpret_cast<CreateThread>(::dlsym(RTLD_NEXT, "pthread_create"));
}

bool MakeThread(CreateThread create, void* (*routine)(void*)) {
  pthread_t thread;
  return create(&thread, nullptr, routine, nullptr) == 0 && ::pthread_detach(thread) == 0;
}

// The calling thread's alternate signal stack: its size, 0 when it has none.
size_t AltStackSize(void** base = nullptr) {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) return 0;
  if (base) *base = current.ss_sp;
  return current.ss_size;
}

size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

void Say(const char* name, long long value) {
  std::printf("%s %lld\n", name, value);
  std::fflush(stdout);
}

// What a thread reports about its alternate stack once Start has run.
struct Seen {
  std::atomic<bool> done{false};
  std::atomic<size_t> size{0};
  std::atomic<bool> ownKept{false};
};
Seen seenBefore, seenUnseen, seenOwn, seenPreparedOwn;
void* ownStack = nullptr;

void* ReportWhenTold(void* seen) {
  AwaitGo();
  auto* s = static_cast<Seen*>(seen);
  s->size = AltStackSize();
  s->done = true;
  return nullptr;
}

// A thread with an alternate stack of its own keeps it through Start and
// through PrepareThread.
void* ReportOwnStackWhenTold(void*) {
  stack_t own{};
  own.ss_size = 32 * 1024;
  own.ss_sp = ownStack = ::mmap(nullptr, own.ss_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ::sigaltstack(&own, nullptr);
  AwaitGo();
  void* base = nullptr;
  seenOwn.size = AltStackSize(&base);
  seenOwn.ownKept = base == ownStack;
  const bool prepared = crash::client::PrepareThread();
  base = nullptr;
  seenPreparedOwn.size = AltStackSize(&base);
  seenPreparedOwn.ownKept = prepared && base == ownStack;
  seenOwn.done = true;
  return nullptr;
}

void AwaitDone(const Seen& seen) {
  while (!seen.done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int ReportStacks() {
  go = true;
  AwaitDone(seenBefore);
  AwaitDone(seenUnseen);
  AwaitDone(seenOwn);
  Say("start-thread", static_cast<long long>(AltStackSize()));
  Say("before", static_cast<long long>(seenBefore.size));
  Say("unseen-before", static_cast<long long>(seenUnseen.size));
  Say("own-kept-through-start", seenOwn.ownKept ? 1 : 0);
  Say("own-kept-through-prepare", seenPreparedOwn.ownKept ? 1 : 0);
  size_t after = 0;
  std::thread([&] { after = AltStackSize(); }).join();
  Say("after", static_cast<long long>(after));
  // Threads come and go by the thousand: each one's stack goes with it.
  const size_t mappings = MappingCount();
  for (int i = 0; i < 2000; ++i) std::thread([] { AltStackSize(); }).join();
  Say("mappings-grown-over-2000-threads", static_cast<long long>(MappingCount()) - static_cast<long long>(mappings));
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  const CreateThread libcCreate = LibcCreateThread();
  if (!libcCreate) return 3;
  if (mode == "before" && !MakeThread(&pthread_create, OverflowWhenTold)) return 4;
  if (mode == "unseen-before" && !MakeThread(libcCreate, OverflowWhenTold)) return 4;
  if (mode == "stacks") {
    if (!MakeThread(&pthread_create, +[](void*) { return ReportWhenTold(&seenBefore); }) ||
        !MakeThread(libcCreate, +[](void*) { return ReportWhenTold(&seenUnseen); }) ||
        !MakeThread(&pthread_create, ReportOwnStackWhenTold)) {
      return 4;
    }
  }

  crash::client::Options options;
  options.serverPath = argv[1];
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::printf("error: %s\n", error.c_str());
    return 1;
  }
  std::printf("registered %d\n", static_cast<int>(crash::client::ServerProcessId()));
  std::fflush(stdout);

  if (mode == "stacks") return ReportStacks();
  if (mode == "main") return recurse_until_the_stack_ends(nullptr);
  if (mode == "after") {
    std::thread(OverflowWhenTold, nullptr).detach();
  } else if (mode == "unseen-prepared") {
    if (!MakeThread(libcCreate, PrepareAndOverflowWhenTold)) return 4;
  } else if (mode != "before" && mode != "unseen-before") {
    return 2;
  }
  go = true;
  for (;;) ::pause();  // the overflowing thread's crash ends the process
}
