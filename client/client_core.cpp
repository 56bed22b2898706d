#include "client/client_core.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "client/client_backend.h"
#include "client/crash_client.h"

namespace crash::client {
namespace {

using backend::Answer;

// How long Start waits for the threads that exist to prepare for a crash: a
// running or sleeping thread answers at once; a stopped one (under a
// debugger) never, and goes without.
constexpr int kPrepareThreadsWaitMs = 1000;

// The owner of the request slot: a dump request is one request signal
// answered by one done signal, so only one may be outstanding. 0 is free, a
// thread id is a RequestDump in flight, kCrashOwner is a crash (which keeps it
// until the process ends).
constexpr uint32_t kCrashOwner = 0xFFFFFFFFu;

struct State {
  std::mutex lock;  // guards everything below except what the crash handler reads
  CrashBlock* block = nullptr;
  Descriptors descriptors;
  uint32_t serverPid = 0;
  int64_t doneTimeoutMs = 60000;
  std::map<std::string, std::string> items;
  std::atomic<bool> registered{false};
  std::atomic<uint32_t> registeredPid{0};  // the process that registered; a forked child is not it
  std::atomic<bool> serverEnded{false};    // an answer showed that the server has ended
  std::atomic<uint32_t> requestOwner{0};
  std::atomic<bool> crashPending{false};  // a crash waits for the request slot: no new request may take it
  std::atomic<bool> answerOwed{false};    // a request was sent and its done signal has not been taken yet
  std::atomic<uint32_t> crashingThread{0};
  std::atomic<bool> crashDumped{false};
};

State& TheState() {
  static auto* state = new State;
  return *state;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Milliseconds left until `deadline`; async-signal-safe.
int LeftMs(int64_t deadline) {
  const int64_t left = deadline - backend::NowMs();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

std::string Ms(int64_t ms) { return std::to_string(ms) + " ms"; }

std::string Server(const State& state) { return "the crash server (pid " + std::to_string(state.serverPid) + ")"; }

// The crash data, allocated at first use; call with the state's lock held.
CrashBlock* Block(State& state, std::string* reason = nullptr) {
  if (!state.block) {
    state.block = backend::AllocateCrashBlock(reason);
    if (state.block) LinkCrashBlock(state.block);
  }
  return state.block;
}

bool RegisteredHere(const State& state) {
  return state.registered.load() && state.registeredPid.load() == backend::CurrentProcessId();
}

// Notes an answer; a server seen to have ended stays ended for every later
// request and crash of this registration.
Answer Noted(State& state, Answer answer) {
  if (answer == Answer::ServerGone) state.serverEnded = true;
  return answer;
}

// The done signal of an earlier request that timed out is awaited before a
// new request, so that the answer taken is the answer to ours (and the server
// has read the earlier request's data before we change it). Done when nothing
// is owed.
Answer SettleOwedAnswer(State& state, int64_t deadline) {
  if (!state.answerOwed.load()) return Answer::Done;
  const Answer owed = Noted(state, backend::AwaitDone(state.descriptors, deadline));
  if (owed == Answer::Done) state.answerOwed = false;
  return owed;
}

// One request; the caller owns the request slot, has settled what was owed
// and has filled the crash data.
Answer SignalAndWait(State& state, int64_t deadline) {
  if (state.serverEnded.load()) return Answer::ServerGone;
  backend::ClearDone(state.descriptors);
  if (!backend::SignalRequest(state.descriptors)) return Noted(state, Answer::ServerGone);
  state.answerOwed = true;
  const Answer answer = Noted(state, backend::AwaitDone(state.descriptors, deadline));
  if (answer == Answer::Done) state.answerOwed = false;
  return answer;
}

// The crash takes the request slot for good, after a request in flight on
// another thread has had its answer (or the deadline has passed).
void TakeRequestSlotForCrash(State& state, uint32_t self, int64_t deadline) {
  state.crashPending = true;
  for (;;) {
    uint32_t owner = 0;
    if (state.requestOwner.compare_exchange_strong(owner, kCrashOwner)) return;
    if (owner == self || LeftMs(deadline) == 0) {
      // Our own request was interrupted, or the other one never ends; an
      // answer it is owed is awaited before ours (answerOwed).
      state.requestOwner = kCrashOwner;
      return;
    }
    backend::SleepMs(1);
  }
}

// Forgets a registration: its descriptors close (the server sees nothing of
// that until the process ends, as for any client).
void Unregister(State& state) {
  state.registered = false;
  state.registeredPid = 0;
  backend::CloseDescriptors(state.descriptors);
  state.descriptors = {};
  state.serverPid = 0;
  state.serverEnded = false;
  state.answerOwed = false;
  state.requestOwner = 0;
  state.crashPending = false;
}

// One registration within the deadline. A server that is just ending may
// still take a connection and then drop it without a reply: such an attempt
// is made again, with a new server.
bool Register(State& state, const Options& options, const std::string& address, int64_t deadline,
              std::string* error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) backend::SleepMs(std::min(200, LeftMs(deadline)));
    backend::Registration registration;
    const backend::Reach reach = backend::RegisterOnce(options, address, state.block, deadline, &registration, error);
    if (reach == backend::Reach::Registered) {
      state.descriptors = registration.descriptors;
      state.serverPid = registration.serverProcessId;
      return true;
    }
    if (reach == backend::Reach::Unreachable || LeftMs(deadline) == 0) return false;
  }
  return false;
}

}  // namespace

namespace core {

bool RegisteredHere() { return crash::client::RegisteredHere(TheState()); }

void SendCrash(FillCrash fill, const void* crash) {
  State& state = TheState();
  if (!crash::client::RegisteredHere(state)) return;  // a forked child's crash is not its parent's server's
  const uint32_t self = backend::CurrentThreadId();
  const int64_t deadline = backend::NowMs() + state.doneTimeoutMs;
  uint32_t first = 0;
  if (state.crashingThread.compare_exchange_strong(first, self)) {
    TakeRequestSlotForCrash(state, self, deadline);
    if (SettleOwedAnswer(state, deadline) == Answer::Done) {
      fill(state.block, crash);
      state.block->threadId = self;
      SignalAndWait(state, deadline);
    }
    state.crashDumped = true;
  } else if (first != self) {
    // Another thread crashes at the same time: let its dump finish first.
    while (!state.crashDumped.load() && LeftMs(deadline) > 0) backend::SleepMs(5);
  }
}

}  // namespace core

bool Start(const Options& options, std::string* error) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (state.registered.load()) {
    if (RegisteredHere(state) && !state.serverEnded.load() && !backend::ServerEnded(state.descriptors)) {
      SetError(error, "already registered with the crash server");
      return false;
    }
    // A forked child (its parent's registration is not ours), or a server
    // that has ended: register anew.
    Unregister(state);
    state.crashingThread = 0;
    state.crashDumped = false;
  }
  std::string reason;
  if (!Block(state, &reason)) {
    SetError(error, reason);
    return false;
  }
  const std::string address = backend::ServerAddress(options, error);
  if (address.empty()) return false;
  state.doneTimeoutMs = std::max(options.doneTimeoutMs, 0);
  const int64_t deadline = backend::NowMs() + std::max(options.readyTimeoutMs, 0);
  if (!Register(state, options, address, deadline, error)) return false;
  state.registeredPid = backend::CurrentProcessId();
  state.registered = true;
  if (options.installCrashHandlers) {
    if (!backend::InstallCrashHandlers(&reason)) {
      SetError(error, "cannot install the crash handlers: " + reason + "; the library is not registered");
      Unregister(state);
      return false;
    }
    backend::PrepareOtherThreads(std::min(LeftMs(deadline), kPrepareThreadsWaitMs));
  }
  return true;
}

bool PrepareThread(std::string* error) { return backend::PrepareCallingThread(error); }

bool IsRegistered() { return RegisteredHere(TheState()); }
ProcessId ServerProcessId() { return IsRegistered() ? static_cast<ProcessId>(TheState().serverPid) : 0; }

Descriptors RegisteredDescriptors() {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  return state.descriptors;
}

bool RequestDump(int timeoutMs, std::string* error) {
  State& state = TheState();
  std::lock_guard guard(state.lock);  // requests from several threads go one after another
  if (!state.registered.load()) {
    SetError(error, "not registered with the crash server");
    return false;
  }
  const uint32_t pid = backend::CurrentProcessId();
  if (state.registeredPid.load() != pid) {
    SetError(error, "this process (pid " + std::to_string(pid) + ") is a fork of the registered process (pid " +
                        std::to_string(state.registeredPid.load()) + "); the crash server does not know it");
    return false;
  }
  if (state.serverEnded.load()) {
    SetError(error, Server(state) + " has ended");
    return false;
  }
  // A DLL loaded since Start may have put its own crash handler in place of ours.
  backend::RecheckCrashHandlers();
  const uint32_t self = backend::CurrentThreadId();
  uint32_t owner = 0;
  if (state.crashPending.load() || !state.requestOwner.compare_exchange_strong(owner, self)) {
    SetError(error, "a crash is being dumped");
    return false;
  }
  if (state.crashPending.load()) {  // the crash came between the check and the slot: it goes first
    state.requestOwner = 0;
    SetError(error, "a crash is being dumped");
    return false;
  }
  timeoutMs = std::max(timeoutMs, 0);
  const int64_t deadline = backend::NowMs() + timeoutMs;
  Answer answer = SettleOwedAnswer(state, deadline);
  if (answer == Answer::Done) {
    state.block->threadId = self;
    state.block->exceptionPointers = 0;
    answer = SignalAndWait(state, deadline);
  }
  state.requestOwner = 0;
  if (answer == Answer::TimedOut) {
    SetError(error, Server(state) + " did not finish the dump within " + Ms(timeoutMs));
  } else if (answer == Answer::ServerGone) {
    SetError(error, Server(state) + " has ended");
  }
  return answer == Answer::Done;
}

bool SetCustomItem(std::string_view key, std::string_view value) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (!Block(state) || key.size() >= kItemKeySize) return false;
  auto items = state.items;
  items[std::string(key)] = std::string(value);
  if (!PutCustomItems(state.block, items)) return false;
  state.items = std::move(items);
  return true;
}

bool SetCustomInfo(std::u16string_view name, std::u16string_view value) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  return Block(state) && PutCustomInfo(state.block, name, value);
}

bool SetScriptRuntimeInfo(std::string_view text) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  return Block(state) && PutScriptRuntimeInfo(state.block, text);
}

bool SetAssertionRecord(const void* bytes, size_t size) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  return Block(state) && PutAssertionRecord(state.block, bytes, size);
}

}  // namespace crash::client
