// The pipe message and the server's connection state machine. The fuzzer gives
// the bytes of each request and acknowledgement and the outcome of every pipe,
// process and wait operation; the server runs over the scripted double, with no
// real pipe, process or thread behind it. The wait thread is played by the loop
// below: it runs the dispatcher while the pipe event is set, completes pending
// I/O, and lets registered clients end.
//
// Every choice the input makes is ordinary when its byte is 0: a seed is the
// request and acknowledgement bytes followed by zeros.
//
// Checked beyond memory safety: every handle the server opens and every wait it
// registers is closed or unregistered exactly once, by the time it is destroyed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "pipe_server/crash_pipe_server.h"
#include "platform/testing/scripted_os.h"

namespace crash {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "pipe_connection_fuzzer: %s\n", what);
  std::abort();
}

constexpr DWORD kServerPid = 1000;
constexpr int kMaxSteps = 400;

class FakeSystem {
 public:
  explicit FakeSystem(FuzzedDataProvider& input) : in_(input) { Script(); }

  testing::ScriptedOs os;

  // One step of the wait thread; false when nothing is left to do.
  bool Step() {
    if (!exits_.empty() && in_.ConsumeIntegralInRange<int>(0, 7) == 7) {
      // A registered client ends: its exit wait fires once.
      auto it = exits_.begin();
      std::advance(it, in_.ConsumeIntegralInRange<size_t>(0, exits_.size() - 1));
      const Wait wait = it->second;
      exits_.erase(it);
      wait.callback(wait.context, 0);
      return true;
    }
    if (pipeEventSet_ && pipeWait_) {
      pipeWait_->callback(pipeWait_->context, 0);
      return true;
    }
    if (pending_ && pipeWait_) {
      pending_ = false;  // the pending operation completes and sets the event
      pipeEventSet_ = true;
      return true;
    }
    return false;
  }

  void CheckEverythingReleased() const {
    if (!handles_.empty()) Fail("a handle the server opened is still open after its destruction");
    if (!waits_.empty()) Fail("a wait the server registered is still registered after its destruction");
  }

 private:
  struct Wait {
    WAITORTIMERCALLBACK callback = nullptr;
    void* context = nullptr;
  };

  // Most operations fail now and then; a choice of 0 (also when the input has
  // run out) is the ordinary outcome.
  bool Fails() { return in_.ConsumeIntegralInRange<int>(0, 15) == 15; }

  Handle Open(const char* kind) {
    const Handle h = reinterpret_cast<Handle>(next_ += 4);
    handles_[h] = kind;
    return h;
  }

  BOOL Close(Handle h) {
    if (!handles_.erase(h)) Fail("CloseHandle of a handle that is not open");
    return TRUE;
  }

  BOOL FailWith(DWORD error) {
    os.real().SetLastError(error);
    return FALSE;
  }

  // Overlapped operations reset their event as they start, as on Windows.
  void StartOverlapped() { pipeEventSet_ = false; }

  // Completion of the pipe operation under way: a result now, or pending.
  BOOL Complete(DWORD bytes) {
    StartOverlapped();
    transferred_ = bytes;
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: pending_ = true; return FailWith(ERROR_IO_PENDING);
      case 1: pipeEventSet_ = true; return TRUE;
      case 2: return FailWith(ERROR_BROKEN_PIPE);
      default: return FailWith(ERROR_NO_DATA);
    }
  }

  void Script() {
    os.onCreateMutexW = [this](void*, BOOL, const WCHAR*) { return Fails() ? nullptr : Open("mutex"); };
    os.onReleaseMutex = [](Handle) { return TRUE; };
    os.onCreateEventW = [this](void*, BOOL, BOOL, const WCHAR*) { return Fails() ? nullptr : Open("event"); };
    os.onSetEvent = [this](Handle h) -> BOOL {
      if (!handles_.count(h)) Fail("SetEvent of a handle that is not open");
      if (Fails()) return FailWith(ERROR_INVALID_HANDLE);
      if (h == pipeEvent_) pipeEventSet_ = true;
      return TRUE;
    };
    os.onResetEvent = [this](Handle h) -> BOOL {
      if (!handles_.count(h)) Fail("ResetEvent of a handle that is not open");
      if (Fails()) return FailWith(ERROR_INVALID_HANDLE);
      if (h == pipeEvent_) pipeEventSet_ = false;
      return TRUE;
    };
    os.onCloseHandle = [this](Handle h) { return Close(h); };
    os.onRegisterWaitForSingleObject = [this](Handle* wait, Handle object, WAITORTIMERCALLBACK callback,
                                              void* context, DWORD, DWORD flags) -> BOOL {
      if (!handles_.count(object)) Fail("a wait on a handle that is not open");
      if (Fails()) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
      *wait = reinterpret_cast<Handle>(next_ += 4);
      waits_[*wait] = {callback, context};
      if (handles_[object] == std::string("process")) {
        if (!(flags & WT_EXECUTEONLYONCE)) Fail("a process exit wait that may run more than once");
        exits_[*wait] = {callback, context};
      } else if (!pipeEvent_) {  // the first wait of all is the pipe event's
        pipeEvent_ = object;
        pipeWait_ = &waits_[*wait];
      }
      return TRUE;
    };
    auto unregister = [this](Handle wait) -> BOOL {
      auto it = waits_.find(wait);
      if (it == waits_.end()) Fail("UnregisterWait of a wait that is not registered");
      if (pipeWait_ == &it->second) pipeWait_ = nullptr;
      waits_.erase(it);
      exits_.erase(wait);
      return TRUE;
    };
    os.onUnregisterWait = unregister;
    os.onUnregisterWaitEx = [unregister](Handle wait, Handle) { return unregister(wait); };
    // The wait thread runs while the destructor sleeps: it sees the disconnect.
    os.onSleep = [this](DWORD) {
      if (pipeEventSet_ && pipeWait_) pipeWait_->callback(pipeWait_->context, 0);
    };

    os.onCreateNamedPipeW = [this](const WCHAR*, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, void*) {
      return Fails() ? INVALID_HANDLE_VALUE : Open("pipe");
    };
    os.onConnectNamedPipe = [this](Handle, OVERLAPPED*) -> BOOL {
      StartOverlapped();
      switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return FailWith(ERROR_PIPE_CONNECTED);
        case 1: pending_ = true; return FailWith(ERROR_IO_PENDING);
        case 2: return FailWith(ERROR_NO_DATA);
        case 3: return TRUE;
        default: return FailWith(ERROR_PIPE_LISTENING);
      }
    };
    os.onDisconnectNamedPipe = [this](Handle) -> BOOL {
      if (pending_) {  // what was under way ends with the connection
        pending_ = false;
        pipeEventSet_ = true;
      }
      return Fails() ? FailWith(ERROR_INVALID_HANDLE) : TRUE;
    };
    os.onReadFile = [this](Handle, void* buffer, DWORD size, DWORD*, OVERLAPPED*) -> BOOL {
      // The message as the client wrote it: most often of a length the server
      // takes; a longer one fills the buffer.
      size_t length = PipeMessage::kSize;
      switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: break;
        case 1: length = PipeMessage::kShortSize; break;
        default: length = in_.ConsumeIntegralInRange<size_t>(0, 80); break;
      }
      const std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(length);
      const size_t copied = bytes.size() < size ? bytes.size() : size;
      if (copied) std::memcpy(buffer, bytes.data(), copied);
      if (copied >= 8) lastPid_ = PipeMessage::Decode(bytes.data(), copied).processId;
      return Complete(static_cast<DWORD>(copied));
    };
    os.onWriteFile = [this](Handle, const void* buffer, DWORD size, DWORD*, OVERLAPPED*) -> BOOL {
      if (size > PipeMessage::kSize) Fail("a reply longer than a message");
      // Every byte of the reply is read, as the pipe would.
      std::vector<uint8_t> sent(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
      return Complete(size);
    };
    os.onGetOverlappedResult = [this](Handle, OVERLAPPED*, DWORD* bytes, BOOL) -> BOOL {
      if (pending_) return FailWith(ERROR_IO_INCOMPLETE);
      switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: *bytes = transferred_; return TRUE;
        case 1: *bytes = in_.ConsumeIntegral<DWORD>(); return TRUE;
        case 2: return FailWith(ERROR_MORE_DATA);
        default: return FailWith(ERROR_BROKEN_PIPE);
      }
    };
    os.onGetNamedPipeClientProcessId = [this](Handle, ULONG* pid) -> BOOL {
      if (Fails()) return FailWith(ERROR_PIPE_NOT_CONNECTED);
      *pid = in_.ConsumeBool() ? in_.ConsumeIntegral<ULONG>() : lastPid_;
      return TRUE;
    };
    os.onIsNamedPipeClientSameUser = [this](Handle, BOOL* same) -> BOOL {
      if (Fails()) return FailWith(ERROR_PIPE_NOT_CONNECTED);
      *same = in_.ConsumeIntegralInRange<int>(0, 7) == 7 ? FALSE : TRUE;
      return TRUE;
    };
    os.onIsProcessSameUser = [this](Handle, BOOL* same) -> BOOL {
      if (Fails()) return FailWith(ERROR_ACCESS_DENIED);
      *same = in_.ConsumeIntegralInRange<int>(0, 7) == 7 ? FALSE : TRUE;
      return TRUE;
    };
    os.onOpenProcess = [this](DWORD, BOOL, DWORD) { return Fails() ? nullptr : Open("process"); };
    os.onGetCurrentProcess = [] { return reinterpret_cast<Handle>(static_cast<intptr_t>(-1)); };
    os.onGetCurrentProcessId = [] { return kServerPid; };
    os.onDuplicateHandle = [this](Handle, Handle source, Handle, Handle* target, DWORD, BOOL, DWORD options) -> BOOL {
      if (options & DUPLICATE_CLOSE_SOURCE) {  // taken back out of the client
        if (!given_.erase(source)) Fail("a handle taken back that the client was never given");
        return TRUE;
      }
      if (!handles_.count(source)) Fail("DuplicateHandle of a handle that is not open");
      if (Fails()) return FailWith(ERROR_ACCESS_DENIED);
      *target = reinterpret_cast<Handle>(static_cast<uintptr_t>(nextGiven_ += 4));
      given_.insert(*target);
      return TRUE;
    };
  }

  FuzzedDataProvider& in_;
  uintptr_t next_ = 0x10000;
  uint32_t nextGiven_ = 0x100;
  std::map<Handle, std::string> handles_;
  std::map<Handle, Wait> waits_;
  std::map<Handle, Wait> exits_;
  std::set<Handle> given_;  // handles duplicated into clients
  Handle pipeEvent_ = nullptr;
  Wait* pipeWait_ = nullptr;
  bool pipeEventSet_ = false;
  bool pending_ = false;
  DWORD transferred_ = 0;
  ULONG lastPid_ = 0;
};

void OnClient(void* user, ClientRecord& client) {
  if (client.processId == 0) Fail("a client registered without a process id");
  ++*static_cast<int*>(user);
}

}  // namespace
}  // namespace crash

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace crash;
  FuzzedDataProvider input(data, size);
  FakeSystem system(input);
  int connected = 0, exited = 0;
  {
    CrashPipeServer::Callbacks callbacks;
    callbacks.onClientConnected = OnClient;
    callbacks.connectedUser = &connected;
    callbacks.onClientExit = OnClient;
    callbacks.exitUser = &exited;
    CrashPipeServer server(system.os, u"\\\\.\\pipe\\crashdump\\fuzz", callbacks);
    if (server.Start()) {
      for (int step = 0; step < kMaxSteps && system.Step(); ++step) {
      }
    }
  }
  system.CheckEverythingReleased();
  return 0;
}
