// Windows dumps as dbghelp writes them: the fixture's child dies of an access
// violation in crash_in_named_function, its parent writes the dump by handle,
// and dumpinfo's reader must report the system, the exception, the faulting
// context, the threads, the modules and the memory of that real process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/dumpinfo/minidump_reader.h"

namespace crash {
namespace {

using dumpinfo::MinidumpReader;

constexpr DWORD kWaitMs = 120000;
constexpr uint64_t kFaultAddress = 0x40;  // where the fixture writes
constexpr uint32_t kPlatformWin32Nt = 2;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kContextAmd64 = 0x00100000;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::wstring Wide(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A build-tree path as this process can open it: under wine an absolute Unix
// path is reached through drive Z:.
std::string HostPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return Lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

struct Finished {
  bool started = false;
  DWORD exitCode = 0;
  std::string output;
};

// Runs `program arguments` to its end (or kWaitMs) and collects its standard output.
Finished RunToEnd(const std::string& program, const std::string& arguments) {
  Finished result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
  UniqueHandle reader(readEnd), writer(writeEnd);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command = Wide("\"" + program + "\" " + arguments);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    return result;
  }
  result.started = true;
  UniqueHandle process(info.hProcess), thread(info.hThread);
  writer.reset();
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) result.output.append(buffer, got);
  if (::WaitForSingleObject(info.hProcess, kWaitMs) != WAIT_OBJECT_0) ::TerminateProcess(info.hProcess, 1);
  ::GetExitCodeProcess(info.hProcess, &result.exitCode);
  return result;
}

// What the fixture's parent says about the child it dumped.
struct Crash {
  unsigned long pid = 0, tid = 0, exitCode = 0, waiter = 0;
  unsigned long long function = 0;
};

bool ParseCrash(const std::string& output, Crash* crash) {
  const size_t at = output.find("DUMPED ");
  return at != std::string::npos &&
         std::sscanf(output.c_str() + at, "DUMPED pid=%lu tid=%lu exit=0x%lx function=0x%llx waiter=%lu", &crash->pid,
                     &crash->tid, &crash->exitCode, &crash->function, &crash->waiter) == 5;
}

struct DumpKind {
  const char* name;
  const char* argument;  // the fixture's dump option
  bool full;
};

void PrintTo(const DumpKind& kind, std::ostream* os) { *os << kind.name; }

class WindowsDumpTest : public ::testing::TestWithParam<DumpKind> {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    const DWORD n = ::GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    char name[64];
    std::snprintf(name, sizeof name, "windows-dump-%lu-%s.dmp", ::GetCurrentProcessId(), GetParam().name);
    std::string dir;
    for (DWORD i = 0; i < n; ++i) dir.push_back(static_cast<char>(temp[i]));  // wine's temp path is ASCII
    path_ = dir + name;

    const Finished run = RunToEnd(HostPath(FIXTURE_PATH), "dump \"" + path_ + "\" " + GetParam().argument);
    ASSERT_TRUE(run.started) << "cannot start " << FIXTURE_PATH << ": error " << ::GetLastError();
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    ASSERT_TRUE(ParseCrash(run.output, &crash_)) << run.output;
    std::string error;
    ASSERT_TRUE(dump_.Open(path_, &error)) << error;
  }
  void TearDown() override {
    dump_ = MinidumpReader();
    ::DeleteFileW(Wide(path_).c_str());
  }

  const dumpinfo::ThreadInfo* Thread(uint32_t id) const {
    for (const auto& t : dump_.threads()) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

  std::string path_;
  Crash crash_;
  MinidumpReader dump_;
};

TEST_P(WindowsDumpTest, SystemIsWindowsNtOnX86_64AsThisMachineReportsIt) {
  EXPECT_EQ(crash_.exitCode, 0xC0000005u) << "the child ends with its own exception code";
  ASSERT_TRUE(dump_.systemInfo());
  const auto& si = *dump_.systemInfo();
  EXPECT_EQ(si.architecture, kArchitectureAmd64);
  EXPECT_EQ(si.platformId, kPlatformWin32Nt);

  // The version the system reports to a process (the true one, not the one
  // an application without a manifest is told).
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtlGetVersion, nullptr);
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_EQ(rtlGetVersion(&version), 0);
  EXPECT_EQ(si.majorVersion, version.dwMajorVersion);
  EXPECT_EQ(si.minorVersion, version.dwMinorVersion);
  EXPECT_EQ(si.buildNumber, version.dwBuildNumber);
  std::string csd;
  for (const wchar_t* c = version.szCSDVersion; *c; ++c) csd.push_back(static_cast<char>(*c));
  EXPECT_EQ(si.csdVersion, csd);
  EXPECT_EQ(si.productType, version.wProductType);

  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  EXPECT_EQ(si.processorCount, std::min<DWORD>(system.dwNumberOfProcessors, 255));
  ASSERT_TRUE(dump_.processId());
  EXPECT_EQ(*dump_.processId(), crash_.pid);
}

TEST_P(WindowsDumpTest, ExceptionIsTheWriteAccessViolationInTheNamedFunction) {
  ASSERT_TRUE(dump_.exception());
  const auto& x = *dump_.exception();
  EXPECT_EQ(x.code, 0xC0000005u);
  EXPECT_EQ(x.threadId, crash_.tid);
  ASSERT_GE(x.numberParameters, 2u);
  EXPECT_EQ(x.parameters[0], 1u) << "a write";
  EXPECT_EQ(x.parameters[1], kFaultAddress);
  const auto fault = dumpinfo::AccessFaultOf(x, kPlatformWin32Nt);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->operation, "write");
  EXPECT_EQ(fault->address, kFaultAddress);

  // The context at the fault: in the function, a few instructions in (its
  // prologue, then the store).
  const auto& r = x.registers;
  EXPECT_EQ(r.contextFlags & kContextAmd64, kContextAmd64);
  EXPECT_GE(r.rip, crash_.function);
  EXPECT_LT(r.rip, crash_.function + 32);
  EXPECT_EQ(x.address, r.rip);
  EXPECT_EQ(r.cs & 3, 3u) << "user mode";
  // The store's target register holds the faulting address.
  const uint64_t gprs[] = {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.r8, r.r9, r.r10, r.r11};
  EXPECT_NE(std::find(std::begin(gprs), std::end(gprs), kFaultAddress), std::end(gprs));

  // rsp and rbp lie in the crashing thread's stack as the dump holds it.
  const auto* thread = Thread(x.threadId);
  ASSERT_NE(thread, nullptr) << "the crashing thread is in the thread list";
  ASSERT_GT(thread->stackSize, 0u);
  for (uint64_t pointer : {r.rsp, r.rbp}) {
    EXPECT_GE(pointer, thread->stackStart);
    EXPECT_LT(pointer, thread->stackStart + thread->stackSize);
  }
  EXPECT_GE(r.rbp, r.rsp);
}

TEST_P(WindowsDumpTest, ThreadsModulesAndMemoryAreTheChildsOwn) {
  EXPECT_NE(Thread(crash_.tid), nullptr);
  EXPECT_NE(Thread(crash_.waiter), nullptr) << "the waiting thread is listed too";
  for (const auto& t : dump_.threads()) {
    EXPECT_EQ(t.registers.contextFlags & kContextAmd64, kContextAmd64) << "thread " << t.id;
    EXPECT_NE(t.teb, 0u) << "thread " << t.id;
    std::vector<uint8_t> stack;
    EXPECT_TRUE(dump_.ReadMemory(t.stackStart, t.stackSize, &stack)) << "the stack of thread " << t.id;
  }

  // The names are UTF-16 in the file; the executable comes first.
  ASSERT_FALSE(dump_.modules().empty());
  const auto& main = dump_.modules().front();
  EXPECT_EQ(BaseName(main.path), "windows_crash_fixture.exe") << main.path;
  EXPECT_LE(main.base, crash_.function);
  EXPECT_LT(crash_.function, main.base + main.size);
  std::vector<std::string> names;
  for (const auto& m : dump_.modules()) names.push_back(BaseName(m.path));
  for (const char* system : {"ntdll.dll", "kernel32.dll"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), system), names.end()) << system;
  }

  std::vector<uint8_t> code;
  const bool full = GetParam().full;
  EXPECT_EQ(std::any_of(dump_.memory().begin(), dump_.memory().end(), [](const auto& m) { return m.full; }), full);
  EXPECT_EQ((dump_.flags() & 2) != 0, full) << "MiniDumpWithFullMemory";
  if (full) {
    // All memory, the code that faulted among it. (The handle data asked for
    // as well is not checked: wine's dbghelp writes none.)
    EXPECT_TRUE(dump_.ReadMemory(dump_.exception()->registers.rip, 16, &code));
  }
}

TEST_P(WindowsDumpTest, DumpinfoNamesWhatHappened) {
  const std::string text = dumpinfo::DescribeText(dump_);
  for (const char* expected :
       {"architecture 9 (x86-64)", "platform 0x2 (Windows NT)", "code 0xc0000005 (EXCEPTION_ACCESS_VIOLATION)",
        "access violation: write at 0x40", "windows_crash_fixture.exe"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // dumpinfo.exe prints what the reader describes.
  const Finished json = RunToEnd(HostPath(DUMPINFO_PATH), "--json \"" + path_ + "\"");
  ASSERT_TRUE(json.started);
  EXPECT_EQ(json.exitCode, 0u);
  std::string output = json.output;  // the console's line ends
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  EXPECT_EQ(output, dumpinfo::DescribeJson(dump_));
  EXPECT_NE(json.output.find("\"access\":{\"operation\":\"write\",\"address\":\"0x40\"}"), std::string::npos)
      << json.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowsDumpTest,
                         ::testing::Values(DumpKind{"Normal", "", false}, DumpKind{"FullMemory", "full", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace crash
