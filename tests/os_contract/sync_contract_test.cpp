// Events and thread-pool waits, as the pipe server relies on them.
#include <atomic>
#include <thread>

#include "tests/os_contract/contract_support.h"

namespace crash::os_contract {
namespace {

using EventContract = OsContract;

// The second argument of CreateEventW picks manual reset and the third the initial state, so both
// events start unset. Waits with a time-out of 0 only poll, but a successful poll of the
// auto-reset event also consumes its signal.
TEST_P(EventContract, ManualResetStaysSetUntilResetAutoResetReleasesOneWait) {
  Owned manual(os(), os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Owned automatic(os(), os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(manual && automatic);

  EXPECT_EQ(os().WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(os().SetEvent(manual.get()));
  EXPECT_EQ(os().WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(os().WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(os().ResetEvent(manual.get()));
  EXPECT_EQ(os().WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);

  ASSERT_TRUE(os().SetEvent(automatic.get()));
  ASSERT_TRUE(os().SetEvent(automatic.get()));  // still one signal
  EXPECT_EQ(os().WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(os().WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
}

// The server opens the readiness event its client created; a name nobody
// created is "not found".
TEST_P(EventContract, NamedEventNobodyCreatedIsNotFound) {
  // The name is freshly made, so an event left by another test cannot turn the expected failure
  // into a success.
  const std::u16string name = Wide(UniqueName("event"));
  EXPECT_EQ(os().OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
}

using WaitContract = OsContract;

// Context for the wait callbacks. The registration holds a bare pointer to it, so the wait must be
// unregistered, with running callbacks finished, before the probe leaves scope.
struct WaitProbe {
  CallCounter calls;
  std::atomic<int> timedOut{0};
  static void CRASH_STDCALL Callback(void* context, uint8_t timerOrWaitFired) {
    auto* probe = static_cast<WaitProbe*>(context);
    // Raised before the call is counted, so a test woken by the count also finds the matching
    // timedOut.
    if (timerOrWaitFired) ++probe->timedOut;
    probe->calls.Add();
  }
};

// The wait is registered without WT_EXECUTEONLYONCE, so it arms itself again after each callback.
// INFINITE rules out time-outs, which is why timedOut must stay 0.
TEST_P(WaitContract, AutoResetEventWakesTheCallbackOncePerSet) {
  Owned event(os(), os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
  WaitProbe probe;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), &WaitProbe::Callback, &probe, INFINITE,
                                               WT_EXECUTEDEFAULT));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(os().SetEvent(event.get()));
    // Waiting for the callback before the next set matters: two sets with no wait between them
    // merge into one signal, and the count would fall short of 3.
    ASSERT_TRUE(probe.calls.WaitFor(i)) << "set " << i;
  }
  // Blocks until callbacks are done, so the count read next is final.
  ASSERT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(probe.calls.count(), 3);
  EXPECT_EQ(probe.timedOut.load(), 0);
}

// Nothing sets the event, so only the 20 ms time-out can call back. WT_EXECUTEONLYONCE keeps it
// from firing again every 20 ms, so the count is exactly 1 however late the unregistering comes.
TEST_P(WaitContract, TimeOutCallsTheOneShotCallbackWithTimerFired) {
  Owned event(os(), os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitProbe probe;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), &WaitProbe::Callback, &probe, 20,
                                               WT_EXECUTEONLYONCE));
  ASSERT_TRUE(probe.calls.WaitFor(1));
  ASSERT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(probe.calls.count(), 1);
  EXPECT_EQ(probe.timedOut.load(), 1);
}

// UnregisterWaitEx with INVALID_HANDLE_VALUE returns only after a callback
// that is running has returned; after it no callback runs.
struct SlowCallback {
  // The test fills the first three fields by position, so their order matters. They are borrowed:
  // the test's Owned handles keep the events open while the callback runs.
  Os* os;
  Handle entered;
  Handle release;
  std::atomic<bool> finished{false};
  static void CRASH_STDCALL Run(void* context, uint8_t) {
    auto* self = static_cast<SlowCallback*>(context);
    self->os->SetEvent(self->entered);
    // Holds the callback open until the test lets go; the limit ends it even if release is never
    // set.
    self->os->WaitForSingleObject(self->release, kPatience);
    // Stored last, so true means the callback has nothing left to do but return.
    self->finished = true;
  }
};

// The event starts set, so the callback runs as soon as the wait is registered.
TEST_P(WaitContract, UnregisterWaitExBlocksUntilTheRunningCallbackReturns) {
  Owned event(os(), os().CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Owned entered(os(), os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Owned release(os(), os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SlowCallback callback{&os(), entered.get(), release.get()};
  Handle wait = nullptr;
  // WT_EXECUTELONGFUNCTION tells the pool that this callback may block for long.
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), &SlowCallback::Run, &callback, INFINITE,
                                               WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION));
  // Unregistering before the callback has started could simply cancel it, leaving nothing to block
  // on.
  ASSERT_EQ(os().WaitForSingleObject(entered.get(), kPatience), WAIT_OBJECT_0);

  std::atomic<bool> unregistered{false};
  std::atomic<bool> finishedWhenReturned{false};
  // The call is expected to block, so it needs its own thread while this one sets release.
  std::thread unregister([&] {
    os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    // Captured the moment the call returns. Read after the join instead, finished could be true
    // even though the call had returned too early.
    finishedWhenReturned = callback.finished.load();
    unregistered = true;
  });
  os().Sleep(200);  // a chance to return too early
  EXPECT_FALSE(unregistered.load());
  os().SetEvent(release.get());
  unregister.join();
  EXPECT_TRUE(finishedWhenReturned.load());
}

TEST_P(WaitContract, NoCallbackAfterUnregisterWaitExReturns) {
  // A manual-reset event that stays set calls its callback again and again.
  Owned event(os(), os().CreateEventW(nullptr, TRUE, TRUE, nullptr));
  WaitProbe probe;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), &WaitProbe::Callback, &probe, INFINITE,
                                               WT_EXECUTEDEFAULT));
  ASSERT_TRUE(probe.calls.WaitFor(3));
  ASSERT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  // Callbacks may go on between the third one and the unregistering, so the total can exceed 3;
  // the test compares against the count taken now.
  const int calls = probe.calls.count();
  os().Sleep(100);
  EXPECT_EQ(probe.calls.count(), calls);
}

// Passing an event instead of INVALID_HANDLE_VALUE lets the call return without blocking;
// completion is then signalled through done. The watched event is never set, so no callback is
// expected here.
TEST_P(WaitContract, UnregisterWaitExSetsItsEventOnceTheCallbacksAreDone) {
  Owned event(os(), os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Owned done(os(), os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitProbe probe;
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), &WaitProbe::Callback, &probe, INFINITE,
                                               WT_EXECUTEDEFAULT));
  const BOOL ok = os().UnregisterWaitEx(wait, done.get());
  // Windows may answer ERROR_IO_PENDING while a callback still runs.
  EXPECT_TRUE(ok || os().GetLastError() == ERROR_IO_PENDING);
  // Checked for both accepted answers, immediate success and ERROR_IO_PENDING.
  EXPECT_EQ(os().WaitForSingleObject(done.get(), kPatience), WAIT_OBJECT_0);
}

// A TEST_P suite runs only for the parameters it is instantiated with, so each suite name needs
// its own line here.
CRASH_OS_CONTRACT_INSTANTIATE(EventContract);
CRASH_OS_CONTRACT_INSTANTIATE(WaitContract);

}  // namespace
}  // namespace crash::os_contract
