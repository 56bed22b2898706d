/*
 * Builds names that differ per user and logon session by appending a suffix read from the
 * process's own token to a base name. Both functions use the same suffix, and an empty one makes
 * the whole name empty rather than leaving the bare base. Outside Windows the base comes back
 * unchanged.
 */
#include "platform/pipe_names.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <cstdio>
#include <vector>
#endif

namespace crash::pipe_names {

#ifdef _WIN32
namespace {

// ".<user SID>.<logon session id>" of this process's token, or empty.
std::u16string SessionSuffix() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> user(256);
  DWORD size = 0;
  // A token user record longer than 256 bytes makes the first call report the size it needs, and
  // the second call uses that; if it fails too, the emptied buffer leads to the empty result
  // below.
  if (!::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) &&
      ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    user.resize(size);
    if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  }
  TOKEN_STATISTICS statistics{};
  const bool haveSession = ::GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  if (user.empty() || !haveSession ||
      !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    return {};
  }
  wchar_t session[32];
  // Zero padding keeps each half eight digits wide: high 0 and low 0x3E7 give ".00000000000003e7",
  // 17 characters plus the terminator.
  std::swprintf(session, 32, L".%08lx%08lx", static_cast<unsigned long>(statistics.AuthenticationId.HighPart),
                static_cast<unsigned long>(statistics.AuthenticationId.LowPart));
  const std::wstring suffix = std::wstring(L".") + sid + session;
  ::LocalFree(sid);
  return std::u16string(suffix.begin(), suffix.end());
}

}  // namespace

std::u16string SessionPipeName(std::u16string_view base) {
  const std::u16string suffix = SessionSuffix();
  return suffix.empty() ? std::u16string() : std::u16string(base) + suffix;
}

std::u16string SessionObjectName(std::u16string_view base) {
  const std::u16string suffix = SessionSuffix();
  return suffix.empty() ? std::u16string() : u"Local\\" + std::u16string(base) + suffix;
}
#else
std::u16string SessionPipeName(std::u16string_view base) { return std::u16string(base); }
std::u16string SessionObjectName(std::u16string_view base) { return std::u16string(base); }
#endif

}  // namespace crash::pipe_names
