// Files opened by CreateFileW, and their size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/handles.h"
#include "platform/linux/linux_os.h"
#include "platform/linux/regular_file.h"
#include "platform/utf.h"

namespace crash {

namespace linux_impl {

namespace {

int RefuseNonRegular(mode_t mode) {
  errno = S_ISDIR(mode) ? EISDIR : EACCES;
  return -1;
}

}  // namespace

int OpenRegularFile(const char* path, int flags) {
  // Looked at before the open: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return RefuseNonRegular(st.st_mode);
  Fd fd(::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kCreatedFileMode));
  if (!fd.valid()) return -1;
  // The name may have been replaced between the look and the open.
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return RefuseNonRegular(st.st_mode);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

}  // namespace linux_impl

namespace {

std::u16string_view View(const WCHAR* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// ENOENT means "file not found" when the directory exists, else "path not found".
DWORD MissingFileError(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  struct stat st {};
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

}  // namespace

Handle LinuxOs::CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD, void*, DWORD creationDisposition,
                            DWORD, Handle) {
  const std::string path = Utf16ToUtf8(View(fileName));
  if (path.empty()) {
    linux_impl::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool read = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool write = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    default:
      linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  // Only regular files, like Windows refusing a directory; a new file is the
  // owner's alone.
  linux_impl::Fd fd(linux_impl::OpenRegularFile(path.c_str(), flags));
  if (!fd.valid()) {
    const int err = errno;
    linux_impl::SetLastError(err == ENOENT ? MissingFileError(path) : linux_impl::WinErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  Handle handle = linux_impl::InsertHandle(std::make_shared<linux_impl::FileObject>(std::move(fd)));
  // Like Windows: success, but tell the caller that an existing file was opened.
  const bool reportsExisting = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
  linux_impl::SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL LinuxOs::GetFileSizeEx(Handle file, int64_t* fileSize) {
  auto object = linux_impl::FindHandleAs<linux_impl::FileObject>(file);
  if (!object || !fileSize) {
    linux_impl::SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct stat st {};
  if (::fstat(object->fd(), &st) != 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  *fileSize = st.st_size;
  return TRUE;
}

}  // namespace crash
