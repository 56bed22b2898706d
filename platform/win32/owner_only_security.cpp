#include <string>
#include <vector>

#include "platform/os.h"
// After our names: windows.h turns TRUE, INFINITE, ERROR_* into macros.
#include "platform/win32/windows_sdk.h"
// After windows.h.
#include <sddl.h>

#include "platform/win32/owner_only_security.h"
#include "platform/win32/token_information.h"

namespace crash::win32 {
namespace {

// The user's SID as text ("S-1-5-21-..."), or empty.
std::wstring UserSidText() {
  std::vector<BYTE> user = TokenInformationOf(::GetCurrentProcess(), TokenUser);
  if (user.empty()) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// The SDDL of the mandatory label at this process's level, or empty.
std::wstring NoWriteUpLabel() {
  ::DWORD level = 0;
  if (!IntegrityLevelOf(::GetCurrentProcess(), &level)) return {};
  wchar_t sid[32];
  std::swprintf(sid, 32, L"S-1-16-%lu", static_cast<unsigned long>(level));
  return std::wstring(L"S:(ML;;NW;;;") + sid + L")";
}

SECURITY_ATTRIBUTES* Build(bool labelled) {
  const std::wstring user = UserSidText();
  if (user.empty()) return nullptr;
  std::wstring sddl = L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)";
  if (labelled) sddl += NoWriteUpLabel();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  // Kept for the life of the process, as every object made with it may be.
  return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
}

}  // namespace

bool IntegrityLevelOf(HANDLE process, ::DWORD* level) {
  std::vector<BYTE> label = TokenInformationOf(process, TokenIntegrityLevel);
  if (label.empty()) return false;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
  if (!::IsValidSid(sid) || *::GetSidSubAuthorityCount(sid) == 0) return false;
  *level = *::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1);
  return true;
}

SECURITY_ATTRIBUTES* OwnerOnlyAttributes() {
  static SECURITY_ATTRIBUTES* const attributes = Build(true);
  return attributes;
}

SECURITY_ATTRIBUTES* OwnerOnlyFileAttributes() {
  static SECURITY_ATTRIBUTES* const attributes = Build(false);
  return attributes;
}

}  // namespace crash::win32
