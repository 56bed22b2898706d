// The Windows client and the Windows server as real processes (under wine64
// here): the registration byte by byte and its refusals, the handles the
// client is given and their rights, the library's Start and RequestDump, a
// client's exit and its crashes. The server is crash_handler_server.exe beside
// this program (copied there by the build), as an application ships it. The
// program is also its own client process ("peer ..." arguments).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

// The peer's failed assert must fail in every build type.
#undef NDEBUG
#include <cassert>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/crash_client.h"
#include "platform/pipe_names.h"
#include "protocol/pipe_message.h"
#include "tests/support/registrations.h"

namespace {

namespace fs = std::filesystem;

// The names of this user's and session's server.
const std::wstring kPipeNameText = [] {
  const std::u16string name = crash::pipe_names::SessionPipeName();
  return std::wstring(name.begin(), name.end());
}();
const std::wstring kReadyEventNameText = [] {
  const std::u16string name = crash::pipe_names::SessionObjectName(crash::pipe_names::kReadyEventBase);
  return std::wstring(name.begin(), name.end());
}();
const wchar_t* const kPipeName = kPipeNameText.c_str();
const wchar_t* const kReadyEventName = kReadyEventNameText.c_str();
constexpr DWORD kPatienceMs = 30000;
constexpr wchar_t kGoEventName[] = L"crash-client-test-go";

std::wstring SelfPath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

fs::path ServerPath() { return fs::path(SelfPath()).parent_path() / L"crash_handler_server.exe"; }

// A process with its standard output on a pipe we read line by line.
class Process {
 public:
  Process(const std::wstring& commandLine, const fs::path& directory) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childOut = nullptr;
    if (!::CreatePipe(&out_, &childOut, &inheritable, 0)) return;
    ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = childOut;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = commandLine;
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         directory.empty() ? nullptr : directory.c_str(), &startup, &info_)) {
      ::CloseHandle(info_.hThread);
    }
    ::CloseHandle(childOut);
  }
  ~Process() {
    if (info_.hProcess) {
      if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(info_.hProcess, 1);
      ::CloseHandle(info_.hProcess);
    }
    if (out_) ::CloseHandle(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return info_.hProcess != nullptr; }
  DWORD pid() const { return info_.dwProcessId; }
  HANDLE handle() const { return info_.hProcess; }

  // The next line (without its line break); "" at the output's end. Every
  // writer of the output (the process and the server it started) must end
  // for the output to end.
  std::string ReadLine() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[512];
      DWORD got = 0;
      if (!::ReadFile(out_, chunk, sizeof chunk, &got, nullptr) || got == 0) return std::exchange(buffer_, {});
      buffer_.append(chunk, got);
    }
  }
  // Every line until the output ends.
  std::vector<std::string> AllLines() {
    std::vector<std::string> lines;
    for (std::string line = ReadLine(); !line.empty() || !buffer_.empty(); line = ReadLine()) lines.push_back(line);
    return lines;
  }
  // The exit code, or -1 when it did not end in time.
  long long Wait(DWORD timeoutMs = kPatienceMs) {
    if (::WaitForSingleObject(info_.hProcess, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION info_{};
  HANDLE out_ = nullptr;
  std::string buffer_;
};

bool PipeExists() {
  HANDLE pipe = ::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(pipe);
    return true;
  }
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

// A server of an earlier test ends once its clients have gone.
bool AwaitNoServer() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (PipeExists()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::Sleep(50);
  }
  return true;
}

// The server started by hand, as a client starts it: the readiness event
// first, then the program; ready once it has set the event.
struct StartedServer {
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, kReadyEventName);
  std::unique_ptr<Process> process;
  explicit StartedServer(const fs::path& directory) {
    ::ResetEvent(ready);
    process = std::make_unique<Process>(L"\"" + ServerPath().wstring() + L"\"", directory);
  }
  ~StartedServer() { ::CloseHandle(ready); }
  bool AwaitReady() { return ::WaitForSingleObject(ready, kPatienceMs) == WAIT_OBJECT_0; }
};

// The client end of the crash pipe, in message read mode.
class RawClient {
 public:
  RawClient() {
    for (int i = 0; i < 200 && pipe_ == INVALID_HANDLE_VALUE; ++i) {
      pipe_ = ::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (pipe_ == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(kPipeName, 1000);
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (pipe_ != INVALID_HANDLE_VALUE) ::SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
  }
  ~RawClient() {
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
  }
  bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
  ULONG ServerPid() const {
    ULONG pid = 0;
    ::GetNamedPipeServerProcessId(pipe_, &pid);
    return pid;
  }
  bool Send(const std::string& message) {
    DWORD written = 0;
    return ::WriteFile(pipe_, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
           written == message.size();
  }
  // The reply; empty when the server ended the connection instead.
  std::string Receive() {
    char buffer[128];
    DWORD got = 0;
    if (!::ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr)) return {};
    return std::string(buffer, got);
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// What a handle of this process allows, tried rather than asked: a handle
// that lacks a right fails the operation with ERROR_ACCESS_DENIED.
struct Rights {
  bool set, wait, reset;
};
Rights TryEvent(HANDLE event) {
  Rights rights{};
  rights.wait = ::WaitForSingleObject(event, 0) != WAIT_FAILED;
  rights.reset = ::ResetEvent(event) != 0;
  rights.set = ::SetEvent(event) != 0;
  if (rights.reset) ::ResetEvent(event);
  return rights;
}
// The rights a handle of this process was granted, as the system records
// them (NtQueryObject); 0 when it cannot tell.
DWORD GrantedAccess(HANDLE handle) {
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  if (!query || query(handle, ObjectBasicInformation, &info, sizeof info, nullptr) != 0) return 0;
  return info.GrantedAccess;
}

// The exception code in a minidump's exception stream; 0 when it has none or
// cannot be read.
uint32_t DumpExceptionCode(const fs::path& dump) {
  std::FILE* file = _wfopen(dump.c_str(), L"rb");
  if (!file) return 0;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  auto u32 = [&](size_t at) -> uint32_t {
    if (at + 4 > bytes.size()) return 0;
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  if (u32(0) != 0x504D444Du) return 0;  // "MDMP"
  const uint32_t streams = u32(8), directory = u32(12);
  for (uint32_t i = 0; i < streams && i < 1024; ++i) {
    const size_t entry = directory + size_t{12} * i;
    if (u32(entry) == 6) return u32(u32(entry + 8) + 8);  // the exception stream: thread id, alignment, record
  }
  return 0;
}

class WindowsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ServerPath())) << ServerPath();
    ASSERT_TRUE(AwaitNoServer()) << "another server still runs";
    work = fs::temp_directory_path() /
           (std::string("crash-win-client-") + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work);
    fs::create_directories(work);
  }
  void TearDown() override {
    if (!HasFailure()) {
      std::error_code ignored;
      fs::remove_all(work, ignored);
    }
  }
  std::vector<fs::path> Dumps() const {
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(work)) {
      if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    }
    return dumps;
  }
  fs::path work;
};

TEST_F(WindowsClientTest, MalformedRegistrationsAreRefusedAndValidOnesAnsweredWithHandlesOfTheirRights) {
  StartedServer server(work);
  ASSERT_TRUE(server.process->started());
  ASSERT_TRUE(server.AwaitReady());
  const uint32_t self = ::GetCurrentProcessId();
  for (const auto& c : crash::testing::RefusedRegistrations(self, server.process->pid())) {
    SCOPED_TRACE(c.what);
    RawClient client;
    ASSERT_TRUE(client.connected());
    client.Send(c.message);
    EXPECT_EQ(client.Receive().size(), 0u);
  }
  for (size_t size : {crash::PipeMessage::kSize, crash::PipeMessage::kShortSize}) {
    SCOPED_TRACE(size);
    RawClient client;
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ServerPid(), server.process->pid());
    ASSERT_TRUE(client.Send(crash::testing::RegistrationMessage(size, self)));
    const std::string bytes = client.Receive();
    ASSERT_EQ(bytes.size(), size);
    const crash::PipeMessage reply =
        crash::PipeMessage::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(reply.kind, 2u);
    EXPECT_EQ(reply.processId, server.process->pid());
    EXPECT_TRUE(client.Send(bytes));  // the acknowledgement

    auto handle = [](uint32_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value))); };
    HANDLE request = handle(reply.requestEventHandle), done = handle(reply.doneEventHandle),
           mutex = handle(reply.serverMutexHandle);
    // The request event can only be set; the done event waited for and reset
    // (and set); the server's mutex only waited for.
    EXPECT_EQ(GrantedAccess(request), static_cast<DWORD>(EVENT_MODIFY_STATE));
    EXPECT_EQ(GrantedAccess(done), static_cast<DWORD>(SYNCHRONIZE | EVENT_MODIFY_STATE));
    EXPECT_EQ(GrantedAccess(mutex), static_cast<DWORD>(SYNCHRONIZE));
    EXPECT_FALSE(TryEvent(request).wait);
    EXPECT_EQ(::WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // held by the running server
    // A request (with made-up addresses: no dump) is still answered.
    ::ResetEvent(done);
    ASSERT_TRUE(::SetEvent(request));
    EXPECT_EQ(::WaitForSingleObject(done, kPatienceMs), WAIT_OBJECT_0);
    const Rights doneRights = TryEvent(done);
    EXPECT_TRUE(doneRights.wait && doneRights.reset && doneRights.set);
    for (HANDLE h : {request, done, mutex}) ::CloseHandle(h);
  }
  // This process stays its client until it ends: the next test gets a server of its own.
  ::TerminateProcess(server.process->handle(), 0);
  EXPECT_EQ(server.process->Wait(), 0);
}

TEST_F(WindowsClientTest, TheLibraryStartsTheServerBesideTheApplicationAndGetsADumpOnRequest) {
  crash::client::Options options;  // the server beside this program
  options.workingDirectory = work.string();
  options.installCrashHandlers = false;
  std::string error;
  ASSERT_TRUE(crash::client::Start(options, &error)) << error;
  EXPECT_TRUE(crash::client::IsRegistered());
  const DWORD serverPid = crash::client::ServerProcessId();
  EXPECT_NE(serverPid, 0u);
  {
    RawClient probe;  // the pipe's server is the one the library registered with
    ASSERT_TRUE(probe.connected());
    EXPECT_EQ(probe.ServerPid(), serverPid);
  }

  const crash::client::Descriptors handles = crash::client::RegisteredDescriptors();
  EXPECT_EQ(GrantedAccess(handles.requestEvent), static_cast<DWORD>(EVENT_MODIFY_STATE));
  EXPECT_EQ(GrantedAccess(handles.doneEvent), static_cast<DWORD>(SYNCHRONIZE | EVENT_MODIFY_STATE));
  EXPECT_EQ(GrantedAccess(handles.serverMutex), static_cast<DWORD>(SYNCHRONIZE));
  EXPECT_EQ(::WaitForSingleObject(handles.serverMutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(crash::client::RequestDump(60000, &error)) << error;
  EXPECT_EQ(Dumps().size(), 1u);
  EXPECT_FALSE(crash::client::Start(options, &error));
  EXPECT_EQ(error, "already registered with the crash server");

  // A second server ends at once, and the first one still serves.
  Process second(L"\"" + ServerPath().wstring() + L"\"", work);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(10000), 0);  // its idle end would take 10 s more
  ASSERT_TRUE(crash::client::RequestDump(60000, &error)) << error;
  EXPECT_EQ(Dumps().size(), 2u);
}

// A server that cannot be started is a clear error; so is a relative path,
// which would be looked up in the current directory (here the folder where the
// server is): nothing is started from it.
TEST_F(WindowsClientTest, AMissingServerOrARelativePathIsAClearError) {
  struct Case {
    std::string serverPath;
    std::string says;
  };
  const Case cases[] = {
      {(work / "nowhere.exe").string(), "nowhere.exe: "},
      {"crash_handler_server.exe", "crash_handler_server.exe: the path is not absolute"},
      {"C:crash_handler_server.exe", "C:crash_handler_server.exe: the path is not absolute"},
  };
  const fs::path previous = fs::current_path();
  fs::current_path(ServerPath().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverPath);
    crash::client::Options options;
    options.serverPath = c.serverPath;
    options.readyTimeoutMs = 5000;
    std::string error;
    EXPECT_FALSE(crash::client::Start(options, &error));
    EXPECT_EQ(error.rfind("cannot start the crash server ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(crash::client::IsRegistered());
    EXPECT_FALSE(crash::client::RequestDump(1000, &error));
    EXPECT_FALSE(PipeExists());
  }
  fs::current_path(previous);
}

// A reply the client refuses gives it nothing: the handle values in it are
// neither used nor closed, even where they name handles of the client's own.
// The pipe's server here is this process (so it passes the checks of user,
// integrity level and width) and answers with another process id.
TEST_F(WindowsClientTest, TheHandleValuesOfARefusedReplyAreNeitherUsedNorClosed) {
  HANDLE mine = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(mine, nullptr);
  const std::wstring name = L"\\\\.\\pipe\\crashdump\\refusing-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (;;) {
      if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) break;
      if (stop) break;
      char request[128];
      DWORD got = 0;
      if (::ReadFile(pipe, request, sizeof request, &got, nullptr)) {
        crash::PipeMessage reply{};
        reply.kind = 2;
        reply.processId = ::GetCurrentProcessId() + 4;
        const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mine));
        reply.requestEventHandle = reply.doneEventHandle = reply.serverMutexHandle = value;
        const auto bytes = reply.Encode();
        DWORD written = 0;
        ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        while (::ReadFile(pipe, request, sizeof request, &got, nullptr)) {
        }
      }
      ::DisconnectNamedPipe(pipe);
    }
  });
  crash::client::Options options;
  options.pipeName = std::string(name.begin(), name.end());
  options.readyTimeoutMs = 5000;
  options.installCrashHandlers = false;
  std::string error;
  EXPECT_FALSE(crash::client::Start(options, &error));
  EXPECT_NE(error.find(") gave another process id ("), std::string::npos) << error;
  EXPECT_FALSE(crash::client::IsRegistered());
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(mine, &flags)) << "the client closed a handle of ours";
  EXPECT_EQ(::WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the client set an event of ours";
  stop = true;
  HANDLE wake = INVALID_HANDLE_VALUE;  // a connection ends the server's wait (once it has let the last client go)
  while ((wake = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) ==
             INVALID_HANDLE_VALUE &&
         ::GetLastError() == ERROR_PIPE_BUSY) {
    ::WaitNamedPipeW(name.c_str(), 1000);
  }
  server.join();
  if (wake != INVALID_HANDLE_VALUE) ::CloseHandle(wake);
  ::CloseHandle(pipe);
  ::CloseHandle(mine);
}

// A client that ends, or crashes, as a process of its own: the server's lines
// arrive on the output the client shares with it, and the server ends with
// its last client. Every kind of crash gives one dump, with the code Windows
// reports for it, and the exit code the process would have had without us:
// an exception's own code; 3 for the C runtime's abort (a failed assert and
// std::terminate end there), whose dump has the code of a fatal application
// exit. (Wine passes the whole exit
// code to GetExitCodeProcess; only its shell sees the low byte.)
TEST_F(WindowsClientTest, AClientsEndIsReportedAndEndsTheServerAndEveryKindOfCrashIsDumpedWithItsOwnCode) {
  struct Case {
    const char* how;
    DWORD exitCode;
    DWORD dumpCode;  // 0: no dump
    size_t dumps = 0;  // with requested ones; 0: one with a dump code, else none
  };
  const Case cases[] = {
      {"exit", 0, 0},
      {"access-violation", 0xC0000005u, 0xC0000005u},
      {"stack-overflow", 0xC00000FDu, 0xC00000FDu},
      {"stack-overflow-thread", 0xC00000FDu, 0xC00000FDu},  // a thread made after Start
      {"abort", 3, 0x40000015u},
      {"assert", 3, 0x40000015u},
      {"uncaught-exception", 3, 0x40000015u},
      {"uncaught-exception-thread", 3, 0x40000015u},
      // The slot of a pure virtual function names the runtime's
      // __cxa_pure_virtual, which this toolchain leaves unresolved (a weak
      // reference, 0): the call is an access violation at address 0.
      {"pure-virtual-call", 0xC0000005u, 0xC0000005u},
      // The crashes that end the process whatever a handler does are dumped
      // at their first chance, also where the filter would never see them:
      // here a DLL's filter that ends the process quietly (exit code 77) has
      // taken the place of ours, as the system's own handler takes heap
      // corruption.
      {"heap-corruption-filter-taken", 0xC0000374u, 0xC0000374u},
      {"stack-overflow-filter-taken", 0xC00000FDu, 0xC00000FDu},
      // Exceptions the program handles itself are left to it, whoever
      // handles them: a C++ catch, its own vectored handler, its own filter.
      {"handled-exceptions", 0, 0},
      // A filter that took our place is put back behind ours at the next
      // RequestDump (whose dump is the first of two).
      {"filter-taken-then-request", 0xC0000005u, 0xC0000005u, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(AwaitNoServer());
    const fs::path dir = work / c.how;
    fs::create_directories(dir);
    Process client(L"\"" + SelfPath() + L"\" peer " + std::wstring(c.how, c.how + std::strlen(c.how)), dir);
    ASSERT_TRUE(client.started());
    // The server's lines and ours come in any order.
    std::string lines, registered;
    while (registered.empty()) {
      const std::string line = client.ReadLine();
      if (line.empty()) break;
      if (line.rfind("registered ", 0) == 0) registered = line;
      if (line.rfind("Client", 0) == 0) lines += line + " ";
      if (line.rfind("start failed", 0) == 0) ADD_FAILURE() << line;
    }
    ASSERT_FALSE(registered.empty());
    const DWORD serverPid = static_cast<DWORD>(std::stoul(registered.substr(11)));
    HANDLE server = ::OpenProcess(SYNCHRONIZE, FALSE, serverPid);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(client.Wait(), static_cast<long long>(c.exitCode));
    EXPECT_EQ(::WaitForSingleObject(server, kPatienceMs), WAIT_OBJECT_0) << "the server outlived its client";
    ::CloseHandle(server);
    for (const std::string& line : client.AllLines()) {
      if (line.rfind("Client", 0) == 0) lines += line + " ";
    }
    const size_t expectedDumps = c.dumps ? c.dumps : c.dumpCode != 0 ? 1 : 0;
    std::string expectedLines = "ClientConnected ";
    for (size_t i = 0; i < expectedDumps; ++i) expectedLines += "ClientCrashed ";
    EXPECT_EQ(lines, expectedLines + "ClientExit ");
    std::vector<DWORD> codes;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") codes.push_back(DumpExceptionCode(entry.path()));
    }
    ASSERT_EQ(codes.size(), expectedDumps);
    if (c.dumpCode != 0) {
      EXPECT_NE(std::find(codes.begin(), codes.end(), c.dumpCode), codes.end()) << std::hex << codes[0];
    }
  }
}

// The server inherits copies of its client's standard handles and nothing
// else, however many inheritable handles the client holds.
TEST_F(WindowsClientTest, TheStartedServerInheritsNoneOfTheClientsOtherHandles) {
  Process client(L"\"" + SelfPath() + L"\" peer hold-inheritable", work);
  ASSERT_TRUE(client.started());
  std::string registered, held;
  while (registered.empty() || held.empty()) {
    const std::string line = client.ReadLine();
    if (line.empty()) break;
    if (line.rfind("registered ", 0) == 0) registered = line.substr(11);
    if (line.rfind("held ", 0) == 0) held = line.substr(5);
  }
  ASSERT_FALSE(registered.empty());
  ASSERT_FALSE(held.empty());
  HANDLE server = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(std::stoul(registered)));
  ASSERT_NE(server, nullptr);
  // Each held value names, in the server, either nothing, or an object of its
  // own, or an inherited copy of the client's semaphore (count 3 of 4093).
  int values = 0, inherited = 0;
  for (size_t at = 0; at < held.size();) {
    const size_t end = held.find(' ', at);
    const uintptr_t value = std::stoull(held.substr(at, end - at));
    at = end == std::string::npos ? held.size() : end + 1;
    ++values;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(server, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    LONG previous = -1;
    if (::ReleaseSemaphore(copy, 1, &previous) && previous == 3) {
      ++inherited;
      ::WaitForSingleObject(copy, 0);  // back to 3
    }
    ::CloseHandle(copy);
  }
  EXPECT_EQ(values, 32);
  EXPECT_EQ(inherited, 0);
  ::CloseHandle(server);
  ::TerminateProcess(client.handle(), 0);
}

// The stack guarantee that the filter needs after a stack overflow: the
// thread that called Start has it, every thread started later has it from
// the library's TLS callback, and a thread that ran before Start has it once
// it calls PrepareThread. (Under wine a thread that overflows leaves the
// filter room without it, so the stack-overflow-thread case above passes there
// either way; this test sees the guarantee itself.)
TEST_F(WindowsClientTest, ThreadsStartedAfterStartHaveTheStackGuarantee) {
  Process client(L"\"" + SelfPath() + L"\" peer guarantees", work);
  ASSERT_TRUE(client.started());
  unsigned long start = 0, later = 0, early = 0, prepared = 0;
  bool reported = false;
  while (!reported) {
    const std::string line = client.ReadLine();
    if (line.empty()) break;
    reported = std::sscanf(line.c_str(), "guarantees start %lu later %lu early %lu prepared %lu", &start, &later,
                           &early, &prepared) == 4;
  }
  ASSERT_TRUE(reported);
  EXPECT_GE(start, 64u * 1024);
  EXPECT_GE(later, 64u * 1024);
  EXPECT_GE(prepared, 64u * 1024);
  EXPECT_EQ(client.Wait(), 0);
}

// When the server has been killed, its abandoned mutex tells the client at
// once: a request fails with the reason, and a crash ends the process with its
// own code without waiting for a dump that cannot come.
TEST_F(WindowsClientTest, AfterTheServerIsKilledARequestFailsAndACrashEndsWithItsOwnCode) {
  Process client(L"\"" + SelfPath() + L"\" peer server-killed", work);
  ASSERT_TRUE(client.started());
  std::vector<std::string> said;
  for (std::string line = client.ReadLine(); !line.empty(); line = client.ReadLine()) {
    if (line.rfind("Client", 0) != 0) said.push_back(line);
  }
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind("registered ", 0), 0u);
  EXPECT_EQ(said[1].rfind("request failed: the crash server (pid ", 0), 0u) << said[1];
  EXPECT_NE(said[1].find(") has ended"), std::string::npos) << said[1];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Wait(), 0xC0000005LL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // not the 60 s of a dump
}

// When the server dies, every waiter of every client sees it, whoever saw it
// first: the first client's requests fail at once with the reason (the first
// one has taken the dead server's mutex), a second client's threads that then
// crash end at once with their own code, and the first client's Start starts
// a new server that serves it.
TEST_F(WindowsClientTest, AServersDeathIsSeenByEveryWaiterAndStartStartsANewServer) {
  HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, kGoEventName);
  ASSERT_NE(go, nullptr);
  auto saidLine = [](Process& client) {
    for (;;) {
      const std::string line = client.ReadLine();
      if (line.rfind("Client", 0) != 0) return line;
    }
  };
  Process first(L"\"" + SelfPath() + L"\" peer outlive-server", work);
  ASSERT_TRUE(first.started());
  const std::string registered = saidLine(first);
  ASSERT_EQ(registered.rfind("registered ", 0), 0u) << registered;
  fs::create_directories(work / "second");
  Process second(L"\"" + SelfPath() + L"\" peer crash-when-told", work / "second");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(saidLine(second), registered);  // the same server

  HANDLE server = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(registered.substr(11)));
  ASSERT_NE(server, nullptr);
  ::TerminateProcess(server, 9);
  ::WaitForSingleObject(server, kPatienceMs);
  ::CloseHandle(server);

  const std::string ended = "the crash server (pid " + registered.substr(11) + ") has ended";
  EXPECT_EQ(saidLine(first), "request failed: " + ended);
  EXPECT_EQ(saidLine(first), "again failed: " + ended);
  const std::string restarted = saidLine(first);
  ASSERT_EQ(restarted.rfind("restarted ", 0), 0u) << restarted;
  EXPECT_NE(restarted.substr(10), registered.substr(11));
  EXPECT_EQ(saidLine(first), "request served");

  ::SetEvent(go);
  EXPECT_EQ(second.Wait(20000), 0xE0000001LL);  // not after the 60 s a dump may take
  EXPECT_EQ(first.Wait(20000), 0xC0000005LL);
  ::CloseHandle(go);
  ASSERT_TRUE(AwaitNoServer());
  EXPECT_EQ(Dumps().size(), 2u);  // the new server's: the request and the crash
}

// The client process of the tests above.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return frame[0];  // never: the stack ends long before
  return Recurse(depth + 1) + frame[0];
}

DWORD WINAPI RecurseOnThisThread(LPVOID) { return static_cast<DWORD>(Recurse(0)); }

DWORD WINAPI AccessViolation(LPVOID) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

DWORD WINAPI RaiseOwnException(LPVOID) {
  ::RaiseException(0xE0000001u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 0;
}

// A filter that a DLL may set: it ends the process without a word.
LONG WINAPI EndQuietly(EXCEPTION_POINTERS*) {
  ::TerminateProcess(::GetCurrentProcess(), 77);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The program's own vectored handler, which resumes after its own exception.
constexpr DWORD kOwnCode = 0xE0000002u;
LONG WINAPI ResumeAfterOwnException(EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == kOwnCode ? EXCEPTION_CONTINUE_EXECUTION
                                                              : EXCEPTION_CONTINUE_SEARCH;
}

// Exceptions that the program handles itself; false when one escaped.
bool HandleOwnExceptions() {
  bool caught = false;
  try {
    throw std::runtime_error("caught below");
  } catch (const std::runtime_error&) {
    caught = true;
  }
  void* own = ::AddVectoredExceptionHandler(1, &ResumeAfterOwnException);
  ::RaiseException(kOwnCode, 0, 0, nullptr);
  ::RemoveVectoredExceptionHandler(own);
  return caught;
}

__attribute__((noinline)) void FailAssert(int value) {
  volatile int seen = value;
  assert(seen == 0);
}

__attribute__((noinline)) void ThrowUncaught() { throw std::runtime_error("nobody catches this"); }

// What a pure virtual call runs: the compiler fills the slot of a pure
// virtual function with the runtime's __cxa_pure_virtual. (A call written in
// C++ is undefined behaviour that the optimiser may remove.)
extern "C" void __cxa_pure_virtual();

void AwaitServerEnd() {
  HANDLE server = ::OpenProcess(SYNCHRONIZE, FALSE, crash::client::ServerProcessId());
  ::WaitForSingleObject(server, kPatienceMs);
  ::CloseHandle(server);
}

void Say(const char* format, const std::string& text = {}) {
  std::printf(format, text.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// The calling thread's stack guarantee (a size of 0 asks without changing it).
ULONG StackGuarantee() {
  ULONG size = 0;
  return ::SetThreadStackGuarantee(&size) ? size : 0;
}

DWORD WINAPI ReportGuarantee(LPVOID guarantee) {
  *static_cast<ULONG*>(guarantee) = StackGuarantee();
  return 0;
}

// A thread that runs before Start and, once told, reports its guarantee
// before and after PrepareThread.
struct EarlyThread {
  HANDLE go = nullptr;
  ULONG before = 0;
  ULONG prepared = 0;
};

DWORD WINAPI ReportGuaranteeWhenTold(LPVOID value) {
  auto* early = static_cast<EarlyThread*>(value);
  ::WaitForSingleObject(early->go, INFINITE);
  early->before = StackGuarantee();
  crash::client::PrepareThread();
  early->prepared = StackGuarantee();
  return 0;
}

int RunPeer(const std::string& how) {
  // Inheritable handles an application may hold when it starts the server.
  std::string held;
  if (how == "hold-inheritable") {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    for (int i = 0; i < 32; ++i) {
      held += (held.empty() ? "" : " ") +
              std::to_string(reinterpret_cast<uintptr_t>(::CreateSemaphoreW(&inheritable, 3, 4093, nullptr)));
    }
  }
  EarlyThread early;
  HANDLE earlyThread = nullptr;
  if (how == "guarantees") {
    early.go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    earlyThread = ::CreateThread(nullptr, 0, ReportGuaranteeWhenTold, &early, 0, nullptr);
  }
  crash::client::Options options;
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::printf("start failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("registered %u\n", static_cast<unsigned>(crash::client::ServerProcessId()));
  std::fflush(stdout);
  if (how == "guarantees") {
    ULONG later = 0;
    HANDLE laterThread = ::CreateThread(nullptr, 0, ReportGuarantee, &later, 0, nullptr);
    ::WaitForSingleObject(laterThread, INFINITE);
    ::SetEvent(early.go);
    ::WaitForSingleObject(earlyThread, INFINITE);
    std::printf("guarantees start %lu later %lu early %lu prepared %lu\n", StackGuarantee(), later, early.before,
                early.prepared);
    std::fflush(stdout);
    return 0;
  }
  if (how == "hold-inheritable") {
    std::printf("held %s\n", held.c_str());
    std::fflush(stdout);
    ::Sleep(INFINITE);  // until the test ends us
  }
  if (how == "server-killed") {
    HANDLE server = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, crash::client::ServerProcessId());
    ::TerminateProcess(server, 9);
    ::WaitForSingleObject(server, kPatienceMs);
    const bool served = crash::client::RequestDump(60000, &error);
    std::printf(served ? "request served\n" : "request failed: %s\n", error.c_str());
    std::fflush(stdout);
  }
  if (how == "outlive-server") {
    AwaitServerEnd();
    Say(crash::client::RequestDump(60000, &error) ? "request served" : "request failed: %s", error);
    Say(crash::client::RequestDump(60000, &error) ? "again served" : "again failed: %s", error);
    if (crash::client::Start(options, &error)) {
      Say("restarted %s", std::to_string(crash::client::ServerProcessId()));
    } else {
      Say("restart failed: %s", error);
    }
    Say(crash::client::RequestDump(60000, &error) ? "request served" : "request failed: %s", error);
    HANDLE thread = ::CreateThread(nullptr, 0, AccessViolation, nullptr, 0, nullptr);
    ::WaitForSingleObject(thread, INFINITE);
  }
  if (how == "crash-when-told") {
    AwaitServerEnd();
    HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, kGoEventName);
    ::WaitForSingleObject(go, kPatienceMs);
    HANDLE threads[] = {::CreateThread(nullptr, 0, RaiseOwnException, nullptr, 0, nullptr),
                        ::CreateThread(nullptr, 0, RaiseOwnException, nullptr, 0, nullptr)};
    ::WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  }
  if (how == "handled-exceptions") return HandleOwnExceptions() ? 0 : 1;
  if (how.find("filter-taken") != std::string::npos) ::SetUnhandledExceptionFilter(&EndQuietly);
  if (how == "filter-taken-then-request") {
    if (!crash::client::RequestDump(60000, &error)) Say("request failed: %s", error);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (how == "heap-corruption-filter-taken") ::RaiseException(0xC0000374u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  if (how == "stack-overflow-filter-taken") return Recurse(0);
  if (how == "abort") std::abort();
  if (how == "assert") FailAssert(1);
  if (how == "uncaught-exception") ThrowUncaught();
  if (how == "uncaught-exception-thread") std::thread(ThrowUncaught).join();
  if (how == "pure-virtual-call") __cxa_pure_virtual();
  if (how == "access-violation" || how == "server-killed") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (how == "stack-overflow") {
    return Recurse(0);
  } else if (how == "stack-overflow-thread") {
    HANDLE thread = ::CreateThread(nullptr, 0, RecurseOnThisThread, nullptr, 0, nullptr);
    ::WaitForSingleObject(thread, INFINITE);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "peer") return RunPeer(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
