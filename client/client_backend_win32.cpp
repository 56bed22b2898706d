// The client library on Windows: it starts crash_handler_server.exe, registers
// over the named pipe, and hands its unhandled exceptions to the server
// through the events the server duplicated into this process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "client/crash_block.h"
#include "client/crash_client.h"
#include "protocol/pipe_message.h"

namespace crash::client {
namespace {

constexpr wchar_t kDefaultPipeName[] = L"\\\\.\\pipe\\crashdump\\crash_handler_server";
constexpr wchar_t kReadyEventName[] = L"out_of_process_init_success";
constexpr wchar_t kServerFileName[] = L"crash_handler_server.exe";
// The stack a thread's crash still has for the filter after a stack overflow.
constexpr ULONG kStackReserveForCrash = 64 * 1024;

// Only the 64-bit client copies the exception record and the context into the
// block; the 32-bit one sends the address of its own EXCEPTION_POINTERS.
static_assert(sizeof(EXCEPTION_RECORD) <= kExceptionRecordSize);
static_assert(sizeof(CONTEXT) <= kContextSize);

// The owner of the request slot (as on Linux): 0 is free, a thread id is a
// RequestDump in flight, kCrashOwner is a crash, which keeps it until the end.
constexpr DWORD kCrashOwner = 0xFFFFFFFFu;

struct State {
  std::mutex lock;  // guards everything below except what the filter reads
  CrashBlock* block = nullptr;
  Descriptors handles;
  DWORD serverPid = 0;
  DWORD doneTimeoutMs = 60000;
  std::map<std::string, std::string> items;
  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
  bool filterInstalled = false;
  std::atomic<bool> registered{false};
  std::atomic<DWORD> requestOwner{0};
  std::atomic<bool> crashPending{false};
  std::atomic<bool> answerOwed{false};
  std::atomic<DWORD> crashingThread{0};
  std::atomic<bool> crashDumped{false};
};

State& TheState() {
  static auto* state = new State;
  return *state;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string narrow(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
  }
  return narrow;
}

// The system's text for an error number, without its line break.
std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return (text.empty() ? std::string("error") : Narrow(text)) + " (" + std::to_string(code) + ")";
}

std::string Ms(DWORD ms) { return std::to_string(ms) + " ms"; }

ULONGLONG NowMs() { return ::GetTickCount64(); }

DWORD LeftMs(ULONGLONG deadline) {
  const ULONGLONG now = NowMs();
  return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

// A handle closed at the end of its scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = other.Release();
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  void Reset() {
    if (handle_) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// ---------------------------------------------------------------------------
// The crash data below 4 GiB.

// A 64-bit process's allocations lie anywhere: the first free range below
// 4 GiB that is large enough is taken. A 32-bit one has nothing above.
CrashBlock* AllocateCrashBlock() {
  const SIZE_T size = sizeof(CrashBlock);
#ifdef _WIN64
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const uintptr_t granularity = system.dwAllocationGranularity;
  const uintptr_t limit = uintptr_t{1} << 32;
  uintptr_t address = std::max<uintptr_t>(reinterpret_cast<uintptr_t>(system.lpMinimumApplicationAddress), 0x10000);
  while (address < limit) {
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof region) == 0) break;
    const uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    const uintptr_t start = (address + granularity - 1) / granularity * granularity;
    if (region.State == MEM_FREE && start + size <= std::min(end, limit)) {
      void* memory =
          ::VirtualAlloc(reinterpret_cast<void*>(start), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
      // Another thread may have taken the range meanwhile: then look further.
      if (memory) return static_cast<CrashBlock*>(memory);
    }
    if (end <= address) break;
    address = end;
  }
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
#else
  return static_cast<CrashBlock*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#endif
}

// The crash data, allocated at first use; call with the state's lock held.
CrashBlock* Block(State& state) {
  if (!state.block) {
    state.block = AllocateCrashBlock();
    if (state.block) LinkCrashBlock(state.block);
  }
  return state.block;
}

// ---------------------------------------------------------------------------
// Starting the server.

std::wstring ServerPath(const Options& options) {
  if (!options.serverPath.empty()) return Wide(options.serverPath);
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  const size_t slash = path.find_last_of(L"\\/");
  path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return path + kServerFileName;
}

// Inheritable copies of our standard handles, the only handles the server
// inherits: its lines go where ours go.
struct StandardHandles {
  HANDLE handles[3] = {};
  size_t count = 0;
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  ~StandardHandles() {
    for (size_t i = 0; i < count; ++i) ::CloseHandle(handles[i]);
  }
  HANDLE Copy(DWORD which) {
    HANDLE original = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (!original || original == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    handles[count++] = copy;
    return copy;
  }
};

// Starts the server without a window, inheriting nothing but copies of our
// standard handles (listed explicitly, so no other inheritable handle of the
// application leaks into it). Returns its process handle, or none with the
// reason in `error`.
ScopedHandle SpawnServer(const Options& options, DWORD& processId, std::string* error) {
  const std::wstring path = ServerPath(options);
  const std::string what = "cannot start the crash server " + Narrow(path) + ": ";
  StandardHandles standard;
  standard.in = standard.Copy(STD_INPUT_HANDLE);
  standard.out = standard.Copy(STD_OUTPUT_HANDLE);
  standard.err = standard.Copy(STD_ERROR_HANDLE);

  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::string attributeMemory(attributeSize, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeMemory.data());
  bool listed = standard.count > 0 && ::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize);
  if (listed && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, standard.handles,
                                             standard.count * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attributes);
    listed = false;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  if (listed) {
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard.in;
    startup.StartupInfo.hStdOutput = standard.out;
    startup.StartupInfo.hStdError = standard.err;
    startup.lpAttributeList = attributes;
  }
  std::wstring commandLine = L"\"" + path + L"\"";
  const std::wstring directory = Wide(options.workingDirectory);
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // The server serves every application of its user: it leaves the
  // application's job where the job allows it, so that a job that ends its
  // processes when it closes does not take the others' server with it. A job
  // that forbids leaving refuses with ERROR_ACCESS_DENIED; then it stays.
  BOOL started = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, listed ? TRUE : FALSE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                                  directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, listed ? TRUE : FALSE, flags,
                               nullptr, directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                               &process);
  }
  const DWORD failure = ::GetLastError();
  if (listed) ::DeleteProcThreadAttributeList(attributes);
  if (!started) {
    SetError(error, what + ErrorText(failure));
    return ScopedHandle();
  }
  ::CloseHandle(process.hThread);
  processId = process.dwProcessId;
  return ScopedHandle(process.hProcess);
}

enum class Reach { Connected, NoServer, Failed };

// One attempt to open the pipe: a busy pipe (another client is being served)
// is waited for until the deadline; no pipe at all is NoServer at once.
Reach OpenPipe(const std::wstring& name, ULONGLONG deadline, ScopedHandle& pipe, std::string* error) {
  for (;;) {
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      pipe = ScopedHandle(handle);
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
        SetError(error, "cannot read the crash pipe " + Narrow(name) + " in message mode: " +
                            ErrorText(::GetLastError()));
        return Reach::Failed;
      }
      return Reach::Connected;
    }
    const DWORD failure = ::GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND) return Reach::NoServer;
    if (failure != ERROR_PIPE_BUSY) {
      SetError(error, "cannot open the crash pipe " + Narrow(name) + ": " + ErrorText(failure));
      return Reach::Failed;
    }
    const DWORD left = LeftMs(deadline);
    if (left == 0) {
      SetError(error, "the crash pipe " + Narrow(name) + " stayed busy until the deadline");
      return Reach::Failed;
    }
    // A pipe that disappears meanwhile makes the wait fail at once: open again.
    if (!::WaitNamedPipeW(name.c_str(), std::min<DWORD>(left, 100))) ::Sleep(std::min<DWORD>(left, 5));
  }
}

bool ProcessEnded(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Waits until the server we started listens (its readiness event is a hint,
// an open pipe is the proof). The pipe's server must be the process we
// started, unless that one has ended: then another client's server won the
// start and serves.
Reach AwaitStartedServer(const std::wstring& name, HANDLE ready, HANDLE started, DWORD startedId,
                         ULONGLONG deadline, ScopedHandle& pipe, std::string* error) {
  const std::string server = "the crash server (pid " + std::to_string(startedId) + ")";
  ULONG stranger = 0;
  for (;;) {
    const Reach reach = OpenPipe(name, deadline, pipe, error);
    if (reach == Reach::Failed) return reach;
    if (reach == Reach::Connected) {
      ULONG peer = 0;
      if (!::GetNamedPipeServerProcessId(pipe.get(), &peer)) {
        SetError(error, "cannot tell which process serves the crash pipe " + Narrow(name) + ": " +
                            ErrorText(::GetLastError()));
        return Reach::Failed;
      }
      if (peer == startedId || ProcessEnded(started)) return Reach::Connected;
      stranger = peer;  // ours may be just ending after losing the start
      pipe.Reset();
    }
    const DWORD left = LeftMs(deadline);
    if (left == 0) break;
    HANDLE waits[] = {ready, started};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, std::min<DWORD>(left, 10));
    if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_FAILED) ::Sleep(std::min<DWORD>(LeftMs(deadline), 10));
  }
  if (stranger) {
    SetError(error, "the crash pipe " + Narrow(name) + " is served by pid " + std::to_string(stranger) + ", not by " +
                        server + " that we started");
  } else if (ProcessEnded(started)) {
    DWORD code = 0;
    ::GetExitCodeProcess(started, &code);
    SetError(error, server + " ended (exit code " + std::to_string(code) + ") without opening " + Narrow(name));
  } else {
    SetError(error, server + " did not open " + Narrow(name) + " in time");
  }
  return Reach::Failed;
}

// One overlapped transfer on the pipe, finished or cancelled by the deadline.
// Returns the bytes moved, or -1 with the error in `failure`.
long Transfer(HANDLE pipe, bool write, void* buffer, DWORD size, ULONGLONG deadline, DWORD& failure) {
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    failure = ::GetLastError();
    return -1;
  }
  OVERLAPPED io{};
  io.hEvent = event.get();
  DWORD moved = 0;
  const BOOL done = write ? ::WriteFile(pipe, buffer, size, &moved, &io) : ::ReadFile(pipe, buffer, size, &moved, &io);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) {
    failure = ::GetLastError();
    return -1;
  }
  if (!done && ::WaitForSingleObject(event.get(), LeftMs(deadline)) != WAIT_OBJECT_0) {
    ::CancelIo(pipe);
    ::GetOverlappedResult(pipe, &io, &moved, TRUE);  // the cancelled operation must end before `io` goes
    failure = ERROR_TIMEOUT;
    return -1;
  }
  if (!::GetOverlappedResult(pipe, &io, &moved, TRUE)) {
    failure = ::GetLastError();
    return -1;
  }
  return static_cast<long>(moved);
}

HANDLE HandleFromReply(uint32_t value) {
  // Handle values are 32 bits wide on every Windows, sign-extended on 64-bit.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

// The user (SID) a process runs as, in its TOKEN_USER record; empty when it
// cannot be read.
std::string TokenUserOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  ScopedHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
  return user;
}

// Whether process `id` runs as our user: our addresses go to nobody else.
bool RunsAsOurUser(DWORD id) {
  ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process.valid()) return false;
  std::string theirs = TokenUserOf(process.get());
  std::string ours = TokenUserOf(::GetCurrentProcess());
  return !theirs.empty() && !ours.empty() &&
         ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid);
}

bool Register(State& state, const Options& options, HANDLE pipe, ULONGLONG deadline, std::string* error) {
  ULONG serverId = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &serverId)) {
    SetError(error, "cannot tell which process serves the crash pipe: " + ErrorText(::GetLastError()));
    return false;
  }
  const std::string server = "the crash server (pid " + std::to_string(serverId) + ")";
  if (!RunsAsOurUser(serverId)) {
    SetError(error, "the crash pipe is held by pid " + std::to_string(serverId) + ", which does not run as our user");
    return false;
  }
  auto bytes = RegistrationFor(state.block, ::GetCurrentProcessId(), options.dumpType).Encode();
  DWORD failure = 0;
  if (Transfer(pipe, true, bytes.data(), static_cast<DWORD>(bytes.size()), deadline, failure) !=
      static_cast<long>(bytes.size())) {
    SetError(error, "cannot send the registration to " + server + ": " + ErrorText(failure));
    return false;
  }
  uint8_t replyBytes[PipeMessage::kSize + 1] = {};
  const ULONGLONG waitStart = NowMs();
  const long got = Transfer(pipe, false, replyBytes, sizeof replyBytes, deadline, failure);
  if (got < 0 && failure == ERROR_TIMEOUT) {
    SetError(error, server + " did not answer the registration within " + Ms(static_cast<DWORD>(NowMs() - waitStart)));
    return false;
  }
  const PipeMessage reply = PipeMessage::Decode(replyBytes, got > 0 ? static_cast<size_t>(got) : 0);
  if (got != static_cast<long>(PipeMessage::kSize) || reply.kind != static_cast<uint32_t>(MessageKind::RegisterReply) ||
      !reply.requestEventHandle || !reply.doneEventHandle || !reply.serverMutexHandle) {
    // A refusal is the end of the connection without a reply.
    SetError(error, server + " refused the registration");
    return false;
  }
  const Descriptors handles{HandleFromReply(reply.requestEventHandle), HandleFromReply(reply.doneEventHandle),
                            HandleFromReply(reply.serverMutexHandle)};
  if (reply.processId != serverId) {
    for (void* h : {handles.requestEvent, handles.doneEvent, handles.serverMutex}) ::CloseHandle(h);
    SetError(error, server + " gave another process id (" + std::to_string(reply.processId) + ") in its reply");
    return false;
  }
  // Our acknowledgement; the server then ends the connection.
  Transfer(pipe, true, bytes.data(), static_cast<DWORD>(bytes.size()), deadline, failure);
  state.handles = handles;
  state.serverPid = serverId;
  return true;
}

// ---------------------------------------------------------------------------
// Asking for a dump. The filter runs this too, so it allocates nothing.

enum class Answer { Done, TimedOut, ServerGone };

// Waits for the done event and resets it. The server's mutex is abandoned
// (or, once taken, owned) when the server has ended.
Answer AwaitDone(const Descriptors& handles, ULONGLONG deadline) {
  HANDLE waits[] = {handles.doneEvent, handles.serverMutex};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, LeftMs(deadline));
  if (woke == WAIT_OBJECT_0) {
    ::ResetEvent(handles.doneEvent);
    return Answer::Done;
  }
  return woke == WAIT_TIMEOUT ? Answer::TimedOut : Answer::ServerGone;
}

// An earlier request that timed out is answered before a new one is made, so
// that the answer taken is the answer to ours.
Answer SettleOwedAnswer(State& state, ULONGLONG deadline) {
  if (!state.answerOwed.load()) return Answer::Done;
  const Answer owed = AwaitDone(state.handles, deadline);
  if (owed == Answer::Done) state.answerOwed = false;
  return owed;
}

Answer SignalAndWait(State& state, ULONGLONG deadline) {
  ::ResetEvent(state.handles.doneEvent);
  if (!::SetEvent(state.handles.requestEvent)) return Answer::ServerGone;
  state.answerOwed = true;
  const Answer answer = AwaitDone(state.handles, deadline);
  if (answer == Answer::Done) state.answerOwed = false;
  return answer;
}

void TakeRequestSlotForCrash(State& state, DWORD self, ULONGLONG deadline) {
  state.crashPending = true;
  for (;;) {
    DWORD owner = 0;
    if (state.requestOwner.compare_exchange_strong(owner, kCrashOwner)) return;
    if (owner == self || LeftMs(deadline) == 0) {
      state.requestOwner = kCrashOwner;
      return;
    }
    ::Sleep(1);
  }
}

// What the server reads at a crash: our thread id and the exception. A 64-bit
// process copies the record and the context below 4 GiB and sends the address
// of their two 32-bit addresses; a 32-bit one sends its EXCEPTION_POINTERS.
void FillCrashData(CrashBlock* block, EXCEPTION_POINTERS* pointers, DWORD self) {
#ifdef _WIN64
  std::memset(block->exceptionRecord, 0, sizeof block->exceptionRecord);
  std::memcpy(block->exceptionRecord, pointers->ExceptionRecord, sizeof(EXCEPTION_RECORD));
  std::memcpy(block->context, pointers->ContextRecord, sizeof(CONTEXT));
  block->exceptionPointers = Address32(block->pointers);
#else
  block->exceptionPointers = Address32(pointers);
#endif
  block->threadId = self;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  State& state = TheState();
  if (!state.registered.load()) {
    return state.previousFilter ? state.previousFilter(pointers) : EXCEPTION_CONTINUE_SEARCH;
  }
  const DWORD self = ::GetCurrentThreadId();
  const ULONGLONG deadline = NowMs() + state.doneTimeoutMs;
  DWORD first = 0;
  if (state.crashingThread.compare_exchange_strong(first, self)) {
    TakeRequestSlotForCrash(state, self, deadline);
    if (SettleOwedAnswer(state, deadline) == Answer::Done) {
      FillCrashData(state.block, pointers, self);
      SignalAndWait(state, deadline);
    }
    state.crashDumped = true;
  } else if (first != self) {
    // Another thread crashes at the same time: its dump comes first.
    while (!state.crashDumped.load() && LeftMs(deadline) > 0) ::Sleep(5);
  }
  // End as an unhandled exception ends a process, with its code, without
  // the system's error reporting or a debugger on top of ours.
  ::TerminateProcess(::GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Every thread's stack guarantee. After a stack overflow a thread has only
// its guarantee left for the exception's dispatch and the filter, and the
// system's default is a few pages. SetThreadStackGuarantee acts on the calling
// thread only: the thread that calls Start sets it for itself, and every
// thread that starts later sets it in OnThreadAttach, a TLS callback, which
// Windows calls on each new thread before the thread's own routine, however
// the thread was made (CreateThread, _beginthreadex, std::thread). Threads
// that already run at Start keep the default; PrepareThread gives them more.
std::atomic<bool> gGuaranteeNewThreads{false};

bool GuaranteeStackForCrash() {
  ULONG reserve = kStackReserveForCrash;
  return ::SetThreadStackGuarantee(&reserve) != 0;
}

void NTAPI OnThreadAttach(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH && gGuaranteeNewThreads.load()) GuaranteeStackForCrash();
}

void InstallFilter(State& state) {
  if (state.filterInstalled) return;
  GuaranteeStackForCrash();
  gGuaranteeNewThreads = true;
  state.previousFilter = ::SetUnhandledExceptionFilter(&OnUnhandledException);
  state.filterInstalled = true;
}

// Keeps the readiness event open until the server we started has set it:
// the server ends at once when it cannot open the event.
void AwaitReadiness(HANDLE ready, HANDLE started, ULONGLONG deadline) {
  HANDLE waits[] = {ready, started};
  ::WaitForMultipleObjects(2, waits, FALSE, LeftMs(deadline));
}

}  // namespace

bool Start(const Options& options, std::string* error) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (state.registered.load()) {
    SetError(error, "already registered with the crash server");
    return false;
  }
  if (!Block(state)) {
    SetError(error, "cannot allocate the crash data below 4 GiB: " + ErrorText(::GetLastError()));
    return false;
  }
  const std::wstring pipeName = options.pipeName.empty() ? std::wstring(kDefaultPipeName) : Wide(options.pipeName);
  state.doneTimeoutMs = static_cast<DWORD>(std::max(options.doneTimeoutMs, 0));
  const ULONGLONG deadline = NowMs() + static_cast<DWORD>(std::max(options.readyTimeoutMs, 0));
  // A server that is just ending may still take a connection and drop it
  // without a reply: such an attempt is made again, with a new server.
  bool ok = false;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    if (attempt > 0) ::Sleep(std::min<DWORD>(200, LeftMs(deadline)));
    ScopedHandle pipe;
    ScopedHandle ready;
    ScopedHandle started;
    Reach reach = OpenPipe(pipeName, deadline, pipe, error);
    if (reach == Reach::NoServer) {
      ready = ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, kReadyEventName));
      if (!ready.valid()) {
        SetError(error, "cannot create the readiness event: " + ErrorText(::GetLastError()));
        break;
      }
      ::ResetEvent(ready.get());  // a server that set it earlier is not the one we start
      DWORD startedId = 0;
      started = SpawnServer(options, startedId, error);
      if (!started.valid()) break;
      reach = AwaitStartedServer(pipeName, ready.get(), started.get(), startedId, deadline, pipe, error);
    }
    if (reach != Reach::Connected) break;
    ok = Register(state, options, pipe.get(), deadline, error);
    if (ok && started.valid()) AwaitReadiness(ready.get(), started.get(), deadline);
    if (LeftMs(deadline) == 0) break;
  }
  if (!ok) return false;
  state.registered = true;
  if (options.installCrashHandlers) InstallFilter(state);
  return true;
}

bool PrepareThread(std::string* error) {
  if (GuaranteeStackForCrash()) return true;
  SetError(error, "cannot set the thread's stack guarantee: " + ErrorText(::GetLastError()));
  return false;
}

bool IsRegistered() { return TheState().registered.load(); }
ProcessId ServerProcessId() { return IsRegistered() ? TheState().serverPid : 0; }

Descriptors RegisteredDescriptors() {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  return state.handles;
}

bool RequestDump(int timeoutMs, std::string* error) {
  State& state = TheState();
  std::lock_guard guard(state.lock);  // requests from several threads go one after another
  if (!state.registered.load()) {
    SetError(error, "not registered with the crash server");
    return false;
  }
  const DWORD self = ::GetCurrentThreadId();
  DWORD owner = 0;
  if (state.crashPending.load() || !state.requestOwner.compare_exchange_strong(owner, self)) {
    SetError(error, "a crash is being dumped");
    return false;
  }
  if (state.crashPending.load()) {
    state.requestOwner = 0;
    SetError(error, "a crash is being dumped");
    return false;
  }
  const ULONGLONG deadline = NowMs() + static_cast<DWORD>(std::max(timeoutMs, 0));
  Answer answer = SettleOwedAnswer(state, deadline);
  if (answer == Answer::Done) {
    state.block->threadId = self;
    state.block->exceptionPointers = 0;
    answer = SignalAndWait(state, deadline);
  }
  state.requestOwner = 0;
  if (answer == Answer::TimedOut) {
    SetError(error, "the crash server (pid " + std::to_string(state.serverPid) + ") did not finish the dump within " +
                        Ms(static_cast<DWORD>(std::max(timeoutMs, 0))));
  } else if (answer == Answer::ServerGone) {
    SetError(error, "the crash server (pid " + std::to_string(state.serverPid) + ") has ended");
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

// OnThreadAttach's entry among the executable's TLS callbacks. The C runtime
// lists the callbacks that lie between its sections .CRT$XLA and .CRT$XLZ;
// the entry is kept although nothing refers to it.
#if defined(_MSC_VER)
#ifdef _M_IX86
#pragma comment(linker, "/INCLUDE:__tls_used")
#pragma comment(linker, "/INCLUDE:_crash_client_thread_attach")
#else
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:crash_client_thread_attach")
#endif
#pragma const_seg(".CRT$XLC")
extern "C" const PIMAGE_TLS_CALLBACK crash_client_thread_attach = crash::client::OnThreadAttach;
#pragma const_seg()
#else
extern "C" __attribute__((section(".CRT$XLC"), used)) const PIMAGE_TLS_CALLBACK crash_client_thread_attach =
    crash::client::OnThreadAttach;
#endif
