// Folder listings (FindFirstFileW/FindNextFileW), byte-range locks of files
// (LockFileEx), flushing a file to disk and the absolute form of a path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/linux_os.h"
#include "platform/utf.h"

namespace crash {
namespace {

using linux_impl::FileObject;
using linux_impl::FindHandleAs;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// An open listing: the folder's stream and the pattern its names must match.
class FindObject : public linux_impl::HandleObject {
 public:
  FindObject(std::unique_ptr<DIR, DirCloser> dir, std::u16string pattern)
      : dir_(std::move(dir)), pattern_(std::move(pattern)) {}

  // The next matching entry; false with the error set at the end or on failure.
  bool Next(WIN32_FIND_DATAW* findData);

 private:
  // The stream's position is the only record of how far the listing has come, so each Next
  // continues where the last one stopped.
  std::unique_ptr<DIR, DirCloser> dir_;
  std::u16string pattern_;
};

// '*' matches any run of units, '?' exactly one; the rest matches itself.
bool MatchesPattern(std::u16string_view name, std::u16string_view pattern) {
  // `starP` is the place of the last '*' seen in the pattern, and `starN` is where in the name the
  // text after that star is currently tried.
  size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      // On a mismatch the last star swallows one more unit and the rest of the pattern is tried
      // again. For "*.dmp" against "a.dmp", '.' fails on 'a', the star takes 'a', and ".dmp" then
      // matches from index 1.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up here, so what is left of the pattern may only be stars, which match
  // nothing: "dump*" accepts "dump".
  return p == pattern.size();
}

bool FindObject::Next(WIN32_FIND_DATAW* findData) {
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each pass because the calls further down may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (!entry) {
      if (errno != 0) {
        linux_impl::SetLastErrorFromErrno(errno);
      } else {
        linux_impl::SetLastError(ERROR_NO_MORE_FILES);
      }
      return false;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::u16string name = Utf8ToUtf16(entry->d_name);
    // A name that does not fit the record is one no caller could open by it.
    if (name.empty() || name.size() >= std::size(findData->cFileName) || !MatchesPattern(name, pattern_)) continue;
    struct stat st {};
    // The lookup is relative to the open stream, not to a path. A symbolic link is described as
    // itself, so a link to a folder is listed as a normal file.
    if (::fstatat(::dirfd(dir_.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    findData->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    const auto size = static_cast<uint64_t>(st.st_size);
    // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives high 1 and low
    // 0x40000000.
    findData->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    findData->nFileSizeLow = static_cast<DWORD>(size);
    name.copy(findData->cFileName, name.size());
    // copy writes no terminator; the length check above has left room for this one.
    findData->cFileName[name.size()] = 0;
    linux_impl::SetLastError(ERROR_SUCCESS);
    return true;
  }
}

// The byte range of a lock call as fcntl takes it; false when it cannot be one.
bool LockRange(DWORD bytesLow, DWORD bytesHigh, const OVERLAPPED* overlapped, struct flock& range) {
  if (!overlapped) return false;
  const uint64_t start = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t length = (static_cast<uint64_t>(bytesHigh) << 32) | bytesLow;
  // fcntl reads a length of 0 as "to the end of the file", so an empty range must be refused or it
  // would lock far more than was asked. The start has to fit a signed offset.
  if (length == 0 || start > static_cast<uint64_t>(INT64_MAX)) return false;
  range = {};
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(start);
  // A range past what an offset can reach runs to the end of every file (0).
  range.l_len = length > static_cast<uint64_t>(INT64_MAX) - start ? 0 : static_cast<off_t>(length);
  return true;
}

// "/a/./b/../c" as "/a/c", by the text alone; ".." above the root stays at it.
std::string ResolveDots(const std::string& absolute) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The comparison includes the size so that the last part is handled like the others; `start`
  // then becomes size + 1 and ends the loop. Empty parts, such as those from "//", are dropped.
  while (start <= absolute.size()) {
    const size_t end = std::min(absolute.find('/', start), absolute.size());
    const std::string part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string resolved;
  for (const std::string& part : parts) resolved += "/" + part;
  // A final separator stays: it names a folder.
  if (absolute.size() > 1 && absolute.back() == '/') resolved += "/";
  // Nothing is left for "/" or "/a/..", and both give the root.
  return resolved.empty() ? "/" : resolved;
}

}  // namespace

// Makes the path absolute against the current directory, resolves its dots by text and copies it
// out. The file need not exist. The return value counts the terminator only when the buffer is
// missing or too small: "/tmp/a" has 6 units, so a buffer of 6 returns 7 and a buffer of 7 returns
// 6.
DWORD LinuxOs::GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) {
  const std::string path = fileName ? Utf16ToUtf8(fileName) : std::string();
  if (path.empty()) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string absolute = path;
  if (path[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (!::getcwd(cwd.data(), cwd.size())) {
      linux_impl::SetLastErrorFromErrno(errno);
      return 0;
    }
    absolute = std::string(cwd.data()) + "/" + path;
  }
  const std::u16string full = Utf8ToUtf16(ResolveDots(absolute));
  if (!buffer || full.size() >= bufferLength) {
    linux_impl::SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(full.size() + 1);
  }
  full.copy(buffer, full.size());
  buffer[full.size()] = 0;
  if (filePart) {
    // ResolveDots returns a path that begins with '/', so a slash is found. A path that ends in
    // one names a folder and has no file part, hence the null.
    const size_t slash = full.rfind(u'/');
    *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(full.size());
}

BOOL LinuxOs::FlushFileBuffers(Handle file) {
  auto object = FindHandleAs<FileObject>(file);
  if (!object) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // fsync returns once the kernel has handed the file's data and metadata to the storage device,
  // so this call can block.
  if (::fsync(object->fd()) != 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Open-file-description locks: owned by the handle, not by the process, so
// two handles of one process exclude each other as Windows' locks do, and a
// lock ends with its handle.
BOOL LinuxOs::LockFileEx(Handle file, DWORD flags, DWORD, DWORD bytesLow, DWORD bytesHigh, OVERLAPPED* overlapped) {
  auto object = FindHandleAs<FileObject>(file);
  struct flock range {};
  if (!object || !LockRange(bytesLow, bytesHigh, overlapped, range)) {
    linux_impl::SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The kernel grants a write lock only on a descriptor open for writing, and a read lock only on
  // one open for reading.
  range.l_type = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK;
  // Without LOCKFILE_FAIL_IMMEDIATELY the call blocks until the range is free; a wait broken by a
  // signal is started again below.
  const int command = (flags & LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW;
  int result = 0;
  while ((result = ::fcntl(object->fd(), command, &range)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int err = errno;
    // Either errno can mean that another holder's lock overlaps the range.
    linux_impl::SetLastError(err == EAGAIN || err == EACCES ? ERROR_LOCK_VIOLATION : linux_impl::WinErrorFromErrno(err));
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LinuxOs::UnlockFileEx(Handle file, DWORD, DWORD bytesLow, DWORD bytesHigh, OVERLAPPED* overlapped) {
  auto object = FindHandleAs<FileObject>(file);
  struct flock range {};
  if (!object || !LockRange(bytesLow, bytesHigh, overlapped, range)) {
    linux_impl::SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // fcntl works on bytes, not on earlier lock calls: it can free part of a locked range, and it
  // succeeds where nothing was locked.
  range.l_type = F_UNLCK;
  if (::fcntl(object->fd(), F_OFD_SETLK, &range) != 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

Handle LinuxOs::FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) {
  const std::u16string path = fileName ? std::u16string(fileName) : std::u16string();
  const size_t cut = path.find_last_of(u"/\\");
  if (!findData || path.empty() || cut == std::u16string::npos || cut + 1 == path.size()) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // When the only separator is the first character, it is kept, as the folder is then the root and
  // not an empty string.
  const std::string folder = Utf16ToUtf8(path.substr(0, cut == 0 ? 1 : cut));
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    const int err = errno;
    linux_impl::SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : linux_impl::WinErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<FindObject>(std::move(dir), path.substr(cut + 1));
  // The first entry is fetched before a handle exists, so a failed search leaves no handle behind,
  // and the stream closes with the object.
  if (!object->Next(findData)) {
    // Running out on the very first entry means that nothing matched, which has its own error
    // code; other errors pass through unchanged.
    if (linux_impl::LastError() == ERROR_NO_MORE_FILES) linux_impl::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return linux_impl::InsertHandle(std::move(object));
}

BOOL LinuxOs::FindNextFileW(Handle findFile, WIN32_FIND_DATAW* findData) {
  auto object = FindHandleAs<FindObject>(findFile);
  if (!object || !findData) {
    linux_impl::SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Next has already set the last error, for success as well as for the end of the listing.
  return object->Next(findData) ? TRUE : FALSE;
}

BOOL LinuxOs::FindClose(Handle findFile) {
  // The type is checked first, so a handle of another kind is refused and stays in place.
  if (!FindHandleAs<FindObject>(findFile) || !linux_impl::RemoveHandle(findFile)) {
    linux_impl::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace crash
