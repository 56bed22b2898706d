// The Linux file, path and code-page operations the report job relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/os.h"
#include "report_test_support.h"

namespace crash::testing {
namespace {

// Runs the platform layer's Windows-style calls against the real Linux file system, environment
// and locale, and checks both the result and, where a call fails, usually the last-error code it
// leaves behind. All calls go through the one object returned here, so a last-error value must be
// read right after the call it belongs to. Tests build their paths in a TempDir of their own, turn
// UTF-8 names into wide ones with W and back with N, and then look at the disk through plain POSIX
// calls, so that the layer is not used to confirm itself. Cases that need root, device nodes or a
// second file system are left out where those are not available.
Os& os() { return SystemOs(); }

// Follows symbolic links, so a link to a folder counts as one; a path that cannot be looked up
// gives false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path has a doubled and a trailing separator on purpose: both must be tolerated, and three
// levels made from one call. Success also has to leave the last error at ERROR_SUCCESS.
TEST(DirectoryCreation, CreatesEveryMissingParent) {
  TempDir dir;
  const std::string path = dir / "a/b//c/";
  EXPECT_EQ(os().SHCreateDirectoryExW(nullptr, W(path).c_str(), nullptr), 0);
  EXPECT_TRUE(IsDir(dir / "a/b/c"));
  EXPECT_EQ(os().GetLastError(), ERROR_SUCCESS);
}

struct DirectoryCase {
  const char* what;
  std::string relativePath;  // "" for the special cases below
  int expected;
};

// The function returns its error code directly, and the same value must also be readable through
// GetLastError, so both are compared for each path.
TEST(DirectoryCreation, ResultCodesOfThePathsThatCannotBeMade) {
  TempDir dir;
  WriteBytes(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "exists").c_str(), 0755), 0);
  // One byte longer than Linux allows for a single path component, which makes it the shortest
  // name that has to be refused.
  const std::string longName(NAME_MAX + 1, 'n');
  // What is already there decides the code: an existing folder, with or without a trailing slash,
  // is "already exists", while a regular file of that name is "file exists". A regular file in the
  // middle of the path, as in file/sub/deeper, makes the path "not found". The overlong name gives
  // the same code as the last component and as a parent.
  const std::vector<std::pair<std::string, int>> cases = {
      {dir / "exists", static_cast<int>(ERROR_ALREADY_EXISTS)},
      {dir / "exists/", static_cast<int>(ERROR_ALREADY_EXISTS)},
      {dir / "file", static_cast<int>(ERROR_FILE_EXISTS)},
      {dir / "file/sub/deeper", static_cast<int>(ERROR_PATH_NOT_FOUND)},
      {"/proc/no-such-mount/dir", static_cast<int>(ERROR_PATH_NOT_FOUND)},
      {dir / longName, static_cast<int>(ERROR_FILENAME_EXCED_RANGE)},
      {dir / (longName + "/below"), static_cast<int>(ERROR_FILENAME_EXCED_RANGE)},
      {"relative/dir", static_cast<int>(ERROR_BAD_PATHNAME)},
      {"", static_cast<int>(ERROR_BAD_PATHNAME)},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(os().SHCreateDirectoryExW(nullptr, W(path).c_str(), nullptr), expected);
    EXPECT_EQ(os().GetLastError(), static_cast<DWORD>(expected));
  }
  // A refused path must leave nothing behind: the relative one would have appeared in the working
  // directory, and the one through a regular file must not have replaced that file with a folder.
  EXPECT_FALSE(Exists("relative"));
  EXPECT_FALSE(Exists(dir / "file/sub"));
}

TEST(FileMove, RenamesAndReplacesOnTheSameFileSystem) {
  TempDir dir;
  WriteBytes(dir / "from", "new");
  WriteBytes(dir / "to", "old");
  // 3 is MOVEFILE_REPLACE_EXISTING (1) together with MOVEFILE_COPY_ALLOWED (2), the combination
  // that lets a move both overwrite its target and cross file systems.
  EXPECT_TRUE(os().MoveFileExW(W(dir / "from").c_str(), W(dir / "to").c_str(), 3));
  EXPECT_EQ(ReadBytes(dir / "to"), "new");
  EXPECT_FALSE(Exists(dir / "from"));
}

TEST(FileMove, KeepsAnExistingTargetWithoutTheReplaceFlag) {
  TempDir dir;
  WriteBytes(dir / "from", "new");
  WriteBytes(dir / "to", "old");
  // Permission to copy is not permission to overwrite: with this flag alone the move fails and
  // both files keep their bytes.
  EXPECT_FALSE(os().MoveFileExW(W(dir / "from").c_str(), W(dir / "to").c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(os().GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadBytes(dir / "to"), "old");
  EXPECT_EQ(ReadBytes(dir / "from"), "new");
}

TEST(FileMove, ReportsAMissingSourceOrTargetDirectory) {
  TempDir dir;
  EXPECT_FALSE(os().MoveFileExW(W(dir / "missing").c_str(), W(dir / "to").c_str(), 3));
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
  // An empty source is reported as a missing path, not as a missing file like the source above.
  EXPECT_FALSE(os().MoveFileExW(u"", W(dir / "to").c_str(), 3));
  EXPECT_EQ(os().GetLastError(), ERROR_PATH_NOT_FOUND);
  WriteBytes(dir / "from", "x");
  // The source exists this time, so the code can only be about the target's folder; the source
  // must survive the failed move.
  EXPECT_FALSE(os().MoveFileExW(W(dir / "from").c_str(), W(dir / "no/dir/to").c_str(), 3));
  EXPECT_EQ(os().GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(Exists(dir / "from"));
}

TEST(FileMove, CopiesAcrossFileSystemsAndRemovesTheSource) {
  struct stat shm {}, tmp {};
  TempDir dir;
  // A rename works only within one file system, so the copying branch is reached only if the two
  // folders have different device numbers. Where they share one, or /dev/shm cannot be written,
  // the test would prove nothing and is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  // This lies outside the TempDir, so the process id keeps concurrent runs apart and the test
  // unlinks the file itself at the end.
  const std::string source = "/dev/shm/report-move-" + std::to_string(::getpid());
  const std::string content = Pattern(200000);
  WriteBytes(source, content);
  ::chmod(source.c_str(), 0640);
  WriteBytes(dir / "target", "old");
  EXPECT_TRUE(os().MoveFileExW(W(source).c_str(), W(dir / "target").c_str(), 3));
  EXPECT_EQ(ReadBytes(dir / "target"), content);
  EXPECT_FALSE(Exists(source));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
  // 0640 was set on the source, so a copy has to carry the permission bits over as a rename would.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"target"});  // no copy left aside

  // Without the copy flag a move between file systems is refused.
  WriteBytes(source, content);
  // Replacing is allowed here but copying is not, so the move has to fail with the source still in
  // place.
  EXPECT_FALSE(os().MoveFileExW(W(source).c_str(), W(dir / "second").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(Exists(source));
  ::unlink(source.c_str());
}

TEST(FileDelete, DeletesFilesOnlyAndSaysWhy) {
  TempDir dir;
  WriteBytes(dir / "f", "x");
  EXPECT_TRUE(os().DeleteFileW(W(dir / "f").c_str()));
  EXPECT_FALSE(Exists(dir / "f"));
  // The second delete of the same name finds the folder but no file; the next one lacks the folder
  // too, and the two get different codes.
  EXPECT_FALSE(os().DeleteFileW(W(dir / "f").c_str()));
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(os().DeleteFileW(W(dir / "no/f").c_str()));
  EXPECT_EQ(os().GetLastError(), ERROR_PATH_NOT_FOUND);
  // A folder exists but is not something this call removes, hence "access denied" instead of "not
  // found".
  EXPECT_FALSE(os().DeleteFileW(W(dir.path()).c_str()));
  EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(os().DeleteFileW(u""));
}

// A separator starts a new component only when something other than a separator follows it. So
// "/dir/" gives "dir/" with its trailing slash, "//x//y" gives "y", and a name without separators
// is returned whole.
TEST(PathNames, FindsTheLastComponentWithEitherSeparator) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"/a/b/c.txt", u"c.txt"}, {u"a\\b\\c.log", u"c.log"}, {u"a/b\\c", u"c"}, {u"name", u"name"},
      {u"", u""},                {u"/dir/", u"dir/"},        {u"//x//y", u"y"},
  };
  for (const auto& [path, name] : cases) {
    const WCHAR* found = os().PathFindFileNameW(path.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::u16string(found), name) << N(path);
    EXPECT_GE(found, path.c_str());  // points into the argument
  }
  EXPECT_EQ(os().PathFindFileNameW(nullptr), nullptr);
}

TEST(ModuleName, IsTheRunningExecutableAndIsCutLikeWindows) {
  // readlink writes no terminator; the zeroed array with one byte more than the limit supplies it.
  char link[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", link, PATH_MAX);
  ASSERT_GT(n, 0);
  WCHAR buffer[PATH_MAX];
  const DWORD length = os().GetModuleFileNameW(nullptr, buffer, PATH_MAX);
  // Building the string from the returned length also checks that the length does not count the
  // terminator.
  EXPECT_EQ(N(std::u16string(buffer, length)), std::string(link, static_cast<size_t>(n)));

  // Five units hold four characters and the NUL. On truncation the return value is the buffer
  // size, 5, not the 4 characters copied, and the error code is what tells a cut name from a
  // complete one.
  WCHAR small[5];
  EXPECT_EQ(os().GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), W(std::string(link, 4)));
}

TEST(WideFileOpen, TakesUtf16PathsAndReportsMissingFiles) {
  TempDir dir;
  // The name holds an e-acute (two bytes in UTF-8) and a euro sign (three bytes), so a conversion
  // that handled ASCII alone would create a different file.
  const std::string name = dir / "caf\xC3\xA9-\xE2\x82\xAC.txt";
  std::FILE* file = os()._wfopen(W(name).c_str(), u"w+");
  ASSERT_NE(file, nullptr);
  std::fputs("x", file);
  std::fclose(file);
  EXPECT_EQ(ReadBytes(name), "x");  // the UTF-8 name is the one on disk

  EXPECT_EQ(os()._wfopen(W(dir / "missing").c_str(), u"rb"), nullptr);
  EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(os()._wfopen(u"", u"rb"), nullptr);
}

// A FIFO would block an open for ever, a device would be read without end, a
// directory would be read as a file: none of them opens, in any mode.
TEST(WideFileOpen, OpensRegularFilesOnlyAndNeverBlocks) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  WriteBytes(dir / "file", "x");
  // The check has to apply to what a link leads to: a link to a FIFO must be refused just like the
  // FIFO.
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()), 0);
  std::vector<std::string> names = {"fifo", "dir", "to-fifo"};
  // /dev/zero's numbers, where device nodes can be made.
  if (::mknod((dir / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) names.push_back("zero");
  for (const std::string& name : names) {
    // The modes cover reading, appending, truncating and updating, since a refusal that held for
    // reading alone would still let "w+" or "a+" block on the FIFO.
    for (const char16_t* mode : {u"rb", u"a+", u"w+", u"r+"}) {
      SCOPED_TRACE(name + " " + N(mode));
      EXPECT_EQ(os()._wfopen(W(dir / name).c_str(), mode), nullptr);
      EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
    }
    SCOPED_TRACE(name);
    // CreateFileW is a second way to open the same paths and must refuse them too, including with
    // the dispositions that may create or truncate.
    for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS}) {
      EXPECT_EQ(os().CreateFileW(W(dir / name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0,
                                 nullptr),
                INVALID_HANDLE_VALUE);
      EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
    }
  }
  // lstat looks at the entry itself: the attempts with "w+" and CREATE_ALWAYS must not have
  // replaced the FIFO with a regular file.
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A regular file, also through a symbolic link, opens as before.
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "to-file").c_str()), 0);
  std::FILE* file = os()._wfopen(W(dir / "to-file").c_str(), u"rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fgetc(file), 'x');
  std::fclose(file);
}

// Dumps, context files, archives and logs hold the client's memory or its
// report text: whatever the umask, a file made here is the owner's alone.
TEST(FileCreation, NewFilesAreReadableByTheirOwnerOnly) {
  TempDir dir;
  // With this umask an ordinary creation mode of 0666 would end as 0644, so finding 0600 below
  // shows that the call asked for it and did not rely on the umask.
  const mode_t oldMask = ::umask(022);
  // The mode is part of the name, so each open creates a new file instead of reopening the one
  // before.
  for (const char16_t* mode : {u"w+", u"a+", u"w+b"}) {
    const std::string path = dir / ("stdio-" + N(mode));
    std::FILE* file = os()._wfopen(W(path).c_str(), mode);
    ASSERT_NE(file, nullptr) << N(mode);
    std::fclose(file);
  }
  Handle handle = os().CreateFileW(W(dir / "created").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  os().CloseHandle(handle);
  ::umask(oldMask);
  for (const std::string& name : ListDir(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // An existing file keeps the mode its owner gave it.
  ::chmod((dir / "created").c_str(), 0640);
  std::FILE* again = os()._wfopen(W(dir / "created").c_str(), u"a+");
  ASSERT_NE(again, nullptr);
  std::fclose(again);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "created").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Converts in the usual two steps: a call without a buffer returns the size needed, and a second
// one fills a buffer of exactly that size. The length -1 means "up to and including the NUL", so
// "a" gives a size of 2 and the last byte is dropped again. usedDefault goes to both calls and
// ends with the second one's answer.
std::string ToCodePage(UINT codePage, const std::u16string& text, BOOL* usedDefault = nullptr) {
  const int size = os().WideCharToMultiByte(codePage, 0, text.c_str(), -1, nullptr, 0, nullptr, usedDefault);
  if (size <= 0) return "<failed>";
  std::string out(static_cast<size_t>(size), '#');
  EXPECT_EQ(os().WideCharToMultiByte(codePage, 0, text.c_str(), -1, out.data(), size, nullptr, usedDefault), size);
  EXPECT_EQ(out.back(), '\0');  // the input's NUL is converted too
  out.pop_back();
  return out;
}

// The opposite direction, with the same two steps; the size counts UTF-16 units, so a character
// outside the basic plane takes two.
std::u16string FromCodePage(UINT codePage, const std::string& text) {
  const int size = os().MultiByteToWideChar(codePage, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return u"<failed>";
  std::u16string out(static_cast<size_t>(size), u'#');
  EXPECT_EQ(os().MultiByteToWideChar(codePage, 0, text.c_str(), -1, out.data(), size), size);
  out.pop_back();
  return out;
}

// One character for each UTF-8 length: 1 + 2 + 3 + 4 = 10 bytes, but 5 UTF-16 units, because the
// emoji is a surrogate pair.
const std::u16string kMixed = u"a\u00e9\u20ac\U0001F600";  // a, e-acute, euro sign, an emoji
const std::string kMixedUtf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// How the running user stands to real folders.
TEST(FolderStanding, TellsTheUsersOwnFoldersFromTheSystemsAndOthers) {
  TempDir dir;
  const std::string own = dir / "own";
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so the world-writable, sticky mode has to be set separately.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // For root the system's folders are its own and writable, so those two expectations depend on
  // who runs the test; systemFolder does not.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string folder;
    FolderStanding expected;
  };
  // The shared folder shows that the sticky bit does not hide the fact that others may write, and
  // that being open to others does not make a folder any less the user's own.
  const std::vector<Case> cases = {
      {own, {TRUE, TRUE, FALSE, FALSE}},
      {own + "/", {TRUE, TRUE, FALSE, FALSE}},
      {shared, {TRUE, TRUE, TRUE, FALSE}},
      {"/usr/bin", {root, root, FALSE, TRUE}},
      {"/", {root, root, FALSE, TRUE}},
      // A link into the system is the system's.
      {dir / "to-usr", {root, root, FALSE, TRUE}},
  };
  // The table holds only the path of this link, so it is enough to create it before the loop asks
  // about it.
  ASSERT_EQ(::symlink("/usr/lib", (dir / "to-usr").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    FolderStanding standing{};
    ASSERT_TRUE(os().GetFolderStanding(W(c.folder).c_str(), &standing));
    EXPECT_EQ(standing.writable, c.expected.writable);
    EXPECT_EQ(standing.ownedByUser, c.expected.ownedByUser);
    EXPECT_EQ(standing.othersMayWrite, c.expected.othersMayWrite);
    EXPECT_EQ(standing.systemFolder, c.expected.systemFolder);
  }
  FolderStanding standing{};
  EXPECT_FALSE(os().GetFolderStanding(W(dir / "missing").c_str(), &standing));
  EXPECT_EQ(os().GetLastError(), ERROR_PATH_NOT_FOUND);
  WriteBytes(dir / "file", "x");
  // Something that exists but is not a folder gets a code of its own, distinct from the missing
  // path above.
  EXPECT_FALSE(os().GetFolderStanding(W(dir / "file").c_str(), &standing));
  EXPECT_EQ(os().GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(os().GetFolderStanding(u"", &standing));
}

// The user's state folder: made owner-only where the user's settings say,
// and refused when it is not the user's alone.
TEST(UserStateFolder, IsMadePrivateWhereTheEnvironmentSays) {
  TempDir dir;
  // Uses lstat so that a link would show its own mode, not its target's. A missing path gives 0,
  // which cannot pass for the expected 0700.
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
  };
  {
    // Neither "state" nor "home" exists yet, so the call has to build the whole chain. The braces
    // end the override before the next block sets its own.
    EnvOverride state("XDG_STATE_HOME", (dir / "state/home").c_str());
    WString folder;
    ASSERT_TRUE(os().GetUserStateFolder(&folder));
    // The returned folder ends with a slash, so a file name can be appended directly.
    EXPECT_EQ(N(folder), dir / "state/home/crash-handler-server/");
    EXPECT_EQ(modeOf(dir / "state"), 0700u) << "missing parents are made owner-only too";
    EXPECT_EQ(modeOf(dir / "state/home/crash-handler-server"), 0700u);
    // One the user had opened to others is closed again.
    ASSERT_EQ(::chmod((dir / "state/home/crash-handler-server").c_str(), 0755), 0);
    ASSERT_TRUE(os().GetUserStateFolder(&folder));
    EXPECT_EQ(modeOf(dir / "state/home/crash-handler-server"), 0700u);
  }
  {
    // A relative XDG_STATE_HOME is ignored; HOME's .local/state stands in.
    EnvOverride state("XDG_STATE_HOME", "relative/state");
    EnvOverride home("HOME", (dir / "home").c_str());
    WString folder;
    ASSERT_TRUE(os().GetUserStateFolder(&folder));
    EXPECT_EQ(N(folder), dir / "home/.local/state/crash-handler-server/");
  }
  {
    // A link planted in its place is not followed.
    ASSERT_EQ(::mkdir((dir / "planted").c_str(), 0700), 0);
    // The link's target is a private folder of the same user, so the refusal can only come from
    // the link itself and not from ownership or mode.
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "planted/crash-handler-server").c_str()), 0);
    EnvOverride state("XDG_STATE_HOME", (dir / "planted").c_str());
    WString folder;
    EXPECT_FALSE(os().GetUserStateFolder(&folder));
    EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
  }
  // Only root can give a folder to another user. Its mode is 0700, so ownership is the one thing
  // left to refuse it for.
  if (::geteuid() == 0) {
    // One that belongs to someone else is not taken.
    ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "theirs/crash-handler-server").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir / "theirs/crash-handler-server").c_str(), 65534, 65534), 0);
    EnvOverride state("XDG_STATE_HOME", (dir / "theirs").c_str());
    WString folder;
    EXPECT_FALSE(os().GetUserStateFolder(&folder));
    EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
  }
}

// A folder of the user alone: made 0700; one of the user's that others may
// only read is narrowed to 0700; one others may write into, a link or someone
// else's is refused and left as it is.
TEST(OwnerOnlyFolder, IsMadePrivateAndRefusedWhenOthersCouldReachIn) {
  TempDir dir;
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
  };
  ASSERT_TRUE(os().MakeOwnerOnlyFolder(W(dir / "made").c_str()));
  EXPECT_EQ(modeOf(dir / "made"), 0700u);
  ASSERT_EQ(::symlink((dir / "made").c_str(), (dir / "link").c_str()), 0);
  // "after" is the mode expected once the call has returned: 0755 is narrowed to 0700 when the
  // folder is taken, whereas 0770 must still be 0770 when it is refused.
  struct Case {
    const char* name;
    unsigned mode;
    bool taken;
    unsigned after;
  };
  for (const Case& c : {Case{"readable", 0755, true, 0700}, Case{"private", 0700, true, 0700},
                        Case{"group-writable", 0770, false, 0770}, Case{"world-writable", 01777, false, 01777}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // Sets the exact bits: through mkdir the umask could remove the group or world write
    // permission that the refused cases depend on.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(os().MakeOwnerOnlyFolder(W(path).c_str()), c.taken ? TRUE : FALSE);
    if (!c.taken) {
      EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(modeOf(path), c.after);
  }
  // The link leads to "made", which the call itself has just created as 0700, so a link is refused
  // even when its target would be accepted.
  EXPECT_FALSE(os().MakeOwnerOnlyFolder(W(dir / "link").c_str()));
  EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(os().MakeOwnerOnlyFolder(W(dir / "theirs").c_str()));
    EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST(ErrorMessages, AreTheTextsWindowsGives) {
  EXPECT_EQ(os().ErrorMessageText(ERROR_ACCESS_DENIED), u"Access is denied.");
  EXPECT_EQ(os().ErrorMessageText(ERROR_PATH_NOT_FOUND), u"The system cannot find the path specified.");
  EXPECT_EQ(os().ErrorMessageText(ERROR_DISK_FULL), u"There is not enough space on the disk.");
  // A code without a known text gives an empty string, so a caller that prints messages has to
  // cope with an empty one.
  EXPECT_EQ(os().ErrorMessageText(0xDEAD), u"");
}

TEST(CodePages, Utf8RoundTripsEveryCharacter) {
  EXPECT_EQ(ToCodePage(CP_UTF8, kMixed), kMixedUtf8);
  EXPECT_EQ(FromCodePage(CP_UTF8, kMixedUtf8), kMixed);
  // A byte that cannot occur in UTF-8 becomes one replacement character; the conversion does not
  // fail or drop it.
  EXPECT_EQ(FromCodePage(CP_UTF8, "\xFF"), u"\uFFFD");
}

TEST(CodePages, AnsiFollowsTheUsersLocaleAndMarksWhatItLacks) {
  struct Case {
    const char* locale;
    std::string ansi;   // kMixed in that code set
    bool usedDefault;
  };
  // Each character the code set lacks becomes one "?", even the emoji with its two UTF-16 units.
  // ISO-8859-1 has the e-acute (E9) but no euro sign, giving "a", E9 and two marks; ISO-8859-15
  // has the euro sign at A4, so only the emoji is marked.
  const std::vector<Case> cases = {
      {"C.UTF-8", kMixedUtf8, false},
      {"C", "a???", true},
      {"en_US.ISO-8859-1", "a\xE9??", true},  // known by its name even when not installed
      {"de_DE.ISO-8859-15@euro", "a\xE9\xA4?", true},
  };
  EnvOverride ctype("LC_CTYPE", nullptr);
  EnvOverride lang("LANG", "C.UTF-8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // LC_ALL takes precedence over LC_CTYPE and LANG, so this value alone selects the code set for
    // the case.
    EnvOverride all("LC_ALL", c.locale);
    // Neither TRUE nor FALSE, so the comparison below fails if the call leaves the flag unwritten.
    BOOL usedDefault = -1;
    EXPECT_EQ(ToCodePage(CP_ACP, kMixed, &usedDefault), c.ansi);
    EXPECT_EQ(usedDefault, c.usedDefault ? TRUE : FALSE);
    EXPECT_EQ(ToCodePage(CP_THREAD_ACP, kMixed), c.ansi);
  }
  {
    EnvOverride all("LC_ALL", "en_US.ISO-8859-1");
    EXPECT_EQ(FromCodePage(CP_ACP, "a\xE9"), u"a\u00e9");
    EXPECT_EQ(FromCodePage(CP_THREAD_ACP, "a\xE9"), u"a\u00e9");
  }
  {
    EnvOverride all("LC_ALL", "C");
    // In the other direction a byte outside the code set also becomes "?", not the U+FFFD that
    // UTF-8 input gets, and the character after it is kept.
    EXPECT_EQ(FromCodePage(CP_ACP, "a\xE9z"), u"a?z");
  }
  // The process's own locale stays as it was.
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
}

TEST(CodePages, RefusesBadArgumentsAndShortBuffers) {
  char out[2];
  // "abc" with its NUL needs 4 bytes and only 2 are offered: the result is 0, not a partial count.
  EXPECT_EQ(os().WideCharToMultiByte(CP_UTF8, 0, u"abc", -1, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(os().WideCharToMultiByte(CP_UTF8, 0, u"abc", 2, out, 2, nullptr, nullptr), 2);  // no NUL when counted
  EXPECT_EQ(os().WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_PARAMETER);
  // A code page given by its Windows number is refused as a bad parameter, even when only the size
  // is asked for.
  EXPECT_EQ(os().WideCharToMultiByte(1252, 0, u"abc", -1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_PARAMETER);
  WCHAR wide[2];
  EXPECT_EQ(os().MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2), 0);
  EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A length of 0 is an error, not an empty conversion; callers with counted text must handle the
  // empty case themselves.
  EXPECT_EQ(os().MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0), 0);
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_PARAMETER);
}

// The two clock readings are taken one after the other, so only the year and the day of the year
// are compared; seconds could differ between them.
TEST(LocalTime, MatchesTheRuntimeLibrary) {
  std::tm viaOs{};
  ASSERT_TRUE(os().GetLocalTimeNow(&viaOs));
  const std::time_t now = std::time(nullptr);
  std::tm direct{};
  ::localtime_r(&now, &direct);
  EXPECT_EQ(viaOs.tm_year, direct.tm_year);
  EXPECT_EQ(viaOs.tm_yday, direct.tm_yday);
}

}  // namespace
}  // namespace crash::testing
