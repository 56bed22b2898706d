/*
 * Opens a disk file by its UTF-8 path and copies byte ranges out of it. Open drops any earlier
 * file, then records the handle and, once, the size; ReadAt checks requests against that size, so
 * bytes appended later stay out of reach. A handle of -1 means nothing is open, and ReadAt then
 * fails.
 */
#include "platform/read_only_file.h"

#include <algorithm>

#include "platform/os.h"
#include "platform/win32/windows_sdk.h"

namespace crash {
namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

void ReadOnlyFile::Close() {
  if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
  handle_ = -1;
  size_ = 0;
}

bool ReadOnlyFile::Open(const std::string& path, std::string* error) {
  Close();
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                                          nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (path.empty() || units <= 0 ||
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(),
                            units) != units) {
    *error = "cannot open " + path + ": not a UTF-8 path";
    return false;
  }
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + path + ": error " + std::to_string(::GetLastError());
    return false;
  }
  // Stored before the checks below, so that Close() releases it when they fail.
  handle_ = reinterpret_cast<intptr_t>(file);
  LARGE_INTEGER size{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size) || size.QuadPart < 0) {
    *error = "not a regular file";
    Close();
    return false;
  }
  size_ = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool ReadOnlyFile::ReadAt(uint64_t offset, void* out, size_t size) const {
  // Subtracting avoids the wrap offset + size could have: with size_ 100 and offset 90, a size of
  // 20 exceeds the 10 left and is refused.
  if (handle_ == -1 || offset > size_ || size > size_ - offset) return false;
  uint8_t* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    // A positioned read, like pread: the handle has no file position to share.
    ::OVERLAPPED at{};
    at.Offset = static_cast<::DWORD>(offset);
    at.OffsetHigh = static_cast<::DWORD>(offset >> 32);
    const ::DWORD want = static_cast<::DWORD>(std::min<size_t>(size, 1u << 30));
    ::DWORD got = 0;
    // Zero bytes means the file has shrunk since Open; without this test the loop would not end.
    // Earlier pieces may already be in out.
    if (!::ReadFile(AsHandle(handle_), p, want, &got, &at) || got == 0) return false;
    p += got;
    size -= got;
    offset += got;
  }
  return true;
}

}  // namespace crash
