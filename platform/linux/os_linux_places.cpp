// The running user's places: how the user stands to a folder, the user's own
// state folder, and the system's text for an error number.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/linux_os.h"
#include "platform/utf.h"

namespace crash {
namespace {

constexpr std::string_view kStateFolderName = "crash-handler-server";

// Folders that hold the installed system: programs, libraries, settings and
// the kernel's own trees. A program installed there is never given a file
// beside it, whoever runs it.
bool IsSystemPath(const std::string& resolved) {
  static constexpr std::string_view kSystemTrees[] = {"/usr", "/bin",  "/sbin", "/lib",  "/lib32", "/lib64",
                                                      "/libx32", "/opt", "/etc", "/boot", "/proc", "/sys",
                                                      "/dev"};
  if (resolved == "/") return true;
  for (const std::string_view tree : kSystemTrees) {
    if (resolved.compare(0, tree.size(), tree) == 0 &&
        (resolved.size() == tree.size() || resolved[tree.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// XDG_STATE_HOME when it is an absolute path (a relative one is to be
// ignored), else HOME's .local/state; HOME from the user database when the
// environment has no absolute one.
std::string StateHome() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return state;
  std::string home;
  if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment && fromEnvironment[0] == '/') {
    home = fromEnvironment;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.local/state";
}

// Creates each missing folder of the chain owner-only, as the base folders
// of a user are to be made.
int CreatePrivateChain(const std::string& path) {
  for (size_t end = path.find('/', 1); ; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (end == std::string::npos) return 0;
  }
}

}  // namespace

BOOL LinuxOs::GetFolderStanding(const WCHAR* folder, FolderStanding* standing) {
  const std::string path = Utf16ToUtf8(folder ? std::u16string_view(folder) : std::u16string_view());
  if (path.empty() || !standing) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    linux_impl::SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : linux_impl::WinErrorFromErrno(errno));
    return FALSE;
  }
  if (!S_ISDIR(info.st_mode)) {
    linux_impl::SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // The effective user's rights, as a file would be created with them; a
  // read-only mount answers no even for root.
  standing->writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? TRUE : FALSE;
  standing->ownedByUser = info.st_uid == ::geteuid() ? TRUE : FALSE;
  standing->othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? TRUE : FALSE;
  standing->systemFolder = IsSystemPath(resolved) ? TRUE : FALSE;
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LinuxOs::GetUserStateFolder(WString* folder) {
  if (!folder) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string home = StateHome();
  if (home.empty()) {
    linux_impl::SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const std::string path = home + "/" + std::string(kStateFolderName);
  if (const int err = CreatePrivateChain(path); err != 0) {
    linux_impl::SetLastErrorFromErrno(err);
    return FALSE;
  }
  // Our own folder, and only ours: not a link, nobody else's, owner-only.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    linux_impl::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  *folder = Utf8ToUtf16(path + "/");
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LinuxOs::MakeOwnerOnlyFolder(const WCHAR* folder) {
  std::string path = Utf16ToUtf8(folder ? std::u16string_view(folder) : std::u16string_view());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    // As Windows says it of a folder whose parent is missing.
    if (errno == ENOENT || errno == ENOTDIR) {
      linux_impl::SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
      linux_impl::SetLastErrorFromErrno(errno);
    }
    return FALSE;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // Someone else's folder, or one others may have put files into, is not
  // trusted; one of ours that others may only read is made private.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    linux_impl::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The texts Windows gives for the numbers this layer hands out.
WString LinuxOs::ErrorMessageText(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return u"The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return u"The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return u"The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return u"The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return u"Access is denied.";
    case ERROR_INVALID_HANDLE: return u"The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return u"Not enough memory resources are available to process this command.";
    case ERROR_OUTOFMEMORY: return u"Not enough memory resources are available to complete this operation.";
    case ERROR_GEN_FAILURE: return u"A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return u"The process cannot access the file because it is being used by another process.";
    case ERROR_NOT_SUPPORTED: return u"The request is not supported.";
    case ERROR_FILE_EXISTS: return u"The file exists.";
    case ERROR_INVALID_PARAMETER: return u"The parameter is incorrect.";
    case ERROR_DISK_FULL: return u"There is not enough space on the disk.";
    case ERROR_INVALID_NAME: return u"The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_BAD_PATHNAME: return u"The specified path is invalid.";
    case ERROR_ALREADY_EXISTS: return u"Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return u"The filename or extension is too long.";
    case ERROR_DIRECTORY: return u"The directory name is invalid.";
    default: return {};
  }
}

}  // namespace crash
