// Events, mutexes and thread-pool waits of the Linux layer, with real threads
// and processes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/peer_socket.h"
#include "tests/platform/platform_test_support.h"

namespace crash::platform_test {
namespace {

Os& os() { return SystemOs(); }

// ---------------------------------------------------------------------------
// Events shared with another process.

struct CrossProcessEventCase {
  const char* label;
  BOOL manualReset;
  DWORD secondWait;  // what a second wait sees after the first one returned
};

void PrintTo(const CrossProcessEventCase& c, std::ostream* out) { *out << c.label; }

class EventAcrossProcesses : public ::testing::TestWithParam<CrossProcessEventCase> {};

// The child inherits the descriptors (as a client gets them through the
// reply): it waits for our "go", then sets the event for us.
TEST_P(EventAcrossProcesses, SetInOneProcessIsSeenInTheOther) {
  const auto& param = GetParam();
  OwnedHandle event(os().CreateEventW(nullptr, param.manualReset, FALSE, nullptr));
  OwnedHandle go(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.get());
  ASSERT_TRUE(go.get());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = os().WaitForSingleObject(go.get(), kPatience) == WAIT_OBJECT_0 && os().SetEvent(event.get());
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(os().SetEvent(go.get()));
  EXPECT_EQ(os().WaitForSingleObject(event.get(), kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), param.secondWait);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ExitedCleanly(status));
  // The child has ended; what it set stays until it is reset here.
  if (param.manualReset) {
    EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(os().ResetEvent(event.get()));
  }
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventAcrossProcesses,
                         ::testing::Values(CrossProcessEventCase{"ManualReset", TRUE, WAIT_OBJECT_0},
                                           CrossProcessEventCase{"AutoReset", FALSE, WAIT_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Event, SettingTwiceLeavesOneSignalForAnAutoResetEvent) {
  OwnedHandle event(os().CreateEventW(nullptr, FALSE, TRUE, nullptr));
  ASSERT_TRUE(os().SetEvent(event.get()));
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// Setting an event that is set already must keep succeeding, however often:
// the pipe behind it fills up at some point.
TEST(Event, SettingFarMoreOftenThanThePipeHoldsStillSucceeds) {
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  int failures = 0;
  for (int i = 0; i < 70000; ++i) failures += os().SetEvent(event.get()) ? 0 : 1;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(os().ResetEvent(event.get()));
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Event, ClosedHandleIsRefusedEverywhere) {
  Handle event = os().CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  ASSERT_TRUE(os().CloseHandle(event));

  EXPECT_FALSE(os().SetEvent(event));
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(os().ResetEvent(event));
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(os().WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(os().CloseHandle(event));
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
}

// The readiness event of the client: a FIFO it created in the per-user
// directory and reads; setting the event writes one byte. A missing FIFO, or
// one nobody reads, is an event that does not exist; a file of the name that
// is no FIFO is refused.
TEST(NamedEvent, OpenedFromAFifoTheClientReads) {
  const std::string name = "ready-test";
  const std::string path = crash::testing::UserDirectory() + "/" + name;
  EXPECT_EQ(os().OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(name).c_str()), nullptr);
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_EQ(os().OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(name).c_str()), nullptr);  // nobody reads
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
  {
    ScopedFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    OwnedHandle event(os().OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(name).c_str()));
    ASSERT_TRUE(event.get());
    EXPECT_EQ(PollEvents(reader.get(), POLLIN, 0), 0);
    ASSERT_TRUE(os().SetEvent(event.get()));
    char byte = 0;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 1);
  }
  ::unlink(path.c_str());
  ScopedFd plain(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_EQ(os().OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(name).c_str()), nullptr);
  EXPECT_NE(os().GetLastError(), ERROR_SUCCESS);
  ::unlink(path.c_str());
}

// Setting an event whose reader has gone is a failure, never SIGPIPE.
TEST(NamedEvent, SetAfterTheReaderLeftFailsWithoutASignal) {
  const std::string path = crash::testing::UserDirectory() + "/gone-reader";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ScopedFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  OwnedHandle event(os().OpenEventW(EVENT_ALL_ACCESS, FALSE, u"gone-reader"));
  ASSERT_TRUE(event.get());
  ::close(reader.get());
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::_exit(os().SetEvent(event.get()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// Thread-pool waits.

struct WaitRecord {
  CallCounter calls;
  std::atomic<int> timedOut{0};
};

void CountCall(void* context, uint8_t timerOrWaitFired) {
  auto* record = static_cast<WaitRecord*>(context);
  if (timerOrWaitFired) record->timedOut++;
  record->calls.Add();
}

TEST(Wait, CallbackRunsAgainWhileAManualResetEventStaysSet) {
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, TRUE, nullptr));
  WaitRecord record;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), CountCall, &record, INFINITE, WT_EXECUTEDEFAULT));
  EXPECT_TRUE(record.calls.WaitFor(3));
  ASSERT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(record.timedOut.load(), 0);
  // The callbacks do not consume a manual-reset event's signal.
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(Wait, AutoResetEventWakesTheCallbackOncePerSet) {
  OwnedHandle event(os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
  WaitRecord record;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), CountCall, &record, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(os().SetEvent(event.get()));
  ASSERT_TRUE(record.calls.WaitFor(1));
  ASSERT_TRUE(os().SetEvent(event.get()));
  ASSERT_TRUE(record.calls.WaitFor(2));
  ASSERT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  // Each signal was taken by the wait, none is left over.
  EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(record.calls.count(), 2);
}

TEST(Wait, TimeOutCallsTheCallbackWithTimerFired) {
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitRecord record;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), CountCall, &record, 20, WT_EXECUTEONLYONCE));
  ASSERT_TRUE(record.calls.WaitFor(1));
  ASSERT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(record.timedOut.load(), 1);
  EXPECT_EQ(record.calls.count(), 1);
}

TEST(Wait, RegisteringOnAClosedHandleFails) {
  Handle event = os().CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(os().CloseHandle(event));
  WaitRecord record;
  Handle wait = nullptr;
  EXPECT_FALSE(os().RegisterWaitForSingleObject(&wait, event, CountCall, &record, INFINITE, WT_EXECUTEDEFAULT));
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
}

// While it lives, no new thread of this process can start: the default stack
// asked for is larger than the machine can map.
class NoThreadCanStart {
 public:
  NoThreadCanStart() {
    pthread_attr_t current;
    pthread_getattr_default_np(&current);
    pthread_attr_getstacksize(&current, &previous_);
    pthread_attr_destroy(&current);
    SetDefaultStack(size_t{1} << 46);
  }
  ~NoThreadCanStart() { SetDefaultStack(previous_); }

 private:
  static void SetDefaultStack(size_t size) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, size);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  size_t previous_ = 0;
};

// Each operation that starts a thread fails with a Windows error number when
// none can start, and works again once threads can. Returns how many checks
// failed, each told on standard error.
int CheckOperationsWithoutThreads() {
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const std::u16string pipeName = Wide(UniquePipeName("no-thread"));
  auto registerWait = [&](Handle* wait) {
    return os().RegisterWaitForSingleObject(wait, event.get(), [](void*, uint8_t) {}, nullptr, INFINITE,
                                            WT_EXECUTEDEFAULT);
  };
  auto createPipe = [&](Handle* pipe) {
    *pipe = os().CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1,
                                  64, 64, 0, nullptr);
    return *pipe != INVALID_HANDLE_VALUE ? TRUE : FALSE;
  };
  struct Case {
    const char* what;
    std::function<BOOL(Handle*)> start;
    std::function<void(Handle)> end;
  };
  const Case cases[] = {
      {"RegisterWaitForSingleObject", registerWait, [](Handle wait) { os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE); }},
      {"CreateNamedPipeW", createPipe, [](Handle pipe) { os().CloseHandle(pipe); }},
  };
  int failures = 0;
  auto fail = [&](const char* what, const char* check, DWORD error) {
    std::fprintf(stderr, "%s: %s (error %u)\n", what, check, static_cast<unsigned>(error));
    ++failures;
  };
  for (const Case& c : cases) {
    Handle made = nullptr;
    {
      NoThreadCanStart blocked;
      if (c.start(&made)) {
        fail(c.what, "succeeded without a thread", 0);
        c.end(made);
      } else if (os().GetLastError() != ERROR_NOT_ENOUGH_MEMORY) {
        fail(c.what, "failed with another error than ERROR_NOT_ENOUGH_MEMORY", os().GetLastError());
      }
    }
    if (!c.start(&made)) {
      fail(c.what, "failed once threads could start again", os().GetLastError());
      continue;
    }
    c.end(made);
  }
  return failures;
}

// The first wait of a process starts the loop that serves every wait, so the
// checks run in a process of their own, where no test has started it yet.
TEST(Threads, AnOperationThatCannotStartItsThreadFailsAsAValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(CheckOperationsWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

// A callback that stays inside until the test lets it go.
struct BlockingRecord {
  CallCounter entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> returned{false};
};

void BlockUntilReleased(void* context, uint8_t) {
  auto* record = static_cast<BlockingRecord*>(context);
  record->entered.Add();
  record->released.wait();
  record->returned.store(true);
}

TEST(Wait, UnregisterWaitExWithInvalidHandleWaitsForTheRunningCallback) {
  OwnedHandle event(os().CreateEventW(nullptr, FALSE, TRUE, nullptr));
  BlockingRecord record;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), BlockUntilReleased, &record, INFINITE,
                                               WT_EXECUTEDEFAULT));
  ASSERT_TRUE(record.entered.WaitFor(1));

  std::atomic<bool> unregistered{false};
  std::atomic<bool> callbackHadReturned{false};
  std::thread unregistering([&] {
    EXPECT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    callbackHadReturned.store(record.returned.load());
    unregistered.store(true);
  });
  // Give a faulty UnregisterWaitEx the chance to return early; the verdict
  // below does not depend on this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(unregistered.load());
  record.release.set_value();
  unregistering.join();
  EXPECT_TRUE(callbackHadReturned.load());
  EXPECT_EQ(record.entered.count(), 1);
}

TEST(Wait, UnregisterWaitExWithAnEventSetsItOnceTheCallbackReturned) {
  OwnedHandle event(os().CreateEventW(nullptr, FALSE, TRUE, nullptr));
  OwnedHandle finished(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  BlockingRecord record;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), BlockUntilReleased, &record, INFINITE,
                                               WT_EXECUTEDEFAULT));
  ASSERT_TRUE(record.entered.WaitFor(1));
  std::thread unregistering([&] { EXPECT_TRUE(os().UnregisterWaitEx(wait, finished.get())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(os().WaitForSingleObject(finished.get(), 0), WAIT_TIMEOUT);
  record.release.set_value();
  EXPECT_EQ(os().WaitForSingleObject(finished.get(), kPatience), WAIT_OBJECT_0);
  EXPECT_TRUE(record.returned.load());
  unregistering.join();
}

// After UnregisterWaitEx(INVALID_HANDLE_VALUE) returns, the callback never
// runs again, however the two meet: the caller may free the context at once.
struct LateCallRecord {
  std::atomic<bool> unregistered{false};
  std::atomic<int> lateCalls{0};
};

void FlagLateCall(void* context, uint8_t) {
  auto* record = static_cast<LateCallRecord*>(context);
  if (record->unregistered.load()) record->lateCalls++;
}

TEST(Wait, NoCallbackAfterUnregisterWaitExReturns) {
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, TRUE, nullptr));
  std::vector<std::unique_ptr<LateCallRecord>> records;
  for (int round = 0; round < 100; ++round) {
    records.push_back(std::make_unique<LateCallRecord>());
    Handle wait = nullptr;
    ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), FlagLateCall, records.back().get(), INFINITE,
                                                 WT_EXECUTEDEFAULT));
    if (round % 2) std::this_thread::yield();
    ASSERT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    records.back()->unregistered.store(true);
  }
  // Late calls would come now, if at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int lateCalls = 0;
  for (const auto& record : records) lateCalls += record->lateCalls.load();
  EXPECT_EQ(lateCalls, 0);
}

// The wait of a client's process ends itself from its own callback.
struct SelfEndingRecord {
  Handle wait = nullptr;
  bool useEx = false;
  std::atomic<BOOL> result{FALSE};
  CallCounter calls;
};

void UnregisterSelf(void* context, uint8_t) {
  auto* record = static_cast<SelfEndingRecord*>(context);
  if (record->calls.count() == 0) {
    record->result.store(record->useEx ? SystemOs().UnregisterWaitEx(record->wait, nullptr)
                                       : SystemOs().UnregisterWait(record->wait));
  }
  record->calls.Add();
}

class UnregisterInsideCallback : public ::testing::TestWithParam<bool> {};

TEST_P(UnregisterInsideCallback, EndsTheWaitWithoutDeadlock) {
  // Manual-reset and set: only the unregistration stops the callbacks.
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, TRUE, nullptr));
  SelfEndingRecord record;
  record.useEx = GetParam();
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&record.wait, event.get(), UnregisterSelf, &record, INFINITE,
                                               WT_EXECUTEDEFAULT));
  ASSERT_TRUE(record.calls.WaitFor(1));
  EXPECT_TRUE(record.result.load());
  // A wait that went on would have called again by now on any machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(record.calls.count(), 1);
  // The handle is gone: a second unregistration is refused.
  EXPECT_FALSE(os().UnregisterWait(record.wait));
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Forms, UnregisterInsideCallback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnregisterWaitExNoEvent" : "UnregisterWait"; });

TEST(Wait, OneShotWaitOnAProcessFiresOnceWhenItEnds) {
  Peer peer({"wait-stdin"});
  ASSERT_GT(peer.pid(), 0);
  OwnedHandle process(os().OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(peer.pid())));
  ASSERT_TRUE(process.get());
  WaitRecord record;
  Handle wait = nullptr;
  ASSERT_TRUE(
      os().RegisterWaitForSingleObject(&wait, process.get(), CountCall, &record, INFINITE, WT_EXECUTEONLYONCE));
  EXPECT_EQ(os().WaitForSingleObject(process.get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(record.calls.count(), 0);

  peer.CloseStdin();
  ASSERT_TRUE(record.calls.WaitFor(1));
  EXPECT_TRUE(ExitedCleanly(peer.Wait()));
  // An ended process stays signalled; a wait that went on would call again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(record.calls.count(), 1);
  EXPECT_EQ(record.timedOut.load(), 0);
  EXPECT_EQ(os().WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
}

// A callback that never returns on its own (a dump that takes long) does not
// hold up another wait's callbacks, nor its time-outs.
TEST(Wait, ABlockedCallbackDoesNotDelayAnotherWait) {
  OwnedHandle slowEvent(os().CreateEventW(nullptr, FALSE, TRUE, nullptr));
  BlockingRecord slow;
  Handle slowWait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&slowWait, slowEvent.get(), BlockUntilReleased, &slow, INFINITE,
                                               WT_EXECUTEDEFAULT));
  ASSERT_TRUE(slow.entered.WaitFor(1));

  OwnedHandle event(os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
  OwnedHandle neverSet(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitRecord signalled, timed;
  Handle wait = nullptr, timedWait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), CountCall, &signalled, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&timedWait, neverSet.get(), CountCall, &timed, 20, WT_EXECUTEDEFAULT));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(os().SetEvent(event.get()));
    EXPECT_TRUE(signalled.calls.WaitFor(i)) << "set " << i;
  }
  EXPECT_TRUE(timed.calls.WaitFor(2));
  EXPECT_FALSE(slow.returned.load());

  slow.release.set_value();
  EXPECT_TRUE(os().UnregisterWaitEx(slowWait, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(os().UnregisterWaitEx(timedWait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(signalled.timedOut.load(), 0);
  EXPECT_EQ(timed.timedOut.load(), timed.calls.count());
}

// Several waits on one object: a manual-reset event calls every one of them,
// an auto-reset event's signal goes to exactly one.
TEST(Wait, WaitsOnOneEventShareItsSignalsAsTheEventsKindSays) {
  constexpr int kWaits = 4;
  for (const BOOL manualReset : {TRUE, FALSE}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    OwnedHandle event(os().CreateEventW(nullptr, manualReset, FALSE, nullptr));
    WaitRecord records[kWaits];
    Handle waits[kWaits] = {};
    for (int i = 0; i < kWaits; ++i) {
      ASSERT_TRUE(os().RegisterWaitForSingleObject(&waits[i], event.get(), CountCall, &records[i], INFINITE,
                                                   WT_EXECUTEONLYONCE));
    }
    auto called = [&] {
      int total = 0;
      for (WaitRecord& record : records) total += record.calls.count();
      return total;
    };
    ASSERT_TRUE(os().SetEvent(event.get()));
    if (manualReset) {
      for (WaitRecord& record : records) EXPECT_TRUE(record.calls.WaitFor(1));
    } else {
      for (int tries = 0; tries < 500 && called() == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A second taker of the one signal would show by now on any machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(called(), 1);
      EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    }
    for (Handle wait : waits) EXPECT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  }
}

int ThreadCount() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
  }
  std::fclose(status);
  return threads;
}

// Hundreds of waits, as a server with hundreds of clients holds, cost a few
// threads, not one each; each is still served, by its signal or its time-out.
TEST(Wait, HundredsOfWaitsShareAFewThreads) {
  constexpr int kWaits = 200;
  const int threadsBefore = ThreadCount();
  std::deque<OwnedHandle> events;  // never moved
  std::vector<std::unique_ptr<WaitRecord>> records;
  std::vector<Handle> waits(kWaits);
  for (int i = 0; i < kWaits; ++i) {
    events.emplace_back(os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_TRUE(events.back().get());
    records.push_back(std::make_unique<WaitRecord>());
    // Every other wait times out, each at its own moment, and only once the
    // threads are counted: a burst of callbacks may well add threads for a while.
    const DWORD timeout = i % 2 ? static_cast<DWORD>(1000 + i) : INFINITE;
    ASSERT_TRUE(os().RegisterWaitForSingleObject(&waits[i], events.back().get(), CountCall, records.back().get(),
                                                 timeout, WT_EXECUTEONLYONCE));
  }
  EXPECT_LE(ThreadCount() - threadsBefore, 8);
  for (int i = 0; i < kWaits; i += 2) ASSERT_TRUE(os().SetEvent(events[i].get()));
  for (int i = 0; i < kWaits; ++i) {
    ASSERT_TRUE(records[i]->calls.WaitFor(1)) << "wait " << i;
    EXPECT_EQ(records[i]->timedOut.load(), i % 2) << "wait " << i;
  }
  for (Handle wait : waits) EXPECT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  for (int i = 0; i < kWaits; ++i) EXPECT_EQ(records[i]->calls.count(), 1) << "wait " << i;
}

// ---------------------------------------------------------------------------
// Mutexes.

TEST(Mutex, UnnamedMutexIsNotSignalledWhileItsOwnerLives) {
  OwnedHandle mutex(os().CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_TRUE(mutex.get());
  EXPECT_EQ(os().WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(os().ReleaseMutex(mutex.get()));
}

// The single-instance lock of the server: a second process finds it taken
// (ERROR_ALREADY_EXISTS with a handle, as Windows reports it) until the
// holder closes it or ends, even by a crash.
TEST(Mutex, NamedMutexRefusesASecondProcessUntilTheHolderLetsGo) {
  const std::string name = "{platform-test-" + std::to_string(::getpid()) + "-single-instance}";
  const std::u16string wide = Wide(name);

  Handle ours = os().CreateMutexW(nullptr, TRUE, wide.c_str());
  ASSERT_TRUE(ours);
  EXPECT_EQ(os().GetLastError(), ERROR_SUCCESS);
  {
    Peer second({"hold-mutex", name});
    EXPECT_EQ(second.ReadLine(), "1 183");
  }
  {
    OwnedHandle again(os().CreateMutexW(nullptr, TRUE, wide.c_str()));
    EXPECT_TRUE(again.get());
    EXPECT_EQ(os().GetLastError(), ERROR_ALREADY_EXISTS);
  }
  ASSERT_TRUE(os().CloseHandle(ours));

  Peer holder({"hold-mutex", name});
  ASSERT_EQ(holder.ReadLine(), "1 0");
  {
    OwnedHandle refused(os().CreateMutexW(nullptr, TRUE, wide.c_str()));
    EXPECT_TRUE(refused.get());
    EXPECT_EQ(os().GetLastError(), ERROR_ALREADY_EXISTS);
  }
  holder.Kill();
  ASSERT_NE(holder.Wait(), -1);
  OwnedHandle after(os().CreateMutexW(nullptr, TRUE, wide.c_str()));
  EXPECT_TRUE(after.get());
  EXPECT_EQ(os().GetLastError(), ERROR_SUCCESS);
}

// The lock is the file NAME.lock in the per-user directory, held with flock:
// another program holding that flock holds the lock too, and a holder killed
// leaves a file that keeps nobody out.
TEST(Mutex, NamedMutexIsAnFlockOnItsLockFile) {
  const std::string name = "{platform-test-\xC3\xA9-lock}";
  const std::string path = crash::testing::UserDirectory() + "/" + name + ".lock";
  {
    ScopedFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    OwnedHandle refused(os().CreateMutexW(nullptr, TRUE, Wide(name).c_str()));
    EXPECT_TRUE(refused.get());
    EXPECT_EQ(os().GetLastError(), ERROR_ALREADY_EXISTS);
  }
  OwnedHandle ours(os().CreateMutexW(nullptr, TRUE, Wide(name).c_str()));
  ASSERT_TRUE(ours.get());
  ASSERT_EQ(os().GetLastError(), ERROR_SUCCESS);
  ScopedFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
}

}  // namespace
}  // namespace crash::platform_test
