// One piece of a process's access token (its user, its default owner), for
// the .cpp files of platform/win32; include after platform/win32/windows_sdk.h.
#pragma once

#include <vector>

namespace crash::win32 {

// The TOKEN_INFORMATION_CLASS record of the process's token; empty on
// failure, with the error of the call that failed.
inline std::vector<BYTE> TokenInformationOf(HANDLE process, TOKEN_INFORMATION_CLASS part) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> bytes;
  ::DWORD size = 0;
  ::GetTokenInformation(token, part, nullptr, 0, &size);
  if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && size != 0) {
    bytes.resize(size);
    if (!::GetTokenInformation(token, part, bytes.data(), size, &size)) bytes.clear();
  }
  const ::DWORD error = ::GetLastError();
  ::CloseHandle(token);
  ::SetLastError(error);
  return bytes;
}

}  // namespace crash::win32
