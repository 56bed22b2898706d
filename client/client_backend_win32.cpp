// The client's backend on Windows: it starts crash_handler_server.exe, reaches
// it over the named pipe and checks it (our user, our integrity level, our
// width), and hands its crashes to the server through the events the server
// duplicated into this process: unhandled exceptions by an
// unhandled-exception filter, and the C runtime's own ends (abort, a failed
// assert, std::terminate, the Microsoft runtime's pure virtual call and
// invalid parameter) by the runtime's handlers.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "client/client_backend.h"
#include "client/client_core.h"
#include "platform/pipe_names.h"
#include "protocol/pipe_message.h"

namespace crash::client::backend {
namespace {

constexpr wchar_t kServerFileName[] = L"crash_handler_server.exe";
// The stack a thread's crash still has for the filter after a stack overflow.
constexpr ULONG kStackReserveForCrash = 64 * 1024;

// The codes of the crashes that raise no exception, as the C runtime reports
// them, and the exit codes it ends the process with.
constexpr DWORD kStatusFatalAppExit = 0x40000015;          // abort(): a failed assert, std::terminate, ...
constexpr DWORD kAbortExitCode = 3;
constexpr DWORD kStatusInvalidCrtParameter = 0xC0000417;   // an invalid parameter to the C runtime

// The crashes that end the process whatever a handler does, which the
// unhandled-exception filter may never see: the system raises heap corruption
// inside its own handler and then ends the process; a fast fail (and the
// compiler's stack cookie check) is non-continuable, and where it reaches
// user mode at all (older systems, and wine) it may do so with the filter
// taken away; and after a stack overflow the dispatch down to the filter runs
// on what is left of the stack (a second overflow on the way ends the process
// in the kernel, with no code of ours). A vectored handler sees them first.
constexpr DWORD kStatusStackOverflow = 0xC00000FD;
constexpr DWORD kStatusHeapCorruption = 0xC0000374;
constexpr DWORD kStatusStackBufferOverrun = 0xC0000409;  // __fastfail, a failed stack cookie check

// The flag of the process's user-mode exception policy under which the
// system swallows an exception raised in a callback from the kernel (a window
// procedure called during a system call, on 64-bit Windows for a 32-bit
// process): cleared, the exception reaches our filter like any other.
constexpr DWORD kProcessCallbackFilterEnabled = 0x1;

// Only the 64-bit client copies the exception record and the context into the
// block; the 32-bit one sends the address of its own EXCEPTION_POINTERS.
static_assert(sizeof(EXCEPTION_RECORD) <= kExceptionRecordSize);
static_assert(sizeof(CONTEXT) <= kContextSize);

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

DWORD LeftMs(int64_t deadline) {
  const int64_t now = NowMs();
  return now >= deadline ? 0 : static_cast<DWORD>(std::min<int64_t>(deadline - now, INFINITE - 1));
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
// A 64-bit process's allocations lie anywhere: the first free range below
// 4 GiB that is large enough is taken. A 32-bit one has nothing above.
CrashBlock* AllocateBelow4GiB() {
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

// ---------------------------------------------------------------------------
// Starting the server.

// Only an absolute path names the server: a relative one is looked up in the
// current directory, which may be another's.
bool IsAbsolutePath(const std::wstring& path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const wchar_t drive = static_cast<wchar_t>(path.empty() ? 0 : (path[0] | 0x20));
  if (path.size() >= 3 && drive >= L'a' && drive <= L'z' && path[1] == L':' && separator(path[2])) return true;
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);  // \\server\share\..., \\?\C:\...
}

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
  if (!IsAbsolutePath(path)) {
    SetError(error, what + "the path is not absolute");
    return ScopedHandle();
  }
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

enum class PipeReach { Connected, NoServer, Failed };

// One attempt to open the pipe: a busy pipe (another client is being served)
// is waited for until the deadline; no pipe at all is NoServer at once.
PipeReach OpenPipe(const std::wstring& name, int64_t deadline, ScopedHandle& pipe, std::string* error) {
  for (;;) {
    // The server may identify us but not act as us (impersonation level
    // Identification): a process that took the name cannot use our rights.
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      pipe = ScopedHandle(handle);
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
        SetError(error, "cannot read the crash pipe " + Narrow(name) + " in message mode: " +
                            ErrorText(::GetLastError()));
        return PipeReach::Failed;
      }
      return PipeReach::Connected;
    }
    const DWORD failure = ::GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND) return PipeReach::NoServer;
    if (failure != ERROR_PIPE_BUSY) {
      SetError(error, "cannot open the crash pipe " + Narrow(name) + ": " + ErrorText(failure));
      return PipeReach::Failed;
    }
    const DWORD left = LeftMs(deadline);
    if (left == 0) {
      SetError(error, "the crash pipe " + Narrow(name) + " stayed busy until the deadline");
      return PipeReach::Failed;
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
PipeReach AwaitStartedServer(const std::wstring& name, HANDLE ready, HANDLE started, DWORD startedId,
                         int64_t deadline, ScopedHandle& pipe, std::string* error) {
  const std::string server = "the crash server (pid " + std::to_string(startedId) + ")";
  ULONG stranger = 0;
  for (;;) {
    const PipeReach reach = OpenPipe(name, deadline, pipe, error);
    if (reach == PipeReach::Failed) return reach;
    if (reach == PipeReach::Connected) {
      ULONG peer = 0;
      if (!::GetNamedPipeServerProcessId(pipe.get(), &peer)) {
        SetError(error, "cannot tell which process serves the crash pipe " + Narrow(name) + ": " +
                            ErrorText(::GetLastError()));
        return PipeReach::Failed;
      }
      if (peer == startedId || ProcessEnded(started)) return PipeReach::Connected;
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
  return PipeReach::Failed;
}

// One overlapped transfer on the pipe, finished or cancelled by the deadline.
// Returns the bytes moved, or -1 with the error in `failure`.
long Transfer(HANDLE pipe, bool write, void* buffer, DWORD size, int64_t deadline, DWORD& failure) {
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


// One of a process's token records; empty when it cannot be read.
std::string TokenRecordOf(HANDLE process, TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  ScopedHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  std::string record(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, which, record.data(), size, &size)) return {};
  return record;
}

bool SameUser(HANDLE theirs, HANDLE ours) {
  std::string a = TokenRecordOf(theirs, TokenUser);
  std::string b = TokenRecordOf(ours, TokenUser);
  return !a.empty() && !b.empty() &&
         ::EqualSid(reinterpret_cast<TOKEN_USER*>(a.data())->User.Sid, reinterpret_cast<TOKEN_USER*>(b.data())->User.Sid);
}

// The integrity level of a process (the last sub-authority of its token's
// mandatory label, e.g. 0x2000 for medium); -1 when it cannot be read.
long long IntegrityLevelOf(HANDLE process) {
  std::string record = TokenRecordOf(process, TokenIntegrityLevel);
  if (record.empty()) return -1;
  PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(record.data())->Label.Sid;
  const UCHAR count = *::GetSidSubAuthorityCount(label);
  return count == 0 ? -1 : static_cast<long long>(*::GetSidSubAuthority(label, count - 1u));
}

// Whether a process runs under WOW64 (a 32-bit process on 64-bit Windows);
// -1 when it cannot be told.
int Wow64(HANDLE process) {
  BOOL wow64 = FALSE;
  return ::IsWow64Process(process, &wow64) ? (wow64 ? 1 : 0) : -1;
}

std::string Hex(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", value);
  return text;
}

// Why the pipe's server is not one we may register with, or empty: it must
// run as our user (our addresses go to nobody else), at our integrity level
// (a process of another level must not read our memory or act on the files
// we name), and with our width (the registration's addresses and records are
// read with the server's own layout).
std::string WhyNotOurServer(DWORD id) {
  ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process.valid() || !SameUser(process.get(), ::GetCurrentProcess())) {
    return "the crash pipe is held by pid " + std::to_string(id) + ", which does not run as our user";
  }
  const std::string server = "the crash server (pid " + std::to_string(id) + ")";
  const long long theirLevel = IntegrityLevelOf(process.get());
  const long long ourLevel = IntegrityLevelOf(::GetCurrentProcess());
  if (theirLevel < 0 || ourLevel < 0) return "cannot read the integrity level of " + server + " or of this process";
  if (theirLevel != ourLevel) {
    return server + " runs at integrity level " + Hex(theirLevel) + ", this process at " + Hex(ourLevel);
  }
  const int theirWow64 = Wow64(process.get());
  const int ourWow64 = Wow64(::GetCurrentProcess());
  if (theirWow64 < 0 || ourWow64 < 0) return "cannot tell whether " + server + " is a 32-bit or a 64-bit process";
  if (theirWow64 != ourWow64) {
    const bool weAre64 = sizeof(void*) == 8;
    return server + " is a " + (weAre64 ? "32" : "64") + "-bit process and this client is " + (weAre64 ? "64" : "32") +
           "-bit: the server would read our crash records with the wrong layout";
  }
  return {};
}

// Sends the registration and takes the reply. A reply that is refused gives
// nothing: its handle values are neither used nor closed (they may name
// handles of ours that the reply's sender made up).
bool Register(const Options& options, HANDLE pipe, DWORD serverId, const CrashBlock* block, int64_t deadline,
              Registration* registration, std::string* error) {
  const std::string server = "the crash server (pid " + std::to_string(serverId) + ")";
  auto bytes = RegistrationFor(block, ::GetCurrentProcessId(), options.dumpType).Encode();
  DWORD failure = 0;
  if (Transfer(pipe, true, bytes.data(), static_cast<DWORD>(bytes.size()), deadline, failure) !=
      static_cast<long>(bytes.size())) {
    SetError(error, "cannot send the registration to " + server + ": " + ErrorText(failure));
    return false;
  }
  uint8_t replyBytes[PipeMessage::kSize + 1] = {};
  const int64_t waitStart = NowMs();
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
  if (reply.processId != serverId) {
    SetError(error, server + " gave another process id (" + std::to_string(reply.processId) + ") in its reply");
    return false;
  }
  // Our acknowledgement; the server then ends the connection.
  Transfer(pipe, true, bytes.data(), static_cast<DWORD>(bytes.size()), deadline, failure);
  registration->descriptors = {HandleFromReply(reply.requestEventHandle), HandleFromReply(reply.doneEventHandle),
                               HandleFromReply(reply.serverMutexHandle)};
  registration->serverProcessId = serverId;
  return true;
}

// Keeps the readiness event open until the server we started has set it:
// the server ends at once when it cannot open the event.
void AwaitReadiness(HANDLE ready, HANDLE started, int64_t deadline) {
  HANDLE waits[] = {ready, started};
  ::WaitForMultipleObjects(2, waits, FALSE, LeftMs(deadline));
}

// ---------------------------------------------------------------------------
// Catching a crash. The handlers run this too, so it allocates nothing.

template <typename Function>
void Resolve(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

#ifdef _WIN64
// The extended context (XSTATE: the AVX registers) is copied with the calls
// that know its layout, where the system has them.
constexpr DWORD kContextXState = CONTEXT_AMD64 | 0x40;
struct ExtendedContextCalls {
  BOOL(WINAPI* initialize)(PVOID, DWORD, PCONTEXT*, PDWORD) = nullptr;
  BOOL(WINAPI* setFeatures)(PCONTEXT, DWORD64) = nullptr;
  BOOL(WINAPI* copy)(PCONTEXT, DWORD, PCONTEXT) = nullptr;
  DWORD64 features = 0;
};
ExtendedContextCalls gExtended;

void ResolveExtendedContextCalls() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  DWORD64(WINAPI * enabledFeatures)() = nullptr;
  Resolve(kernel, "InitializeContext", gExtended.initialize);
  Resolve(kernel, "SetXStateFeaturesMask", gExtended.setFeatures);
  Resolve(kernel, "CopyContext", gExtended.copy);
  Resolve(kernel, "GetEnabledXStateFeatures", enabledFeatures);
  gExtended.features = enabledFeatures ? enabledFeatures() : 0;
  if (!gExtended.initialize || !gExtended.setFeatures || !gExtended.features) gExtended.copy = nullptr;
}

// The context into the block: with its extended part where the source has
// one and it fits, else the plain CONTEXT. Points the block's context
// address at it.
void CopyContextInto(CrashBlock* block, const CONTEXT* source) {
  const DWORD flags = source->ContextFlags & (CONTEXT_ALL | kContextXState);
  if ((flags & kContextXState) == kContextXState && gExtended.copy) {
    DWORD length = sizeof block->context;
    PCONTEXT context = nullptr;
    if (gExtended.initialize(block->context, flags, &context, &length) &&
        gExtended.setFeatures(context, gExtended.features) &&
        gExtended.copy(context, flags, const_cast<PCONTEXT>(source))) {
      block->pointers[1] = Address32(context);
      return;
    }
  }
  std::memcpy(block->context, source, sizeof(CONTEXT));
  block->pointers[1] = Address32(block->context);
}
#endif

// What the server reads at a crash: the exception. A 64-bit process copies
// the record and the context below 4 GiB and sends the address of their two
// 32-bit addresses; a 32-bit one sends its EXCEPTION_POINTERS.
void FillExceptionCrash(CrashBlock* block, const void* data) {
  const auto* pointers = static_cast<const EXCEPTION_POINTERS*>(data);
#ifdef _WIN64
  std::memset(block->exceptionRecord, 0, sizeof block->exceptionRecord);
  std::memcpy(block->exceptionRecord, pointers->ExceptionRecord, sizeof(EXCEPTION_RECORD));
  CopyContextInto(block, pointers->ContextRecord);
  block->exceptionPointers = Address32(block->pointers);
#else
  block->exceptionPointers = Address32(pointers);
#endif
}

// Hands the crash to the server, then ends as an unhandled exception ends a
// process, without the system's error reporting or a debugger on top of ours.
[[noreturn]] void DumpAndEnd(EXCEPTION_POINTERS* pointers, DWORD exitCode) {
  core::SendCrash(&FillExceptionCrash, pointers);
  ::TerminateProcess(::GetCurrentProcess(), exitCode);
  ::ExitProcess(exitCode);
}

// A crash that raised no exception: its record is made here, with the calling
// thread's context, as if the runtime had raised `code`. On 32-bit Windows
// RtlCaptureContext takes the instruction, stack and frame pointers from its
// caller's frame (EBP): this file is built with frame pointers there (see
// client/CMakeLists.txt), or the context would hold whatever EBP held.
[[noreturn]] __declspec(noinline) void DumpRuntimeEndAndExit(DWORD code, DWORD exitCode) {
  alignas(16) CONTEXT context{};
  ::RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
#ifdef _WIN64
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
#else
  record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(context.Eip));
#endif
  EXCEPTION_POINTERS pointers{&record, &context};
  DumpAndEnd(&pointers, exitCode);
}

// The GCC runtime raises these ("GCC" with the customer bit, and a kind in
// the bits above) while it looks for a C++ handler; one that reaches the top
// is continued, and the runtime then calls std::terminate (and so abort): the
// crash is caught there, with the thread's stack as the throw left it.
bool IsUnwinderException(const EXCEPTION_RECORD* record) {
  return (record->ExceptionCode & 0x20FFFFFFu) == 0x20474343u && !(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE);
}

LPTOP_LEVEL_EXCEPTION_FILTER gPreviousFilter = nullptr;
void (*gPreviousAbortHandler)(int) = SIG_DFL;
_invalid_parameter_handler gPreviousInvalidParameterHandler = nullptr;
_purecall_handler gPreviousPurecallHandler = nullptr;
bool gHandlersInstalled = false;

// The thread that is passing an exception on to the previous filter: a
// filter that took our place and was put back behind ours may chain to ours
// again, which must not go round in a circle.
std::atomic<DWORD> gChainingThread{0};

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  if (IsUnwinderException(pointers->ExceptionRecord)) return EXCEPTION_CONTINUE_EXECUTION;
  if (!core::RegisteredHere()) {
    const DWORD self = ::GetCurrentThreadId();
    LPTOP_LEVEL_EXCEPTION_FILTER previous = gPreviousFilter;
    if (!previous || gChainingThread.load() == self) return EXCEPTION_CONTINUE_SEARCH;
    gChainingThread = self;
    const LONG verdict = previous(pointers);
    gChainingThread = 0;
    return verdict;
  }
  DumpAndEnd(pointers, pointers->ExceptionRecord->ExceptionCode);
}

// The always-fatal crashes, at their first chance: before any frame handler
// and any filter. Every other exception goes on untouched, so the program's
// own handlers keep theirs. A stack overflow is taken as fatal here too,
// although a frame handler (__try with _resetstkoflw) could in principle
// recover from it: GCC-built code cannot, recovering is rare and fragile, and
// waiting for the filter loses the overflows whose dispatch runs out of stack
// before it gets there. The dump ends the process, so the filter never sees
// the same crash again: one dump per crash. It runs on the crashing thread,
// as the filter does, within the stack guarantee every thread is given (see
// GuaranteeStackForCrash): after an overflow that is the stack left.
LONG WINAPI OnVectoredException(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (code != kStatusStackOverflow && code != kStatusHeapCorruption && code != kStatusStackBufferOverrun) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (!core::RegisteredHere()) return EXCEPTION_CONTINUE_SEARCH;
  DumpAndEnd(pointers, code);
}

// Clears the flag under which the system swallows exceptions raised in
// callbacks from the kernel, with the pair of calls Windows documents for it
// (64-bit Windows 7 and some updated earlier systems have them; most systems
// and wine have not, and then there is nothing to clear).
void KeepCallbackExceptionsUnswallowed() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  BOOL(WINAPI * getPolicy)(LPDWORD) = nullptr;
  BOOL(WINAPI * setPolicy)(DWORD) = nullptr;
  Resolve(kernel, "GetProcessUserModeExceptionPolicy", getPolicy);
  Resolve(kernel, "SetProcessUserModeExceptionPolicy", setPolicy);
  DWORD flags = 0;
  if (getPolicy && setPolicy && getPolicy(&flags)) setPolicy(flags & ~kProcessCallbackFilterEnabled);
}

// abort(), and so a failed assert and std::terminate (an uncaught C++
// exception): the C runtime raises SIGABRT and ends the process with exit
// code 3.
void OnAbortSignal(int signo) {
  if (core::RegisteredHere()) DumpRuntimeEndAndExit(kStatusFatalAppExit, kAbortExitCode);
  std::signal(signo, gPreviousAbortHandler);
  std::raise(signo);
}

void __cdecl OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                unsigned line, uintptr_t reserved) {
  if (core::RegisteredHere()) DumpRuntimeEndAndExit(kStatusInvalidCrtParameter, kStatusInvalidCrtParameter);
  if (gPreviousInvalidParameterHandler) gPreviousInvalidParameterHandler(expression, function, file, line, reserved);
}

// A pure virtual call through the Microsoft runtime's _purecall, which aborts.
void __cdecl OnPureCall() {
  if (core::RegisteredHere()) DumpRuntimeEndAndExit(kStatusFatalAppExit, kAbortExitCode);
  if (gPreviousPurecallHandler) gPreviousPurecallHandler();
  std::abort();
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

}  // namespace

void NTAPI OnThreadAttach(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH && gGuaranteeNewThreads.load()) GuaranteeStackForCrash();
}

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }
uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }
int64_t NowMs() { return static_cast<int64_t>(::GetTickCount64()); }
void SleepMs(int ms) { ::Sleep(static_cast<DWORD>(std::max(ms, 0))); }

CrashBlock* AllocateCrashBlock(std::string* reason) {
  CrashBlock* block = AllocateBelow4GiB();
  if (!block) SetError(reason, "cannot allocate the crash data below 4 GiB: " + ErrorText(::GetLastError()));
  return block;
}

// The pipe of this user's and logon session's server (another user's or
// session's server is never reached by name).
std::string ServerAddress(const Options& options, std::string* error) {
  if (!options.pipeName.empty()) return options.pipeName;
  const std::u16string name = pipe_names::SessionPipeName();
  if (name.empty()) {
    SetError(error, "cannot name the crash pipe: this process's token cannot be read: " + ErrorText(::GetLastError()));
    return {};
  }
  return Narrow(std::wstring(name.begin(), name.end()));
}

Reach RegisterOnce(const Options& options, const std::string& address, const CrashBlock* block, int64_t deadline,
                   Registration* registration, std::string* error) {
  const std::wstring pipeName = Wide(address);
  ScopedHandle pipe;
  ScopedHandle ready;
  ScopedHandle started;
  PipeReach reach = OpenPipe(pipeName, deadline, pipe, error);
  if (reach == PipeReach::NoServer) {
    const std::u16string readyName = pipe_names::SessionObjectName(pipe_names::kReadyEventBase);
    ready = ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<const wchar_t*>(readyName.c_str())));
    if (!ready.valid()) {
      SetError(error, "cannot create the readiness event: " + ErrorText(::GetLastError()));
      return Reach::Unreachable;
    }
    ::ResetEvent(ready.get());  // a server that set it earlier is not the one we start
    DWORD startedId = 0;
    started = SpawnServer(options, startedId, error);
    if (!started.valid()) return Reach::Unreachable;
    reach = AwaitStartedServer(pipeName, ready.get(), started.get(), startedId, deadline, pipe, error);
  }
  if (reach != PipeReach::Connected) return Reach::Unreachable;
  ULONG serverId = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &serverId)) {
    SetError(error, "cannot tell which process serves the crash pipe: " + ErrorText(::GetLastError()));
    return Reach::Unreachable;
  }
  if (const std::string why = WhyNotOurServer(serverId); !why.empty()) {
    SetError(error, why);
    return Reach::Unreachable;
  }
  if (!Register(options, pipe.get(), serverId, block, deadline, registration, error)) return Reach::Refused;
  if (started.valid()) AwaitReadiness(ready.get(), started.get(), deadline);
  return Reach::Registered;
}

void ClearDone(const Descriptors& handles) { ::ResetEvent(handles.doneEvent); }

bool SignalRequest(const Descriptors& handles) { return ::SetEvent(handles.requestEvent) != 0; }

// The server holds its mutex while it lives: a waiter that gets it has seen
// the server end (abandoned), or another waiter that saw it first. Whoever
// gets it gives it back at once, so that every other thread and every other
// client sees the same, and a new server can take it.
bool TookServerMutex(HANDLE mutex, DWORD woke, DWORD index) {
  if (woke != WAIT_OBJECT_0 + index && woke != WAIT_ABANDONED_0 + index) return false;
  ::ReleaseMutex(mutex);
  return true;
}

Answer AwaitDone(const Descriptors& handles, int64_t deadline) {
  HANDLE waits[] = {handles.doneEvent, handles.serverMutex};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, LeftMs(deadline));
  if (woke == WAIT_OBJECT_0) {
    ::ResetEvent(handles.doneEvent);
    return Answer::Done;
  }
  TookServerMutex(handles.serverMutex, woke, 1);
  return woke == WAIT_TIMEOUT ? Answer::TimedOut : Answer::ServerGone;
}

bool ServerEnded(const Descriptors& handles) {
  return handles.serverMutex && TookServerMutex(handles.serverMutex, ::WaitForSingleObject(handles.serverMutex, 0), 0);
}

void CloseDescriptors(const Descriptors& handles) {
  for (void* handle : {handles.requestEvent, handles.doneEvent, handles.serverMutex}) {
    if (handle) ::CloseHandle(handle);
  }
}

bool InstallCrashHandlers(std::string* reason) {
  if (gHandlersInstalled) {
    RecheckCrashHandlers();
    return true;
  }
  GuaranteeStackForCrash();
  gGuaranteeNewThreads = true;
#ifdef _WIN64
  ResolveExtendedContextCalls();
#endif
  // First among the vectored handlers: one added earlier must not end the
  // process before the crash is dumped.
  if (!::AddVectoredExceptionHandler(1, &OnVectoredException)) {
    SetError(reason, "cannot add the vectored exception handler");
    return false;
  }
  KeepCallbackExceptionsUnswallowed();
  gPreviousFilter = ::SetUnhandledExceptionFilter(&OnUnhandledException);
  gPreviousAbortHandler = std::signal(SIGABRT, &OnAbortSignal);
  if (gPreviousAbortHandler == SIG_ERR) gPreviousAbortHandler = SIG_DFL;
  gPreviousInvalidParameterHandler = ::_set_invalid_parameter_handler(&OnInvalidParameter);
  gPreviousPurecallHandler = ::_set_purecall_handler(&OnPureCall);
  gHandlersInstalled = true;
  return true;
}

// A filter that replaced ours is put behind ours: ours runs first and passes
// on what it does not take to the one that replaced it.
void RecheckCrashHandlers() {
  if (!gHandlersInstalled) return;
  LPTOP_LEVEL_EXCEPTION_FILTER current = ::SetUnhandledExceptionFilter(&OnUnhandledException);
  if (current != &OnUnhandledException) gPreviousFilter = current;
}

void PrepareOtherThreads(int) {}

bool PrepareCallingThread(std::string* error) {
  if (GuaranteeStackForCrash()) return true;
  SetError(error, "cannot set the thread's stack guarantee: " + ErrorText(::GetLastError()));
  return false;
}

}  // namespace crash::client::backend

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
extern "C" const PIMAGE_TLS_CALLBACK crash_client_thread_attach = crash::client::backend::OnThreadAttach;
#pragma const_seg()
#else
extern "C" __attribute__((section(".CRT$XLC"), used)) const PIMAGE_TLS_CALLBACK crash_client_thread_attach =
    crash::client::backend::OnThreadAttach;
#endif
