// Processes and files of the Linux layer: opening another process, reading its
// memory, and the Windows error numbers that failures report.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/peer_socket.h"
#include "tests/platform/platform_test_support.h"

namespace crash::platform_test {
namespace {

Os& os() { return SystemOs(); }

// PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, what a dump needs.
constexpr DWORD kReadAccess = 0x0010 | 0x0400;

// The bytes the peer's "memory" part writes into its page.
unsigned char PatternAt(size_t i) { return static_cast<unsigned char>((i * 7 + 3) & 0xFF); }

struct MemoryRead {
  const char* label;
  long offsetPages;    // start, in pages from the mapping...
  long offsetBytes;    // ...plus bytes
  size_t size;
  BOOL ok;
  size_t bytesRead;    // -1 (SIZE_MAX) stands for the whole size
  DWORD error;
};

// The peer maps two pages and unmaps the second; reads around that end.
TEST(ReadProcessMemory, ReportsTheBytesCopiedUpToTheEndOfAMapping) {
  Peer peer({"memory"});
  std::istringstream line(peer.ReadLine());
  uintptr_t base = 0;
  long page = 0;
  line >> std::hex >> base >> std::dec >> page;
  ASSERT_NE(base, 0u);
  ASSERT_GT(page, 0);
  OwnedHandle process(os().OpenProcess(kReadAccess, FALSE, static_cast<DWORD>(peer.pid())));
  ASSERT_TRUE(process.get()) << os().GetLastError();

  const size_t whole = static_cast<size_t>(-1);
  const MemoryRead cases[] = {
      {"whole page", 0, 0, static_cast<size_t>(page), TRUE, whole, 0},
      {"across the end", 1, -16, 64, TRUE, 16, 0},
      {"last byte and beyond", 1, -1, 2, TRUE, 1, 0},
      {"beyond the end", 1, 0, 16, FALSE, 0, ERROR_PARTIAL_COPY},
      {"nothing asked", 1, 0, 0, TRUE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t offset = static_cast<size_t>(c.offsetPages * page + c.offsetBytes);
    std::vector<unsigned char> buffer(c.size + 1, 0xEE);
    SIZE_T bytesRead = 12345;
    const BOOL ok = os().ReadProcessMemory(process.get(), reinterpret_cast<const void*>(base + offset), buffer.data(),
                                           c.size, &bytesRead);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(os().GetLastError(), c.error);
    }
    const size_t expected = c.bytesRead == whole ? c.size : c.bytesRead;
    ASSERT_EQ(bytesRead, expected);
    for (size_t i = 0; i < expected; ++i) ASSERT_EQ(buffer[i], PatternAt(offset + i)) << "byte " << i;
  }

  // Once the process has ended its memory is never reported, even if the
  // number is reused.
  peer.CloseStdin();
  ASSERT_TRUE(ExitedCleanly(peer.Wait()));
  unsigned char byte = 0;
  SIZE_T bytesRead = 1;
  EXPECT_FALSE(os().ReadProcessMemory(process.get(), reinterpret_cast<const void*>(base), &byte, 1, &bytesRead));
  EXPECT_EQ(os().GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(bytesRead, 0u);
}

TEST(ReadProcessMemory, ReadsThisProcessThroughGetCurrentProcess) {
  const char text[] = "our own memory";
  char copy[sizeof text] = {};
  SIZE_T bytesRead = 0;
  ASSERT_TRUE(os().ReadProcessMemory(os().GetCurrentProcess(), text, copy, sizeof text, &bytesRead));
  EXPECT_EQ(bytesRead, sizeof text);
  EXPECT_STREQ(copy, text);
}

TEST(ReadProcessMemory, ClosedProcessHandleIsRefused) {
  Peer peer({"wait-stdin"});
  Handle process = os().OpenProcess(kReadAccess, FALSE, static_cast<DWORD>(peer.pid()));
  ASSERT_TRUE(process);
  ASSERT_TRUE(os().CloseHandle(process));
  char byte;
  SIZE_T bytesRead = 1;
  EXPECT_FALSE(os().ReadProcessMemory(process, &byte, &byte, 1, &bytesRead));
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(bytesRead, 0u);
}

// Windows code may close what GetCurrentProcess returned (there it is a
// pseudo-handle, and closing it does nothing); the server's own process must
// stay reachable afterwards.
TEST(GetCurrentProcess, StaysUsableAfterSomeoneClosesIt) {
  os().CloseHandle(os().GetCurrentProcess());
  const char text[] = "still here";
  char copy[sizeof text] = {};
  SIZE_T bytesRead = 0;
  EXPECT_TRUE(os().ReadProcessMemory(os().GetCurrentProcess(), text, copy, sizeof text, &bytesRead))
      << os().GetLastError();
  EXPECT_EQ(bytesRead, sizeof text);
}

// A pid that names no process: one past the largest the kernel hands out,
// and one whose process has ended and been reaped.
TEST(OpenProcess, ProcessThatDoesNotExistGivesInvalidParameter) {
  long pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  for (const DWORD pid : {static_cast<DWORD>(pidMax), static_cast<DWORD>(child), DWORD{0}}) {
    SCOPED_TRACE(pid);
    os().SetLastError(ERROR_SUCCESS);
    Handle process = os().OpenProcess(kReadAccess, FALSE, pid);
    if (process && pid == static_cast<DWORD>(child)) {
      os().CloseHandle(process);  // the number was handed out again at once
      continue;
    }
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// The width of a process is read from its executable: a program of ours is
// as wide as we are (this build is 64-bit, so no WOW64); a program its user
// may run but not read cannot be told (the kernel makes it undumpable, too),
// nor a process that has ended, whose executable is gone from /proc.
TEST(IsWow64Process, ReadsTheExecutablesClassAndTellsWhenItCannot) {
  static_assert(sizeof(void*) == 8, "the Linux tests run in a 64-bit build");
  BOOL wow64 = TRUE;
  ASSERT_TRUE(os().IsWow64Process(os().GetCurrentProcess(), &wow64)) << os().GetLastError();
  EXPECT_FALSE(wow64);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("wow64-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path sleeper = dir / "sleep";
  std::filesystem::copy_file("/bin/sleep", sleeper, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(sleeper.c_str(), 0111), 0);  // run, never read
  struct Case {
    const char* what;
    bool unreadable;
    bool ended;
    BOOL ok;
    DWORD error;
  };
  // Root reads every file: its answer for the unreadable program is the width.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"our own program", false, false, TRUE, ERROR_SUCCESS},
      {"a program we may not read", true, false, root ? TRUE : FALSE, root ? ERROR_SUCCESS : ERROR_ACCESS_DENIED},
      {"an ended process", false, true, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ended) ::_exit(0);
      if (c.unreadable) ::execl(sleeper.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      ::pause();
      ::_exit(0);
    }
    Handle process = os().OpenProcess(kReadAccess | SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr) << os().GetLastError();
    if (c.ended) {
      ASSERT_EQ(os().WaitForSingleObject(process, 10000), WAIT_OBJECT_0);  // ended, not yet reaped
    } else if (c.unreadable) {
      // Until the child has made the call, /proc shows our own program.
      const std::string exe = "/proc/" + std::to_string(child) + "/exe";
      std::error_code error;
      for (int i = 0; i < 1000 && std::filesystem::read_symlink(exe, error) != sleeper; ++i) ::usleep(1000);
    }
    wow64 = 2;
    EXPECT_EQ(os().IsWow64Process(process, &wow64), c.ok);
    EXPECT_EQ(os().GetLastError(), c.error);
    if (c.ok) {
      EXPECT_EQ(wow64, FALSE);
    }
    os().CloseHandle(process);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Descriptors and started processes.

std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return open;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0) open[fd] = target;
  }
  ::closedir(dir);
  return open;
}

void NoteCall(void*, uint8_t) {}

// A process started later (the server starts none, but whatever else lives in
// it might) must not inherit a write end of the mutex's pipe: the client would
// never see the server's end. So no descriptor of the layer may be inherited.
TEST(Descriptors, NoneIsInheritedByAProcessStartedLater) {
  const auto before = OpenDescriptors();

  Peer bystander({"wait-stdin"});
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle mutex(os().CreateMutexW(nullptr, TRUE, nullptr));
  OwnedHandle named(os().CreateMutexW(nullptr, TRUE, u"inherit-lock"));
  ASSERT_TRUE(named.get());
  const std::string pipeName = UniquePipeName("inherit");
  OwnedHandle pipe(os().CreateNamedPipeW(Wide(pipeName).c_str(),
                                         PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 512, 512, 0, nullptr));
  ScopedFd client(ConnectToPipe(pipeName));
  OVERLAPPED io{};
  ASSERT_FALSE(os().ConnectNamedPipe(pipe.get(), &io));
  ASSERT_EQ(os().GetLastError(), ERROR_PIPE_CONNECTED);
  OwnedHandle process(os().OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(bystander.pid())));
  ASSERT_TRUE(process.get());
  Handle wait = nullptr;
  ASSERT_TRUE(os().RegisterWaitForSingleObject(&wait, event.get(), NoteCall, nullptr, INFINITE, WT_EXECUTEDEFAULT));
  char folder[] = "/tmp/platform-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  OwnedHandle file(os().CreateFileW(Wide(std::string(folder) + "/file").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);

  std::map<int, std::string> made;
  for (const auto& [fd, target] : OpenDescriptors()) {
    auto it = before.find(fd);
    if (it == before.end() || it->second != target) made[fd] = target;
  }
  EXPECT_GE(made.size(), 8u);

  Peer later({"descriptors"});
  int inherited = 0;
  for (std::string line; (line = later.ReadLine()) != "end";) {
    ASSERT_FALSE(line.empty()) << "the peer ended early";
    const auto space = line.find(' ');
    const int fd = std::atoi(line.substr(0, space).c_str());
    auto it = made.find(fd);
    if (it != made.end() && it->second == line.substr(space + 1)) {
      ADD_FAILURE() << "inherited descriptor " << line;
      ++inherited;
    }
  }
  EXPECT_EQ(inherited, 0);
  EXPECT_TRUE(os().UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------
// Files.

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/platform-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::u16string Path(const std::string& leaf) const { return Wide(dir_ + "/" + leaf); }
  void MakeFile(const std::string& leaf, const std::string& content) {
    std::ofstream(dir_ + "/" + leaf, std::ios::binary) << content;
  }

  std::string dir_;
};

struct CreateCase {
  const char* label;
  const char* leaf;         // below the test's folder
  DWORD disposition;
  bool succeeds;
  DWORD error;              // GetLastError after the call
};

void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.label; }

class CreateFileOutcome : public FileTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateFileOutcome, ReportsTheWindowsError) {
  const auto& param = GetParam();
  MakeFile("existing", "old content");
  ASSERT_EQ(::mkdir((dir_ + "/folder").c_str(), 0755), 0);

  OwnedHandle file(os().CreateFileW(Path(param.leaf).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    param.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD error = os().GetLastError();
  EXPECT_EQ(file.get() != INVALID_HANDLE_VALUE, param.succeeds);
  EXPECT_NE(file.get(), nullptr);
  EXPECT_EQ(error, param.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFileOutcome,
    ::testing::Values(CreateCase{"NewOnExisting", "existing", CREATE_NEW, false, ERROR_FILE_EXISTS},
                      CreateCase{"NewOnMissing", "fresh", CREATE_NEW, true, ERROR_SUCCESS},
                      CreateCase{"OpenMissingFile", "missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
                      CreateCase{"OpenInMissingFolder", "nowhere/missing", OPEN_EXISTING, false,
                                 ERROR_PATH_NOT_FOUND},
                      CreateCase{"AlwaysOnExisting", "existing", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
                      CreateCase{"OpenAlwaysOnMissing", "fresh", OPEN_ALWAYS, true, ERROR_SUCCESS},
                      CreateCase{"OpenAFolder", "folder", OPEN_EXISTING, false, ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FileTest, WrittenBytesReadBackWithTheirSize) {
  const std::u16string path = Path("data.bin");
  const std::string content = "line one\nline two\n";
  {
    OwnedHandle file(
        os().CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(os().WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    EXPECT_EQ(written, content.size());
  }
  OwnedHandle file(os().CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  int64_t size = 0;
  ASSERT_TRUE(os().GetFileSizeEx(file.get(), &size));
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));
  char buffer[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(os().ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), content);
  // At the end a read succeeds with nothing, as on Windows.
  ASSERT_TRUE(os().ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u);
}

TEST_F(FileTest, CreateAlwaysEmptiesAnExistingFile) {
  MakeFile("existing", "old content");
  OwnedHandle file(os().CreateFileW(Path("existing").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  int64_t size = -1;
  ASSERT_TRUE(os().GetFileSizeEx(file.get(), &size));
  EXPECT_EQ(size, 0);
}

}  // namespace
}  // namespace crash::platform_test
