// Paths, file moves, directory creation, code pages and local time.
//
// Paths are UTF-8 on disk. The "ANSI code page" is the code set of the user's
// locale as the environment names it (LC_ALL, then LC_CTYPE, then LANG); it is
// looked up without touching the process's own locale, which the rest of the
// program relies on staying "C".
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/linux_os.h"
#include "platform/linux/regular_file.h"
#include "platform/utf.h"

namespace crash {
namespace {

std::u16string_view View(const WCHAR* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

std::string PathOf(const WCHAR* path) { return Utf16ToUtf8(View(path)); }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT means "file not found" when the directory exists, else "path not found".
DWORD MissingError(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  return IsDirectory(slash == 0 ? "/" : path.substr(0, slash)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD FileError(int err, const std::string& path) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  return err == ENOENT ? MissingError(path) : linux_impl::WinErrorFromErrno(err);
}

// ---------------------------------------------------------------------------
// Moving a file to another file system: copy next to the target, make it
// durable, put it in place in one rename, and only then remove the source.

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyContents(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(to, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

// Returns 0 or the errno of the failing step.
int CopyAcrossFileSystems(const std::string& source, const std::string& target, bool replace) {
  linux_impl::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EXDEV;  // directories do not move between file systems
  if (!replace && ::access(target.c_str(), F_OK) == 0) return EEXIST;

  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string temp = dir + "/.move-XXXXXX";
  linux_impl::Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out.valid()) return errno;
  int err = 0;
  if (!CopyContents(in.get(), out.get()) || ::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) {
    err = errno ? errno : EIO;
  }
  out.Reset();
  if (err == 0) {
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), flags) != 0) err = errno;
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  // The target is complete and durable; a source that cannot be removed leaves
  // a copy behind, which Windows reports as a failed move as well.
  if (::unlink(source.c_str()) != 0) return errno;
  return 0;
}

int LinkThenUnlink(const std::string& source, const std::string& target) {
  if (::link(source.c_str(), target.c_str()) != 0) return errno == EPERM || errno == ENOTSUP ? EINVAL : errno;
  return ::unlink(source.c_str()) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// Directory creation with every missing parent. Result codes:
//   0                          created
//   ERROR_ALREADY_EXISTS       the directory exists already
//   ERROR_FILE_EXISTS          the name exists, but not as a directory
//   ERROR_BAD_PATHNAME         empty or relative path (Windows refuses those too)
//   ERROR_PATH_NOT_FOUND       a parent cannot be made: a component is not a
//                              directory, vanished, loops, or lies on a
//                              read-only file system
//   ERROR_FILENAME_EXCED_RANGE a name or the whole path is too long
//   ERROR_ACCESS_DENIED        no permission in a parent
//   ERROR_DISK_FULL            no space or quota left
//   anything else              the nearest Windows code of errno
DWORD DirectoryErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EROFS: return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    default: return linux_impl::WinErrorFromErrno(err);
  }
}

DWORD CreateDirectoryChain(const std::string& path) {
  if (path.empty() || path[0] != '/') return ERROR_BAD_PATHNAME;
  if (path.size() >= PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;

  size_t pos = 0;
  while (pos < path.size()) {
    const size_t next = path.find('/', pos + 1);
    const size_t end = next == std::string::npos ? path.size() : next;
    const std::string prefix = path.substr(0, end);
    pos = end;
    if (prefix.empty() || prefix.back() == '/') continue;  // doubled separators
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      if (IsDirectory(prefix)) continue;
      return end == path.size() ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND;
    }
    return DirectoryErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Code pages.

// The code set the user's locale names, e.g. "UTF-8" or "ISO-8859-1".
std::string AnsiCodeSet() {
  const char* name = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) {
      name = value;
      break;
    }
  }
  if (!name) return "ANSI_X3.4-1968";  // the "C" locale

  static std::mutex cacheLock;
  static std::string cachedName;
  static std::string cachedSet;
  std::lock_guard<std::mutex> guard(cacheLock);
  if (!cachedSet.empty() && cachedName == name) return cachedSet;

  std::string set;
  if (locale_t loc = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) {
    set = ::nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
  } else {
    // The locale is not installed; its name still tells the code set.
    std::string text(name);
    const auto at = text.find('@');
    if (at != std::string::npos) text.resize(at);
    const auto dot = text.find('.');
    set = dot == std::string::npos ? "ANSI_X3.4-1968" : text.substr(dot + 1);
  }
  if (set.empty()) set = "ANSI_X3.4-1968";
  cachedName = name;
  cachedSet = set;
  return set;
}

bool IsUtf8Name(const std::string& set) {
  std::string s;
  for (char c : set) {
    if (c != '-' && c != '_') s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return s == "UTF8";
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Splits UTF-16 into code points; a lone surrogate gives -1.
std::vector<int32_t> CodePoints(std::u16string_view text) {
  std::vector<int32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(-1);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// UTF-16 to the given code set, one character at a time so that each one the
// code set lacks can be replaced by the default character alone.
bool EncodeAnsi(std::u16string_view text, const std::string& set, const std::string& defaultChar, std::string& out,
                bool& usedDefault) {
  if (IsUtf8Name(set)) {
    for (int32_t cp : CodePoints(text)) {
      if (cp < 0) {
        out += defaultChar;
        usedDefault = true;
      } else {
        char16_t units[2];
        size_t n = 1;
        if (cp >= 0x10000) {
          units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
          n = 2;
        } else {
          units[0] = static_cast<char16_t>(cp);
        }
        out += Utf16ToUtf8(std::u16string_view(units, n));
      }
    }
    return true;
  }
  Iconv cd(set.c_str(), "UTF-32LE");
  if (!cd.ok()) return false;
  for (int32_t cp : CodePoints(text)) {
    if (cp < 0) {
      out += defaultChar;
      usedDefault = true;
      continue;
    }
    char in[4] = {static_cast<char>(cp & 0xFF), static_cast<char>((cp >> 8) & 0xFF),
                  static_cast<char>((cp >> 16) & 0xFF), static_cast<char>((cp >> 24) & 0xFF)};
    char buffer[16];
    char* inPtr = in;
    size_t inLeft = sizeof in;
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
      out += defaultChar;
      usedDefault = true;
      continue;
    }
    // Stateful code sets end their shift sequence after every character.
    ::iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
  }
  return true;
}

// The code set to UTF-16; a byte sequence that is not valid becomes "?".
bool DecodeAnsi(std::string_view text, const std::string& set, std::u16string& out) {
  if (IsUtf8Name(set)) {
    out = Utf8ToUtf16(text);
    return true;
  }
  Iconv cd("UTF-16LE", set.c_str());
  if (!cd.ok()) return false;
  char* inPtr = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  std::vector<char> buffer(text.size() * 4 + 16);
  while (inLeft > 0) {
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    const size_t r = ::iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    const int err = errno;
    for (char* p = buffer.data(); p + 1 < outPtr; p += 2) {
      out += static_cast<char16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
    }
    if (r != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    out += u'?';
    if (err == EINVAL) break;  // an incomplete sequence at the end
    ++inPtr;                   // skip the byte that makes no character
    --inLeft;
  }
  return true;
}

// The open(2) flags of a runtime-library mode ("r", "w" or "a", "+" for both
// directions, "x" for a new file only; "b" and "t" mean nothing here) and the
// mode for fdopen.
bool OpenFlagsOfMode(const WCHAR* mode, int& flags, std::string& stdioMode) {
  if (!mode || !*mode) return false;
  bool both = false;
  bool exclusive = false;
  for (const WCHAR* m = mode + 1; *m; ++m) {
    if (*m == u'+') both = true;
    if (*m == u'x') exclusive = true;
  }
  const int access = both ? O_RDWR : O_WRONLY;
  switch (mode[0]) {
    case u'r': flags = both ? O_RDWR : O_RDONLY; break;
    case u'w': flags = access | O_CREAT | (exclusive ? O_EXCL : O_TRUNC); break;
    case u'a': flags = access | O_CREAT | O_APPEND; break;
    default: return false;
  }
  stdioMode = std::string(1, static_cast<char>(mode[0])) + (both ? "+" : "");
  return true;
}

bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_UTF8; }

}  // namespace

BOOL LinuxOs::DeleteFileW(const WCHAR* fileName) {
  const std::string path = PathOf(fileName);
  if (path.empty() || ::unlink(path.c_str()) != 0) {
    linux_impl::SetLastError(FileError(errno, path));
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LinuxOs::MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) {
  const std::string source = PathOf(existingFileName);
  const std::string target = PathOf(newFileName);
  if (source.empty() || target.empty()) {
    linux_impl::SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  int err = 0;
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    err = errno;
    // A file system without a no-replace rename still refuses a second link
    // of an existing name.
    if (err == EINVAL && !replace) err = LinkThenUnlink(source, target);
    if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) err = CopyAcrossFileSystems(source, target, replace);
  }
  if (err != 0) {
    DWORD error = FileError(err, source);
    if (err == EEXIST) error = ERROR_ALREADY_EXISTS;
    if (err == ENOENT && ::access(source.c_str(), F_OK) == 0) error = MissingError(target);
    linux_impl::SetLastError(error);
    return FALSE;
  }
  linux_impl::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int LinuxOs::SHCreateDirectoryExW(void*, const WCHAR* path, void*) {
  const DWORD result = CreateDirectoryChain(PathOf(path));
  linux_impl::SetLastError(result);
  return static_cast<int>(result);
}

const WCHAR* LinuxOs::PathFindFileNameW(const WCHAR* path) {
  if (!path) return nullptr;
  // The part after the last separator that is followed by something other than
  // another separator: a trailing separator belongs to the last component.
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p; ++p) {
    if ((*p == u'/' || *p == u'\\') && p[1] && p[1] != u'/' && p[1] != u'\\') name = p + 1;
  }
  return name;
}

DWORD LinuxOs::GetModuleFileNameW(Handle module, WCHAR* fileName, DWORD size) {
  if (module != nullptr) {
    linux_impl::SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::vector<char> link(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", link.data(), link.size() - 1);
  if (n < 0) {
    linux_impl::SetLastErrorFromErrno(errno);
    return 0;
  }
  const std::u16string name = Utf8ToUtf16(std::string_view(link.data(), static_cast<size_t>(n)));
  if (!fileName || size == 0) {
    linux_impl::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (name.size() >= size) {
    // Like Windows: truncated, terminated, and the whole buffer reported.
    name.copy(fileName, size - 1);
    fileName[size - 1] = 0;
    linux_impl::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  name.copy(fileName, name.size());
  fileName[name.size()] = 0;
  linux_impl::SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(name.size());
}

std::FILE* LinuxOs::_wfopen(const WCHAR* fileName, const WCHAR* mode) {
  const std::string path = PathOf(fileName);
  int flags = 0;
  std::string stdioMode;
  if (!OpenFlagsOfMode(mode, flags, stdioMode)) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (path.empty()) {
    linux_impl::SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // Never blocks on a FIFO and never reads a device or a directory as a file;
  // a file made here holds report text and is the owner's alone.
  linux_impl::Fd fd(linux_impl::OpenRegularFile(path.c_str(), flags));
  if (!fd.valid()) {
    linux_impl::SetLastError(FileError(errno, path));
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd.get(), stdioMode.c_str());
  if (!file) {
    linux_impl::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  fd.release();
  linux_impl::SetLastError(ERROR_SUCCESS);
  return file;
}

int LinuxOs::WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideCount, char* multiByte,
                                 int multiByteSize, const char* defaultChar, BOOL* usedDefaultChar) {
  if (!KnownCodePage(codePage) || !wideText || wideCount == 0 || wideCount < -1 || multiByteSize < 0 ||
      (multiByteSize > 0 && !multiByte) || (flags & ~WC_NO_BEST_FIT_CHARS) != 0 ||
      (codePage == CP_UTF8 && (flags != 0 || defaultChar || usedDefaultChar))) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t count = wideCount == -1 ? std::char_traits<char16_t>::length(wideText) + 1 : static_cast<size_t>(wideCount);
  const std::u16string_view text(wideText, count);
  std::string out;
  bool usedDefault = false;
  if (codePage == CP_UTF8) {
    out = Utf16ToUtf8(text);
  } else {
    // The code set's own conversion has no best fit: WC_NO_BEST_FIT_CHARS is
    // what it does anyway.
    const std::string fallback = defaultChar && *defaultChar ? std::string(1, *defaultChar) : std::string("?");
    if (!EncodeAnsi(text, AnsiCodeSet(), fallback, out, usedDefault)) {
      linux_impl::SetLastError(ERROR_NOT_SUPPORTED);
      return 0;
    }
  }
  if (usedDefaultChar) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  if (out.size() > static_cast<size_t>(INT_MAX)) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (multiByteSize == 0) {
    linux_impl::SetLastError(ERROR_SUCCESS);
    return static_cast<int>(out.size());
  }
  if (out.size() > static_cast<size_t>(multiByteSize)) {
    linux_impl::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multiByte, out.data(), out.size());
  linux_impl::SetLastError(ERROR_SUCCESS);
  return static_cast<int>(out.size());
}

int LinuxOs::MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteCount,
                                 WCHAR* wideText, int wideSize) {
  if (!KnownCodePage(codePage) || !multiByte || multiByteCount == 0 || multiByteCount < -1 || wideSize < 0 ||
      (wideSize > 0 && !wideText) || flags != 0) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t count = multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
  const std::string_view text(multiByte, count);
  std::u16string out;
  if (codePage == CP_UTF8) {
    out = Utf8ToUtf16(text);
  } else if (!DecodeAnsi(text, AnsiCodeSet(), out)) {
    linux_impl::SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (out.size() > static_cast<size_t>(INT_MAX)) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (wideSize == 0) {
    linux_impl::SetLastError(ERROR_SUCCESS);
    return static_cast<int>(out.size());
  }
  if (out.size() > static_cast<size_t>(wideSize)) {
    linux_impl::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  out.copy(wideText, out.size());
  linux_impl::SetLastError(ERROR_SUCCESS);
  return static_cast<int>(out.size());
}

BOOL LinuxOs::GetLocalTimeNow(std::tm* localTime) {
  if (!localTime) {
    linux_impl::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1) || !::localtime_r(&now, localTime)) {
    linux_impl::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace crash
