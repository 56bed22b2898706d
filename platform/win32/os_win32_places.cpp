// The running user's places on Windows: how the user stands to a folder, the
// user's own folder under %LOCALAPPDATA%, and the system's text for an error.
#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/win32_os.h"
// After our names: windows.h turns TRUE, INFINITE, ERROR_* into macros.
#include "platform/win32/windows_sdk.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/token_information.h"

namespace crash {
namespace {

constexpr wchar_t kStateFolderName[] = L"crash-handler-server";

std::wstring Wide(const WCHAR* text) { return text ? std::wstring(reinterpret_cast<const wchar_t*>(text)) : L""; }
WString Ours(const std::wstring& text) { return WString(reinterpret_cast<const WCHAR*>(text.c_str()), text.size()); }

std::wstring WithoutFinalSeparator(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

std::wstring FullPath(const std::wstring& path) {
  const ::DWORD units = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (units == 0) return {};
  std::wstring full(units, L'\0');
  const ::DWORD written = ::GetFullPathNameW(path.c_str(), units, full.data(), nullptr);
  if (written == 0 || written >= units) return {};
  full.resize(written);
  return WithoutFinalSeparator(full);
}

std::wstring ShellFolder(int id) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return WithoutFinalSeparator(path);
}

std::wstring EnvironmentFolder(const wchar_t* name) {
  wchar_t path[MAX_PATH] = {};
  const ::DWORD units = ::GetEnvironmentVariableW(name, path, MAX_PATH);
  return units == 0 || units >= MAX_PATH ? std::wstring() : WithoutFinalSeparator(path);
}

bool IsWithin(const std::wstring& path, const std::wstring& tree) {
  if (tree.empty() || path.size() < tree.size()) return false;
  if (::CompareStringOrdinal(path.c_str(), static_cast<int>(tree.size()), tree.c_str(), static_cast<int>(tree.size()),
                             TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path.size() == tree.size() || path[tree.size()] == L'\\';
}

// Windows and the program folders (both of them, whichever this process's
// width sees as its own).
bool IsSystemPath(const std::wstring& full) {
  const std::wstring trees[] = {ShellFolder(CSIDL_WINDOWS), ShellFolder(CSIDL_PROGRAM_FILES),
                                ShellFolder(CSIDL_PROGRAM_FILESX86), EnvironmentFolder(L"ProgramW6432"),
                                EnvironmentFolder(L"ProgramFiles(x86)")};
  for (const std::wstring& tree : trees) {
    if (IsWithin(full, tree)) return true;
  }
  return false;
}

// Whether a file can be made in the folder, found by making one that is gone
// again when closed. With the program's manifest no write is redirected, so
// a folder only an administrator may write answers no.
bool CanCreateFileIn(const std::wstring& folder) {
  const std::wstring probe = folder + L"\\.crash-write-check-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(::GetCurrentThreadId());
  HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

// One piece of this process's token (TokenUser, TokenOwner), or empty.
std::vector<BYTE> TokenPart(TOKEN_INFORMATION_CLASS part) {
  return win32::TokenInformationOf(::GetCurrentProcess(), part);
}

PSID UserSid(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// The folder's owner is the user, or the owner the user's files get (an
// elevated administrator's files belong to the Administrators group).
bool OwnedByUser(const std::wstring& folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<BYTE> user = TokenPart(TokenUser);
  std::vector<BYTE> defaultOwner = TokenPart(TokenOwner);
  const bool owned = owner && ((!user.empty() && ::EqualSid(owner, UserSid(user))) ||
                               (!defaultOwner.empty() &&
                                ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(defaultOwner.data())->Owner)));
  ::LocalFree(descriptor);
  return owned;
}

// Full control for the user and the system, nothing inherited, nobody else.
bool CreateOwnerOnlyFolder(const std::wstring& path) {
  std::vector<BYTE> user = TokenPart(TokenUser);
  if (user.empty()) return false;
  wchar_t* sidText = nullptr;
  if (!::ConvertSidToStringSidW(UserSid(user), &sidText)) return false;
  const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sidText + L")(A;OICI;FA;;;SY)";
  ::LocalFree(sidText);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr)) {
    return false;
  }
  const BOOL created = ::CreateDirectoryW(path.c_str(), &attributes);
  const ::DWORD error = ::GetLastError();
  ::LocalFree(attributes.lpSecurityDescriptor);
  ::SetLastError(error);
  return created != 0;
}

}  // namespace

BOOL Win32Os::GetFolderStanding(const WCHAR* folder, FolderStanding* standing) {
  const std::wstring full = FullPath(Wide(folder));
  if (full.empty() || !standing) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ::DWORD attributes = ::GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  standing->writable = CanCreateFileIn(full) ? TRUE : FALSE;
  standing->ownedByUser = OwnedByUser(full) ? TRUE : FALSE;
  // The folder's access list is not read: its owner and the system folders
  // answer for it.
  standing->othersMayWrite = FALSE;
  standing->systemFolder = IsSystemPath(full) ? TRUE : FALSE;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL Win32Os::GetUserStateFolder(WString* folder) {
  if (!folder) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring base = ShellFolder(CSIDL_LOCAL_APPDATA);
  if (base.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const std::wstring path = base + L"\\" + kStateFolderName;
  if (!CreateOwnerOnlyFolder(path) && ::GetLastError() != ERROR_ALREADY_EXISTS) return FALSE;
  // Ours, a real folder, not a link to somewhere else.
  const ::DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !OwnedByUser(path)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *folder = Ours(path + L"\\");
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL Win32Os::MakeOwnerOnlyFolder(const WCHAR* folder) {
  std::wstring path = Wide(folder);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  if (path.empty()) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!CreateOwnerOnlyFolder(path) && ::GetLastError() != ERROR_ALREADY_EXISTS) return FALSE;
  // The access list of one that existed is not read: its owner answers for it.
  const ::DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !OwnedByUser(path)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WString Win32Os::ErrorMessageText(DWORD error) {
  wchar_t text[512] = {};
  ::DWORD units = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   static_cast<::DWORD>(std::size(text)), nullptr);
  while (units > 0 && (text[units - 1] == L'\n' || text[units - 1] == L'\r' || text[units - 1] == L' ')) --units;
  return Ours(std::wstring(text, units));
}

}  // namespace crash
