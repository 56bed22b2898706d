// The Windows server under wine64: the pipe state machine with the system's
// own answers, the server process's library search, and the paths and access
// lists of what the server creates.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/crash_client.h"
#include "pipe_server/crash_pipe_server.h"
#include "platform/pipe_names.h"
#include "platform/testing/scripted_os.h"
#include "protocol/pipe_message.h"
// After our names: windows.h turns TRUE, INFINITE, ERROR_* into macros.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
const char16_t* Ours(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::Sleep(10);
  }
  return true;
}

// A client end of the pipe, opened once the instance listens.
HANDLE OpenPipe(const std::wstring& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || std::chrono::steady_clock::now() > deadline) return pipe;
    ::WaitNamedPipeW(name.c_str(), 100);
  }
}

// A registration of this process; the reply's kind, or 0.
uint32_t Register(HANDLE pipe) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  crash::PipeMessage request{};
  request.kind = static_cast<uint32_t>(crash::MessageKind::Register);
  request.processId = ::GetCurrentProcessId();
  request.threadIdAddr = 0x1000;
  request.exceptionInfoAddr = 0x2000;
  request.assertionRecordAddr = 0x3000;
  const auto bytes = request.Encode();
  DWORD moved = 0;
  if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, nullptr)) return 0;
  uint8_t reply[crash::PipeMessage::kSize] = {};
  if (!::ReadFile(pipe, reply, sizeof reply, &moved, nullptr) || moved != sizeof reply) return 0;
  // The acknowledgement.
  ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, nullptr);
  return crash::PipeMessage::Decode(reply, moved).kind;
}

// The entries of an object's access list as SID strings, and whether the
// list is protected from inheritance; empty when it cannot be read.
struct AccessList {
  std::vector<std::wstring> sids;
  bool isProtected = false;
};

AccessList AccessListOf(PSECURITY_DESCRIPTOR descriptor, PACL dacl) {
  AccessList list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    list.isProtected = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      list.sids.push_back(L"(not an allowing entry)");
      continue;
    }
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      list.sids.push_back(text);
      ::LocalFree(text);
    }
  }
  return list;
}

std::wstring UserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buffer[512];
  DWORD size = 0;
  std::wstring sid;
  if (token && ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
      sid = text;
      ::LocalFree(text);
    }
  }
  if (token) ::CloseHandle(token);
  return sid;
}

// The user and the system, and nobody else.
const std::vector<std::wstring> OwnerOnly() { return {UserSid(), L"S-1-5-18"}; }

fs::path WorkDirectory() {
  const fs::path dir = fs::temp_directory_path() /
                       ("crash-win-server-" + std::to_string(::GetCurrentProcessId()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// On Windows a client may open a new pipe instance before its server first
// listens; one that closed it again makes that ConnectNamedPipe answer
// ERROR_NO_DATA. Listening goes on, and the next client is answered.
TEST(WindowsPipeServer, APeerThatLeftBeforeTheFirstListenKeepsNoOneOut) {
  const std::u16string name = u"\\\\.\\pipe\\crashdump\\t-left-" + [] {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    return std::u16string(pid.begin(), pid.end());
  }();
  crash::testing::ScriptedOs os;
  std::atomic<bool> peerLeft{false};
  std::atomic<DWORD> firstAnswer{0xFFFFFFFFu};
  os.onCreateNamedPipeW = [&](const crash::WCHAR* pipeName, crash::DWORD openMode, crash::DWORD pipeMode,
                              crash::DWORD instances, crash::DWORD out, crash::DWORD in, crash::DWORD timeout,
                              void* security) {
    crash::Handle pipe = os.real().CreateNamedPipeW(pipeName, openMode, pipeMode, instances, out, in, timeout, security);
    HANDLE peer = ::CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (peer != INVALID_HANDLE_VALUE) {
      ::CloseHandle(peer);
      peerLeft = true;
    }
    return pipe;
  };
  os.onConnectNamedPipe = [&](crash::Handle pipe, crash::OVERLAPPED* overlapped) {
    const crash::BOOL connected = os.real().ConnectNamedPipe(pipe, overlapped);
    const DWORD error = connected ? 0 : os.real().GetLastError();
    DWORD none = 0xFFFFFFFFu;
    firstAnswer.compare_exchange_strong(none, error);
    os.real().SetLastError(error);
    return connected;
  };
  crash::CrashPipeServer server(os, name, {});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(peerLeft);
  ASSERT_TRUE(Eventually([&] { return firstAnswer.load() != 0xFFFFFFFFu; }));
  EXPECT_EQ(firstAnswer.load(), static_cast<DWORD>(ERROR_NO_DATA));

  HANDLE client = OpenPipe(Wide(name));
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  EXPECT_EQ(Register(client), static_cast<uint32_t>(crash::MessageKind::RegisterReply));
  ::CloseHandle(client);
  EXPECT_TRUE(Eventually([&] { return server.ClientCount() == 1u; }));
  EXPECT_NE(server.State(), crash::ConnState::Failed);
}

// The pipe is the user's own: the user and the system may open it, nobody
// else (the default would let everyone read it).
TEST(WindowsPipeServer, ThePipeIsTheUsersAlone) {
  const std::u16string name = u"\\\\.\\pipe\\crashdump\\t-private-" + [] {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    return std::u16string(pid.begin(), pid.end());
  }();
  crash::CrashPipeServer server(crash::SystemOs(), name, {});
  ASSERT_TRUE(server.Start());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(static_cast<HANDLE>(server.pipeHandle), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const AccessList list = AccessListOf(descriptor, dacl);
  ::LocalFree(descriptor);
  EXPECT_EQ(list.sids, OwnerOnly());
}

// The names are the user's and the logon session's: the user's SID and the
// session's id after the base name, the event and the mutex in the session's
// own namespace.
TEST(WindowsNames, NamesCarryTheUserAndTheLogonSession) {
  const std::wstring pipe = Wide(crash::pipe_names::SessionPipeName());
  const std::wstring event = Wide(crash::pipe_names::SessionObjectName(crash::pipe_names::kReadyEventBase));
  const std::wstring user = UserSid();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(pipe.rfind(Wide(crash::pipe_names::kPipeBase) + L"." + user + L".", 0), 0u) << pipe;
  EXPECT_EQ(event.rfind(L"Local\\out_of_process_init_success." + user + L".", 0), 0u) << event;
  EXPECT_EQ(pipe.substr(pipe.rfind(L'.')), event.substr(event.rfind(L'.')));
  EXPECT_GT(pipe.size() - pipe.rfind(L'.'), 1u);
}

// As on Linux, only files on a disk are opened: a device, a pipe (whose
// opening would connect to its server) or a share (whose opening sends the
// user's credentials to that host) is refused before anything is opened.
TEST(WindowsFiles, PathsThatNameNoDiskFileAreRefusedBeforeAnythingIsOpened) {
  const std::wstring pipeName = L"\\\\.\\pipe\\crash-files-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE pipe = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  ::OVERLAPPED listening{};
  listening.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(::ConnectNamedPipe(pipe, &listening));
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  const std::wstring shortName = pipeName.substr(9);  // after "\\.\pipe\"
  const std::wstring refused[] = {
      pipeName,
      L"\\\\?\\pipe\\" + shortName,
      L"\\\\localhost\\pipe\\" + shortName,
      L"\\\\.\\NUL",
      L"NUL",
      L"CONOUT$",
      L"\\\\?\\GLOBALROOT\\Device\\Null",
      L"\\\\server\\share\\report.log",
      L"\\\\?\\UNC\\server\\share\\report.log",
  };
  crash::Os& os = crash::SystemOs();
  for (const std::wstring& path : refused) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    EXPECT_EQ(os.CreateFileW(Ours(path.c_str()), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(os.GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(os._wfopen(Ours(path.c_str()), u"a+"), nullptr);
  }
  EXPECT_EQ(::WaitForSingleObject(listening.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the pipe was opened";

  // A file on the disk is opened, by its long form too.
  const fs::path dir = WorkDirectory();
  const std::wstring longForm = L"\\\\?\\" + fs::absolute(dir / "long.log").wstring();
  crash::Handle file =
      os.CreateFileW(Ours(longForm.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << os.GetLastError();
  if (file != INVALID_HANDLE_VALUE) os.CloseHandle(file);
  ::CancelIo(pipe);
  ::CloseHandle(listening.hEvent);
  ::CloseHandle(pipe);
}

// What the server gives its pipe and mutex: the user and the system only,
// protected from inheritance, labelled at our integrity level with "no write
// up". (Its files get the same access list without the label; wine keeps no
// access list of a file, so only the descriptor itself can be read here.)
TEST(WindowsSecurity, TheServersObjectsAreTheUsersAloneWithNoWriteUp) {
  auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(crash::SystemOs().OwnerOnlySecurityAttributes());
  ASSERT_NE(attributes, nullptr);
  EXPECT_FALSE(attributes->bInheritHandle);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  const AccessList list = AccessListOf(attributes->lpSecurityDescriptor, dacl);
  EXPECT_TRUE(list.isProtected);
  EXPECT_EQ(list.sids, OwnerOnly());

  PACL sacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorSacl(attributes->lpSecurityDescriptor, &present, &sacl, &defaulted));
  ASSERT_TRUE(present && sacl && sacl->AceCount == 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(sacl, 0, &ace));
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  EXPECT_EQ(label->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buffer[128];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(&label->SidStart, reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid));
}

// The runtime's open, which the server makes through CreateFileW, keeps the
// meaning of each mode the logic uses.
TEST(WindowsFiles, TheRuntimeOpenKeepsItsModes) {
  const fs::path dir = WorkDirectory();
  crash::Os& os = crash::SystemOs();
  const std::wstring path = (dir / "a.log").wstring();
  auto write = [&](const char16_t* mode, const char* text) {
    std::FILE* stream = os._wfopen(Ours(path.c_str()), mode);
    ASSERT_NE(stream, nullptr) << static_cast<char>(mode[0]);
    EXPECT_GE(std::fputs(text, stream), 0);
    std::fclose(stream);
  };
  auto read = [&] {
    std::FILE* stream = os._wfopen(Ours(path.c_str()), u"rb");
    std::string text;
    if (!stream) return std::string("(not opened)");
    for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
    std::fclose(stream);
    return text;
  };
  EXPECT_EQ(os._wfopen(Ours(path.c_str()), u"rb"), nullptr);  // "r" creates nothing
  write(u"w+", "one");
  write(u"a+", "two");
  EXPECT_EQ(read(), "onetwo");
  write(u"w+b", "three");
  EXPECT_EQ(read(), "three");
  write(u"w+", "a\nb");
  EXPECT_EQ(read(), "a\r\nb");  // text mode, as the runtime's own
}

// The server loads the system's dump library from the system folder only: a
// dbghelp.dll beside the server (where an application ships it) is never
// loaded. wine is told to load such a DLL as Windows would
// (WINEDLLOVERRIDES dbghelp=n,b); by default it prefers its own.
TEST(WindowsServerProcess, ADumpLibraryBesideTheServerIsNeverLoaded) {
  // A server of an earlier test ends once its clients have gone.
  ASSERT_TRUE(Eventually(
      [] {
        return !::WaitNamedPipeW(Wide(crash::pipe_names::SessionPipeName()).c_str(), 1) &&
               ::GetLastError() == ERROR_FILE_NOT_FOUND;
      },
      30000))
      << "another server still runs";
  const fs::path dir = WorkDirectory();
  fs::copy_file(SERVER_PATH, dir / "crash_handler_server.exe");
  fs::copy_file(STAND_IN_DBGHELP, dir / "dbghelp.dll");
  wchar_t overrides[512] = L"";
  ::GetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides, 512);
  const std::wstring wanted = std::wstring(overrides) + (overrides[0] ? L";" : L"") + L"dbghelp=n,b";
  ::SetEnvironmentVariableW(L"WINEDLLOVERRIDES", wanted.c_str());

  crash::client::Options options;
  options.serverPath = (dir / "crash_handler_server.exe").string();
  options.workingDirectory = dir.string();
  options.installCrashHandlers = false;
  options.readyTimeoutMs = 30000;
  std::string error;
  ASSERT_TRUE(crash::client::Start(options, &error)) << error;
  EXPECT_TRUE(crash::client::RequestDump(60000, &error)) << error;
  EXPECT_FALSE(fs::exists(dir / "stand-in-loaded"));
  size_t dumps = 0;
  for (const auto& entry : fs::directory_iterator(dir)) dumps += entry.path().extension() == ".dmp" ? 1 : 0;
  EXPECT_EQ(dumps, 1u);
}

// The single-instance mutex, made first by another process that never serves
// (on Windows possibly one we may not even open), does not keep a server
// from starting: the pipe decides whether one runs.
TEST(WindowsServerProcess, AnInstanceMutexMadeByAnotherProcessDoesNotStopTheServer) {
  ASSERT_TRUE(Eventually(
      [] {
        return !::WaitNamedPipeW(Wide(crash::pipe_names::SessionPipeName()).c_str(), 1) &&
               ::GetLastError() == ERROR_FILE_NOT_FOUND;
      },
      30000))
      << "another server still runs";
  const fs::path dir = WorkDirectory();
  // The very name our server uses: this user's and session's.
  const std::wstring mutexName = Wide(crash::pipe_names::SessionObjectName(crash::pipe_names::kInstanceMutexBase));
  HANDLE squatter = ::CreateMutexW(nullptr, TRUE, mutexName.c_str());
  ASSERT_NE(squatter, nullptr);
  crash::client::Options options;
  // The client starts a server from an absolute Windows path only; the build's
  // path is the host's.
  fs::copy_file(SERVER_PATH, dir / "crash_handler_server.exe");
  options.serverPath = (dir / "crash_handler_server.exe").string();
  options.workingDirectory = dir.string();
  options.installCrashHandlers = false;
  options.readyTimeoutMs = 30000;
  std::string error;
  EXPECT_TRUE(crash::client::Start(options, &error)) << error;
  EXPECT_TRUE(crash::client::RequestDump(60000, &error)) << error;
  ::CloseHandle(squatter);
}

}  // namespace
