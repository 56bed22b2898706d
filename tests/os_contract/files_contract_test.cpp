// Files and their error numbers, code pages, run-time loaded modules, time
// and the machine's figures, as the dump, context and report logic rely on them.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "tests/os_contract/contract_support.h"

namespace crash::os_contract {
namespace {

// Checks an Os against Win32 results and error numbers: files, locks, text conversion, loaded
// modules and machine figures. Each FileContract test works under dir_, a path built from the
// process id and test name; SetUp clears it but does not create it, so a test makes the directory
// before it puts files there. Most checks go through os(), with std::filesystem as a second
// witness of what is on disk. The other suites are plain aliases of OsContract and need no
// directory. A last error is read right after the call it belongs to, before another Os call can
// replace it.
class FileContract : public OsContract {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / UniqueName(CurrentTestName());
    // A process id can come round again, so leftovers of a run that was cut short may sit here;
    // CREATE_NEW and the ERROR_SUCCESS checks need a clean start.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot turn a passed
    // test into a failed one.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A path in the test's directory, with the system's separators.
  // (A narrow std::filesystem::path is in the ANSI code page on Windows.)
  std::u16string In(const std::string& name) const {
    // An empty name gives the directory itself with a trailing separator, which is how the tests
    // create it. Going through UTF-16 keeps names such as the accented log file intact.
    return (dir_ / std::filesystem::path(Wide(name))).make_preferred().u16string();
  }

  // The caller owns the handle. Only reading is shared, so a handle with write access must be
  // closed before the same file is opened again; hence the Owned scopes in the tests.
  Handle Create(const std::u16string& path, DWORD disposition, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return os().CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  }

  std::filesystem::path dir_;
};

TEST_P(FileContract, DirectoriesAreCreatedWithTheirParentsOnce) {
  const std::u16string nested = In("a/b/c");
  // The error number is the return value here, not something to fetch with GetLastError. One call
  // makes four levels, since the test's directory is missing too.
  EXPECT_EQ(os().SHCreateDirectoryExW(nullptr, nested.c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b" / "c"));
  // A folder that is already there is reported as an error, so a caller that only wants it to
  // exist must accept both results.
  EXPECT_EQ(os().SHCreateDirectoryExW(nullptr, nested.c_str(), nullptr), static_cast<int>(ERROR_ALREADY_EXISTS));
}

TEST_P(FileContract, CreateOpenMoveAndDeleteReportTheWindowsErrors) {
  ASSERT_EQ(os().SHCreateDirectoryExW(nullptr, In("").c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  const std::u16string file = In("one.txt");
  const std::u16string other = In("two.txt");

  // The two errors tell a missing file from a missing folder: the test's directory exists, so the
  // first open lacks only the file, while CREATE_ALWAYS below lacks a parent, which it does not
  // make.
  EXPECT_EQ(Create(file, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Create(In("missing/one.txt"), CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().GetLastError(), ERROR_PATH_NOT_FOUND);

  {
    // The scope closes this writing handle before the later opens, which share only reading and
    // would otherwise meet a sharing violation.
    Owned created(os(), Create(file, CREATE_NEW));
    ASSERT_TRUE(created) << os().GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(os().WriteFile(created.get(), "twelve bytes", 12, &written, nullptr));
    EXPECT_EQ(written, 12u);
    int64_t size = 0;
    ASSERT_TRUE(os().GetFileSizeEx(created.get(), &size));
    EXPECT_EQ(size, 12);
  }
  EXPECT_EQ(Create(file, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_EXISTS);
  {
    Owned opened(os(), Create(file, OPEN_EXISTING, GENERIC_READ));
    ASSERT_TRUE(opened);
    char buffer[32];
    DWORD got = 0;
    ASSERT_TRUE(os().ReadFile(opened.get(), buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "twelve bytes");
  }
  {
    Owned emptied(os(), Create(file, CREATE_ALWAYS));
    ASSERT_TRUE(emptied);
    EXPECT_EQ(os().GetLastError(), ERROR_ALREADY_EXISTS);  // CREATE_ALWAYS says it replaced a file
    // Starts at -1 so that a call which succeeds without storing a size is noticed; the file held
    // 12 bytes before CREATE_ALWAYS cut it to 0.
    int64_t size = -1;
    ASSERT_TRUE(os().GetFileSizeEx(emptied.get(), &size));
    EXPECT_EQ(size, 0);
  }

  { Owned second(os(), Create(other, CREATE_NEW)); }
  EXPECT_FALSE(os().MoveFileExW(file.c_str(), other.c_str(), 0));
  // A move onto an existing file gives ERROR_ALREADY_EXISTS, whereas CREATE_NEW above gives
  // ERROR_FILE_EXISTS; code that checks for one will not recognise the other.
  EXPECT_EQ(os().GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(os().MoveFileExW(file.c_str(), other.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "one.txt"));

  // The first delete also shows that the move left a file under the new name; the second finds
  // nothing.
  EXPECT_TRUE(os().DeleteFileW(other.c_str()));
  EXPECT_FALSE(os().DeleteFileW(other.c_str()));
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_P(FileContract, WfopenAndFileNames) {
  ASSERT_EQ(os().SHCreateDirectoryExW(nullptr, In("").c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  // The escapes are UTF-8 for accented letters; with the space they show that the name reaches the
  // file system unharmed.
  const std::u16string file = In("log \xC3\xA9t\xC3\xA9.txt");
  std::FILE* out = os()._wfopen(file.c_str(), u"w+");
  ASSERT_NE(out, nullptr);
  std::fputs("line\n", out);
  std::fclose(out);
  // "a+" must keep the first line and write after it; "w+" here would leave only "more".
  std::FILE* appended = os()._wfopen(file.c_str(), u"a+");
  ASSERT_NE(appended, nullptr);
  std::fputs("more\n", appended);
  std::fclose(appended);
  std::FILE* in = os()._wfopen(file.c_str(), u"rb");
  ASSERT_NE(in, nullptr);
  char buffer[32] = {};
  const size_t got = std::fread(buffer, 1, sizeof buffer, in);
  std::fclose(in);
  // "rb" reads what text mode wrote: Windows writes "\r\n".
  std::string text(buffer, got);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text, "line\nmore\n");
  EXPECT_EQ(os()._wfopen(In("missing/x.txt").c_str(), u"rb"), nullptr);

  EXPECT_EQ(std::u16string(os().PathFindFileNameW(file.c_str())), Wide("log \xC3\xA9t\xC3\xA9.txt"));
  const std::u16string bare = u"name.dmp";
  // Compares pointers, not text: the result points into the argument, and without a separator it
  // is the argument itself. It is therefore valid only as long as that string.
  EXPECT_EQ(os().PathFindFileNameW(bare.c_str()), bare.c_str());

  WCHAR self[4096];
  const DWORD length = os().GetModuleFileNameW(nullptr, self, 4096);
  ASSERT_GT(length, 0u);
  // The stem drops an extension such as ".exe". The expected name is the test program's own, so
  // renaming the program means changing this line.
  EXPECT_EQ(std::filesystem::path(std::u16string(self, length)).stem().string(), "os_contract_tests");
}

// The pending-report queue lists its records by pattern; "." and ".." never
// appear, a folder is marked as one, and the end is ERROR_NO_MORE_FILES.
TEST_P(FileContract, ListingsMatchTheirPatternAndEnd) {
  // A folder whose name fits the pattern, so the listing has an entry with the directory
  // attribute.
  ASSERT_EQ(os().SHCreateDirectoryExW(nullptr, In("sub.report").c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  // "a.report.tmp" contains the wanted ending but goes on after it, so it shows that the pattern
  // must match up to the end of the name.
  for (const char* name : {"a.report", "b.report", "c.zip", "a.report.tmp"}) {
    Owned file(os(), Create(In(name), CREATE_NEW));
    ASSERT_TRUE(file) << name;
    DWORD written = 0;
    ASSERT_TRUE(os().WriteFile(file.get(), "abc", 3, &written, nullptr));
  }
  WIN32_FIND_DATAW entry{};
  Handle find = os().FindFirstFileW(In("*.report").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << os().GetLastError();
  std::vector<std::pair<std::u16string, DWORD>> seen;
  // FindFirstFileW already delivers the first entry, so the body runs before FindNextFileW is
  // asked for another.
  do {
    seen.emplace_back(entry.cFileName, entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      EXPECT_EQ(entry.nFileSizeLow, 3u);
      EXPECT_EQ(entry.nFileSizeHigh, 0u);
    }
  } while (os().FindNextFileW(find, &entry));
  // FindNextFileW returns false both at the end and on failure; only this error tells them apart,
  // and it must be read before FindClose.
  EXPECT_EQ(os().GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(os().FindClose(find));
  // The order of a listing is not part of the contract. After sorting, the exact comparison also
  // catches duplicates and unwanted entries.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::u16string, DWORD>> expected = {
      {u"a.report", 0}, {u"b.report", 0}, {u"sub.report", FILE_ATTRIBUTE_DIRECTORY}};
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(os().FindFirstFileW(In("*.none").c_str(), &entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(os().FindFirstFileW(In("missing/*").c_str(), &entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A relative path is taken from the current folder, with "." and ".." parts
// resolved; a buffer too small gets the size it needs.
TEST_P(FileContract, FullPathNamesAreAbsoluteAndResolved) {
  // The test creates none of these folders: "b/.." cancels out in the text of the path alone.
  const std::u16string expected =
      (std::filesystem::current_path() / "a" / "c.txt").make_preferred().u16string();
  WCHAR buffer[4096];
  const DWORD length = os().GetFullPathNameW(u"a/./b/../c.txt", 4096, buffer, nullptr);
  ASSERT_GT(length, 0u) << os().GetLastError();
  EXPECT_EQ(std::u16string(buffer, length), expected);
  // On success the length leaves out the terminator, but the size asked for includes it: a path of
  // 20 characters gives 20 with room enough and 21 with a buffer of 3.
  EXPECT_EQ(os().GetFullPathNameW(u"a/./b/../c.txt", 3, buffer, nullptr), expected.size() + 1);
  const std::u16string absolute = In("x.dmp");
  ASSERT_EQ(os().GetFullPathNameW(absolute.c_str(), 4096, buffer, nullptr), absolute.size());
  EXPECT_EQ(std::u16string(buffer), absolute);
}

// Two handles of one process exclude each other, as two servers' handles do;
// the lock ends with its handle.
TEST_P(FileContract, AnExclusiveLockHoldsAgainstAnotherHandleUntilItCloses) {
  ASSERT_EQ(os().SHCreateDirectoryExW(nullptr, In("").c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  const std::u16string path = In("queue.lock");
  auto open = [&] {
    // Both handles ask for write access, so writing must be shared too, or the second open would
    // fail before any lock is tried.
    return os().CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  // Without the fail-immediately flag a refused lock would wait, and this one thread holds both
  // handles, so the wait would never end.
  constexpr DWORD kTry = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  // Opened before the first handle and kept beyond it, so the same handle is refused during the
  // lock and accepted after it.
  Owned second(os(), open());
  ASSERT_TRUE(second);
  {
    Owned first(os(), open());
    ASSERT_TRUE(first);
    // A zeroed OVERLAPPED starts the range at offset 0; the 1 and 0 in the call are the low and
    // high halves of its length, so one byte is locked.
    OVERLAPPED range{};
    ASSERT_TRUE(os().LockFileEx(first.get(), kTry, 0, 1, 0, &range)) << os().GetLastError();
    OVERLAPPED other{};
    EXPECT_FALSE(os().LockFileEx(second.get(), kTry, 0, 1, 0, &other));
    EXPECT_EQ(os().GetLastError(), ERROR_LOCK_VIOLATION);
    // Unlocked and locked again by the same handle.
    EXPECT_TRUE(os().UnlockFileEx(first.get(), 0, 1, 0, &range));
    ASSERT_TRUE(os().LockFileEx(first.get(), kTry, 0, 1, 0, &range));
    DWORD written = 0;
    // The byte written is the locked one at offset 0: the lock must not stop its own handle.
    ASSERT_TRUE(os().WriteFile(first.get(), "x", 1, &written, nullptr));
    EXPECT_TRUE(os().FlushFileBuffers(first.get())) << os().GetLastError();
  }
  OVERLAPPED range{};
  // The first handle was closed with its lock still held and no unlock call, so success here shows
  // that closing released it.
  EXPECT_TRUE(os().LockFileEx(second.get(), kTry, 0, 1, 0, &range)) << os().GetLastError();
}

// Shared locks of writers against an exclusive clean-up, on a byte of its
// own: the senders' byte stays free meanwhile.
TEST_P(FileContract, SharedLocksKeepAnExclusiveOneOutOfTheirByteOnly) {
  ASSERT_EQ(os().SHCreateDirectoryExW(nullptr, In("").c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  const std::u16string path = In("queue.lock");
  auto open = [&] {
    return os().CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  constexpr DWORD kTry = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  // Locks belong to handles, so each part played in this test needs one of its own.
  Owned writerA(os(), open()), writerB(os(), open()), cleaner(os(), open()), sender(os(), open());
  ASSERT_TRUE(writerA && writerB && cleaner && sender);
  OVERLAPPED second{};
  // Selects the byte at offset 1. The file is empty, and a range past its end can still be locked.
  second.Offset = 1;
  // Flags of 0 ask for a shared lock and would wait for it, but nothing is locked yet.
  ASSERT_TRUE(os().LockFileEx(writerA.get(), 0, 0, 1, 0, &second)) << os().GetLastError();
  EXPECT_TRUE(os().LockFileEx(writerB.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &second)) << os().GetLastError();
  EXPECT_FALSE(os().LockFileEx(cleaner.get(), kTry, 0, 1, 0, &second));
  EXPECT_EQ(os().GetLastError(), ERROR_LOCK_VIOLATION);
  OVERLAPPED first{};
  EXPECT_TRUE(os().LockFileEx(sender.get(), kTry, 0, 1, 0, &first)) << os().GetLastError();
  EXPECT_TRUE(os().UnlockFileEx(writerA.get(), 0, 1, 0, &second));
  EXPECT_TRUE(os().UnlockFileEx(writerB.get(), 0, 1, 0, &second));
  // The same request as the refused one above; it succeeds only once both writers have let go.
  EXPECT_TRUE(os().LockFileEx(cleaner.get(), kTry, 0, 1, 0, &second)) << os().GetLastError();
}

// A folder of the user alone: made when missing, taken again when it is
// there; a file in its place is refused.
TEST_P(FileContract, OwnerOnlyFoldersAreMadeOnceAndAFileIsRefused) {
  ASSERT_EQ(os().SHCreateDirectoryExW(nullptr, In("").c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  const std::u16string folder = In("pending");
  ASSERT_TRUE(os().MakeOwnerOnlyFolder(folder.c_str())) << os().GetLastError();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "pending"));
  EXPECT_TRUE(os().MakeOwnerOnlyFolder(folder.c_str())) << os().GetLastError();
  Owned file(os(), Create(In("a file"), CREATE_NEW));
  ASSERT_TRUE(file);
  EXPECT_FALSE(os().MakeOwnerOnlyFolder(In("a file").c_str()));
  // A file in the way gives ERROR_ACCESS_DENIED, not an "already exists" error, so it cannot be
  // mistaken for a folder made earlier.
  EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
  // Unlike SHCreateDirectoryExW, this call does not make missing parents.
  EXPECT_FALSE(os().MakeOwnerOnlyFolder(In("missing/pending").c_str()));
  EXPECT_EQ(os().GetLastError(), ERROR_PATH_NOT_FOUND);
}

using TextContract = OsContract;

TEST_P(TextContract, Utf8RoundTripsAndCountsWithoutABuffer) {
  const std::u16string wide = u"Gr\u00FC\u00DFe \u20AC \U0001F600";
  const int needed = os().WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                              nullptr, nullptr);
  // Two plain letters, two letters of 2 bytes, "e" and a space, 3 bytes for the euro sign, a space
  // and 4 for the emoji: 2+4+2+3+1+4 = 16. The length was passed in, so no terminator is counted.
  ASSERT_EQ(needed, 16);
  std::string narrow(static_cast<size_t>(needed), '\0');
  ASSERT_EQ(os().WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), narrow.data(), needed,
                                     nullptr, nullptr),
            needed);
  // The literal is split because the "e" would otherwise be read as another digit of the hex
  // escape before it.
  EXPECT_EQ(narrow, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");

  const int wideNeeded = os().MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, nullptr, 0);
  ASSERT_EQ(wideNeeded, static_cast<int>(wide.size()) + 1);  // -1: the terminator counts
  std::u16string back(static_cast<size_t>(wideNeeded), u'\0');
  ASSERT_EQ(os().MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, back.data(), wideNeeded), wideNeeded);
  // Drops the converted terminator, which would make the string one unit longer than the original.
  back.pop_back();
  EXPECT_EQ(back, wide);

  // A buffer too small is refused with the error the logic checks.
  char small[4];
  EXPECT_EQ(os().WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), small, sizeof small,
                                     nullptr, nullptr),
            0);
  EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_P(TextContract, AnsiCodePageKeepsAsciiAndLocalTimeIsNow) {
  // Only ASCII, because the ANSI code page differs between machines. The 15 characters give 16
  // with the terminator that -1 includes.
  const std::u16string wide = u"plain ascii 123";
  char narrow[32] = {};
  const int length = os().WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
  ASSERT_EQ(length, static_cast<int>(wide.size()) + 1);
  EXPECT_STREQ(narrow, "plain ascii 123");

  std::tm now{};
  ASSERT_TRUE(os().GetLocalTimeNow(&now));
  // tm_year counts from 1900 and tm_mon from 0, so December is 11. A machine whose clock is set
  // before 2024 fails here.
  EXPECT_GE(now.tm_year + 1900, 2024);
  EXPECT_LE(now.tm_mon, 11);
}

using ModuleContract = OsContract;

TEST_P(ModuleContract, DebugHelpAndRpcRuntimeOfferTheirEntryPoints) {
  Handle dbghelp = os().LoadLibraryW(u"dbghelp.dll");
  ASSERT_NE(dbghelp, nullptr) << os().GetLastError();
  EXPECT_NE(os().GetProcAddress(dbghelp, "MiniDumpWriteDump"), nullptr);
  EXPECT_EQ(os().GetProcAddress(dbghelp, "NoSuchEntryPoint"), nullptr);
  EXPECT_EQ(os().GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(os().FreeLibrary(dbghelp));

  Handle rpcrt4 = os().LoadLibraryW(u"rpcrt4.dll");
  ASSERT_NE(rpcrt4, nullptr);
  auto create = reinterpret_cast<UuidCreateFn>(os().GetProcAddress(rpcrt4, "UuidCreate"));
  ASSERT_NE(create, nullptr);
  UUID first{};
  UUID second{};
  EXPECT_EQ(create(&first), 0);
  EXPECT_EQ(create(&second), 0);
  // The top four bits of Data3 hold the version: 0x4A1B >> 12 is 4.
  EXPECT_EQ(first.Data3 >> 12, 4) << "a random (version 4) UUID";
  EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
  // Freed only after the last call through create, which points into the module.
  EXPECT_TRUE(os().FreeLibrary(rpcrt4));

  EXPECT_EQ(os().LoadLibraryW(u"no-such-module.dll"), nullptr);
  EXPECT_EQ(os().GetLastError(), ERROR_MOD_NOT_FOUND);
}

using MachineContract = OsContract;

TEST_P(MachineContract, MemoryAndDiskFiguresAreFilledIn) {
  MEMORYSTATUSEX memory{};
  // The size must be filled in before the call, which refuses a structure without it.
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(os().GlobalMemoryStatusEx(&memory));
  EXPECT_GT(memory.ullTotalPhys, 0u);
  EXPECT_LE(memory.ullAvailPhys, memory.ullTotalPhys);
  EXPECT_LE(memory.dwMemoryLoad, 100u);

  PROCESS_MEMORY_COUNTERS counters{};
  ASSERT_TRUE(os().GetProcessMemoryInfo(os().GetCurrentProcess(), &counters, sizeof counters));
  EXPECT_GT(counters.WorkingSetSize, 0u);
  EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);

  WCHAR drives[1024] = {};
  const DWORD length = os().GetLogicalDriveStringsW(1024, drives);
  ASSERT_GT(length, 0u);
  // A buffer too small would give the size needed instead, so a length below 1024 means the whole
  // list fitted.
  ASSERT_LT(length, 1024u);
  const WCHAR* first = drives;  // NUL-separated, the first entry
  const UINT type = os().GetDriveTypeW(first);
  // The range leaves out the two lower values, for an unknown type and for a root that does not
  // exist.
  EXPECT_GE(type, DRIVE_REMOVABLE);
  EXPECT_LE(type, DRIVE_RAMDISK);
  uint64_t available = 0;
  uint64_t total = 0;
  uint64_t free = 0;
  ASSERT_TRUE(os().GetDiskFreeSpaceExW(first, &available, &total, &free)) << os().GetLastError();
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
}

// A suite runs only if it is instantiated, so a new one needs its line here. The parameter's name
// ends up in the test name as "/System", whose slash CurrentTestName replaces.
CRASH_OS_CONTRACT_INSTANTIATE(FileContract);
CRASH_OS_CONTRACT_INSTANTIATE(TextContract);
CRASH_OS_CONTRACT_INSTANTIATE(ModuleContract);
CRASH_OS_CONTRACT_INSTANTIATE(MachineContract);

}  // namespace
}  // namespace crash::os_contract
