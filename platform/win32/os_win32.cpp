// Each operation is the Win32 call of the same name, passed straight through:
// the names, error numbers and records of platform/os.h are the SDK's
// (constants_check.cpp proves it at compile time), so only pointer types are
// converted. Nothing here emulates anything.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <vector>

#include "platform/win32/win32_os.h"
// After our names: windows.h turns TRUE, INFINITE, ERROR_* into macros.
#include "platform/win32/windows_sdk.h"
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <string>
#include <string_view>

#include "platform/win32/owner_only_security.h"
#include "platform/win32/token_information.h"

namespace crash {
namespace {

HANDLE Native(Handle handle) { return static_cast<HANDLE>(handle); }
HMODULE NativeModule(Handle module) { return static_cast<HMODULE>(module); }
LPCWSTR Native(const WCHAR* text) { return reinterpret_cast<LPCWSTR>(text); }
LPWSTR Native(WCHAR* text) { return reinterpret_cast<LPWSTR>(text); }
LPDWORD Native(DWORD* value) { return reinterpret_cast<LPDWORD>(value); }
LPOVERLAPPED Native(OVERLAPPED* overlapped) { return reinterpret_cast<LPOVERLAPPED>(overlapped); }
LPSECURITY_ATTRIBUTES NativeSecurity(void* attributes) { return static_cast<LPSECURITY_ATTRIBUTES>(attributes); }
PULARGE_INTEGER NativeLarge(uint64_t* value) { return reinterpret_cast<PULARGE_INTEGER>(value); }

// The user (SID) a process runs as, in its TOKEN_USER record; empty on failure
// with the error of the call that failed.
std::vector<BYTE> TokenUserOf(HANDLE process) { return win32::TokenInformationOf(process, TokenUser); }

PSID SidOf(std::vector<BYTE>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }

// A 64-bit client cannot send the address of its EXCEPTION_POINTERS (two
// 64-bit pointers) in the protocol's 32 bits. It copies the exception record
// and the context below 4 GiB and sends the address of their two 32-bit
// addresses, as a 32-bit client's EXCEPTION_POINTERS holds them. The logic
// hands that address on as a client pointer; dbghelp on 64-bit Windows would
// read it as the 64-bit record, so MiniDumpWriteDump is given to the logic
// through this stand-in, which reads both records out of the client and hands
// dbghelp local copies. On 32-bit Windows the address is the client's own
// EXCEPTION_POINTERS, of the same form and of our layout (the server refuses
// a client of the other width): the same stand-in serves it, so that the
// client's values are bounded there too before dbghelp sees them.
using NativeMiniDumpWriteDump = BOOL(WINAPI*)(HANDLE, ::DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                              PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
std::atomic<NativeMiniDumpWriteDump> systemMiniDumpWriteDump{nullptr};

bool ReadAllOfClient(HANDLE process, uint64_t address, void* buffer, ::SIZE_T size) {
  ::SIZE_T got = 0;
  return address != 0 &&
         ::ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), buffer, size,
                             &got) &&
         got == size;
}

BOOL WINAPI MiniDumpWriteDumpWithLocalRecords(HANDLE process, ::DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                              PMINIDUMP_EXCEPTION_INFORMATION exception,
                                              PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                              PMINIDUMP_CALLBACK_INFORMATION callback) {
  const NativeMiniDumpWriteDump write = systemMiniDumpWriteDump.load();
  type = static_cast<MINIDUMP_TYPE>(type & MiniDumpValidTypeFlags);  // dbghelp gets no bit it does not know
  if (!exception || !exception->ClientPointers) return write(process, processId, file, type, exception, userStreams, callback);
  uint32_t addresses[2] = {};
  EXCEPTION_RECORD record{};
  alignas(16) CONTEXT context{};
  if (!ReadAllOfClient(process, reinterpret_cast<uintptr_t>(exception->ExceptionPointers), addresses,
                       sizeof addresses) ||
      !ReadAllOfClient(process, addresses[0], &record, sizeof record) ||
      !ReadAllOfClient(process, addresses[1], &context, sizeof context)) {
    ::SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  record.ExceptionRecord = nullptr;  // a chained record's address is the client's, and not copied
  // The client's values bound what dbghelp reads: no parameter beyond the
  // record, and no extended context beyond the plain CONTEXT copied here.
  record.NumberParameters = std::min<::DWORD>(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
  context.ContextFlags &= CONTEXT_ALL;
  EXCEPTION_POINTERS pointers{&record, &context};
  ::MINIDUMP_EXCEPTION_INFORMATION local{exception->ThreadId, &pointers, FALSE};
  return write(process, processId, file, type, &local, userStreams, callback);
}

}  // namespace

DWORD Win32Os::GetLastError() { return ::GetLastError(); }
void Win32Os::SetLastError(DWORD error) { ::SetLastError(error); }

Handle Win32Os::CreateMutexW(void* securityAttributes, BOOL initialOwner, const WCHAR* name) {
  return ::CreateMutexW(NativeSecurity(securityAttributes), initialOwner, Native(name));
}
BOOL Win32Os::ReleaseMutex(Handle mutex) { return ::ReleaseMutex(Native(mutex)); }
Handle Win32Os::CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, const WCHAR* name) {
  return ::CreateEventW(NativeSecurity(securityAttributes), manualReset, initialState, Native(name));
}
Handle Win32Os::OpenEventW(DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name) {
  return ::OpenEventW(desiredAccess, inheritHandle, Native(name));
}
BOOL Win32Os::SetEvent(Handle event) { return ::SetEvent(Native(event)); }
BOOL Win32Os::ResetEvent(Handle event) { return ::ResetEvent(Native(event)); }
BOOL Win32Os::CloseHandle(Handle object) { return ::CloseHandle(Native(object)); }
DWORD Win32Os::WaitForSingleObject(Handle object, DWORD milliseconds) {
  return ::WaitForSingleObject(Native(object), milliseconds);
}
BOOL Win32Os::RegisterWaitForSingleObject(Handle* newWaitObject, Handle object, WAITORTIMERCALLBACK callback,
                                          void* context, DWORD milliseconds, DWORD flags) {
  return ::RegisterWaitForSingleObject(reinterpret_cast<PHANDLE>(newWaitObject), Native(object), callback, context,
                                       milliseconds, flags);
}
BOOL Win32Os::UnregisterWait(Handle waitHandle) { return ::UnregisterWait(Native(waitHandle)); }
BOOL Win32Os::UnregisterWaitEx(Handle waitHandle, Handle completionEvent) {
  return ::UnregisterWaitEx(Native(waitHandle), Native(completionEvent));
}
void Win32Os::Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }
void* Win32Os::OwnerOnlySecurityAttributes() {
  // Without a label (a system that cannot express one) the access list alone.
  if (SECURITY_ATTRIBUTES* labelled = win32::OwnerOnlyAttributes()) return labelled;
  return win32::OwnerOnlyFileAttributes();
}

Handle Win32Os::CreateNamedPipeW(const WCHAR* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                 DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                                 void* securityAttributes) {
  return ::CreateNamedPipeW(Native(name), openMode, pipeMode, maxInstances, outBufferSize, inBufferSize,
                            defaultTimeOut, NativeSecurity(securityAttributes));
}
BOOL Win32Os::ConnectNamedPipe(Handle pipe, OVERLAPPED* overlapped) {
  return ::ConnectNamedPipe(Native(pipe), Native(overlapped));
}
BOOL Win32Os::DisconnectNamedPipe(Handle pipe) { return ::DisconnectNamedPipe(Native(pipe)); }
BOOL Win32Os::GetNamedPipeClientProcessId(Handle pipe, ULONG* clientProcessId) {
  return ::GetNamedPipeClientProcessId(Native(pipe), reinterpret_cast<PULONG>(clientProcessId));
}

// Compares the token user and the integrity level of the pipe's client
// process with ours: a process of another level is not our peer (a medium
// one must not drive an elevated server, whose report job reads, sends and
// deletes files the client names).
BOOL Win32Os::IsNamedPipeClientSameUser(Handle pipe, BOOL* sameUser) {
  ::ULONG clientId = 0;
  if (!::GetNamedPipeClientProcessId(Native(pipe), &clientId)) return FALSE;
  HANDLE client = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientId);
  if (!client) return FALSE;
  std::vector<BYTE> clientUser = TokenUserOf(client);
  ::DWORD clientLevel = 0;
  const bool clientLevelKnown = !clientUser.empty() && win32::IntegrityLevelOf(client, &clientLevel);
  const ::DWORD error = ::GetLastError();
  ::CloseHandle(client);
  if (!clientLevelKnown) {
    ::SetLastError(error);
    return FALSE;
  }
  std::vector<BYTE> ourUser = TokenUserOf(::GetCurrentProcess());
  ::DWORD ourLevel = 0;
  if (ourUser.empty() || !win32::IntegrityLevelOf(::GetCurrentProcess(), &ourLevel)) return FALSE;
  *sameUser = ::EqualSid(SidOf(clientUser), SidOf(ourUser)) && clientLevel == ourLevel ? TRUE : FALSE;
  return TRUE;
}

// The same comparison, on the token of a process we opened ourselves.
BOOL Win32Os::IsProcessSameUser(Handle process, BOOL* sameUser) {
  std::vector<BYTE> clientUser = TokenUserOf(Native(process));
  ::DWORD clientLevel = 0;
  if (clientUser.empty() || !win32::IntegrityLevelOf(Native(process), &clientLevel)) return FALSE;
  std::vector<BYTE> ourUser = TokenUserOf(::GetCurrentProcess());
  ::DWORD ourLevel = 0;
  if (ourUser.empty() || !win32::IntegrityLevelOf(::GetCurrentProcess(), &ourLevel)) return FALSE;
  *sameUser = ::EqualSid(SidOf(clientUser), SidOf(ourUser)) && clientLevel == ourLevel ? TRUE : FALSE;
  return TRUE;
}

// IsWow64Process is looked up at run time: a system without it (32-bit
// Windows before XP SP2) has no WOW64, and every process there is native.
BOOL Win32Os::IsWow64Process(Handle process, BOOL* wow64) {
  using Query = ::BOOL(WINAPI*)(HANDLE, ::PBOOL);
  static const Query query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  if (!wow64) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::BOOL answer = FALSE;
  if (query && !query(Native(process), &answer)) return FALSE;
  *wow64 = answer ? TRUE : FALSE;
  return TRUE;
}

BOOL Win32Os::ReadFile(Handle file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) {
  return ::ReadFile(Native(file), buffer, bytesToRead, Native(bytesRead), Native(overlapped));
}
BOOL Win32Os::WriteFile(Handle file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                        OVERLAPPED* overlapped) {
  return ::WriteFile(Native(file), buffer, bytesToWrite, Native(bytesWritten), Native(overlapped));
}
BOOL Win32Os::GetOverlappedResult(Handle file, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait) {
  return ::GetOverlappedResult(Native(file), Native(overlapped), Native(bytesTransferred), wait);
}

Handle Win32Os::OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  return ::OpenProcess(desiredAccess, inheritHandle, processId);
}
Handle Win32Os::GetCurrentProcess() { return ::GetCurrentProcess(); }
DWORD Win32Os::GetCurrentProcessId() { return ::GetCurrentProcessId(); }
BOOL Win32Os::ReadProcessMemory(Handle process, const void* baseAddress, void* buffer, SIZE_T size,
                                SIZE_T* bytesRead) {
  return ::ReadProcessMemory(Native(process), baseAddress, buffer, size, reinterpret_cast<::SIZE_T*>(bytesRead));
}
BOOL Win32Os::DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess, Handle* targetHandle,
                              DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
  return ::DuplicateHandle(Native(sourceProcess), Native(sourceHandle), Native(targetProcess),
                           reinterpret_cast<LPHANDLE>(targetHandle), desiredAccess, inheritHandle, options);
}

// A bare name is looked for in the system folder only: LoadLibraryW would
// look in the program's folder first, where a DLL of that name (placed beside
// an application that ships the server) would run inside the server.
Handle Win32Os::LoadLibraryW(const WCHAR* fileName) {
  const std::wstring_view name(Native(fileName));
  const bool bare = name.find_first_of(L"\\/:") == std::wstring_view::npos;
  return ::LoadLibraryExW(Native(fileName), nullptr, bare ? LOAD_LIBRARY_SEARCH_SYSTEM32 : 0);
}
void* Win32Os::GetProcAddress(Handle module, const char* procName) {
  FARPROC entry = ::GetProcAddress(NativeModule(module), procName);
  if (entry && std::strcmp(procName, "MiniDumpWriteDump") == 0) {
    systemMiniDumpWriteDump = reinterpret_cast<NativeMiniDumpWriteDump>(reinterpret_cast<void*>(entry));
    return reinterpret_cast<void*>(&MiniDumpWriteDumpWithLocalRecords);
  }
  return reinterpret_cast<void*>(entry);
}
BOOL Win32Os::FreeLibrary(Handle module) { return ::FreeLibrary(NativeModule(module)); }

namespace {

bool StartsWith(std::wstring_view text, std::wstring_view start) {
  return text.size() >= start.size() && text.substr(0, start.size()) == start;
}

// Whether a path can only name something other than a file on a local or
// mapped disk: the device namespaces ("\\.\", "\\?\" other than a drive,
// "\\?\GLOBALROOT"), a device name ("NUL", "COM1", "CONOUT$": the full
// path of those is "\\.\NAME"), and a share ("\\host\share", also
// "\\host\pipe\..."), whose opening sends the user's credentials to that
// host. Looked at before the open, as opening a device or a pipe has effects
// of its own.
bool NamesNoDiskFile(const wchar_t* path) {
  const ::DWORD needed = ::GetFullPathNameW(path, 0, nullptr, nullptr);
  if (needed == 0) return true;
  std::wstring full(needed, L'\0');
  const ::DWORD length = ::GetFullPathNameW(path, needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return true;
  std::wstring_view view(full.data(), length);
  for (std::wstring_view alias : {std::wstring_view(L"\\\\?\\"), std::wstring_view(L"\\??\\")}) {
    if (StartsWith(view, alias)) {
      view.remove_prefix(alias.size());
      // "\\?\C:\..." is a plain drive path written the long way.
      return !(view.size() >= 3 && view[1] == L':' && (view[2] == L'\\' || view[2] == L'/'));
    }
  }
  return StartsWith(view, L"\\\\") || StartsWith(view, L"//");
}

// The file on the disk behind an open handle, or the handle is closed.
HANDLE OnlyDiskFile(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE || ::GetFileType(file) == FILE_TYPE_DISK) return file;
  ::CloseHandle(file);
  ::SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// As on Linux: only files on a disk are opened (a device, a pipe or a share is
// refused with ERROR_ACCESS_DENIED), and a file this call creates without
// attributes of its own is the user's alone.
Handle Win32Os::CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                            DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile) {
  if (!fileName || NamesNoDiskFile(Native(fileName))) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  LPSECURITY_ATTRIBUTES security = NativeSecurity(securityAttributes);
  if (!security) security = win32::OwnerOnlyFileAttributes();
  return OnlyDiskFile(::CreateFileW(Native(fileName), desiredAccess, shareMode, security, creationDisposition,
                                    flagsAndAttributes, Native(templateFile)));
}
BOOL Win32Os::GetFileSizeEx(Handle file, int64_t* fileSize) {
  return ::GetFileSizeEx(Native(file), reinterpret_cast<PLARGE_INTEGER>(fileSize));
}
BOOL Win32Os::DeleteFileW(const WCHAR* fileName) { return ::DeleteFileW(Native(fileName)); }
BOOL Win32Os::MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) {
  return ::MoveFileExW(Native(existingFileName), Native(newFileName), flags);
}
int Win32Os::SHCreateDirectoryExW(void* window, const WCHAR* path, void* securityAttributes) {
  return ::SHCreateDirectoryExW(static_cast<HWND>(window), Native(path),
                                static_cast<const SECURITY_ATTRIBUTES*>(securityAttributes));
}
const WCHAR* Win32Os::PathFindFileNameW(const WCHAR* path) {
  return reinterpret_cast<const WCHAR*>(::PathFindFileNameW(Native(path)));
}
DWORD Win32Os::GetModuleFileNameW(Handle module, WCHAR* fileName, DWORD size) {
  return ::GetModuleFileNameW(NativeModule(module), Native(fileName), size);
}
// The runtime's open, made through CreateFileW so that the file is a disk
// file and one it creates is the user's alone (the runtime's own _wfopen
// gives a new file the folder's inherited access list). The modes the logic
// uses: "r", "w", "a", each with "+" and "b".
std::FILE* Win32Os::_wfopen(const WCHAR* fileName, const WCHAR* mode) {
  const std::wstring_view how(Native(mode));
  if (how.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  const bool update = how.find(L'+') != std::wstring_view::npos;
  const bool binary = how.find(L'b') != std::wstring_view::npos;
  ::DWORD access = 0;
  ::DWORD disposition = 0;
  int flags = binary ? _O_BINARY : _O_TEXT;
  switch (how[0]) {
    case L'r':
      access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags |= update ? _O_RDWR : _O_RDONLY;
      break;
    case L'w':
      access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      flags |= update ? _O_RDWR : _O_WRONLY;
      break;
    case L'a':
      access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      flags |= _O_APPEND | (update ? _O_RDWR : _O_WRONLY);
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  HANDLE file = Native(CreateFileW(fileName, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file == INVALID_HANDLE_VALUE) {
    errno = ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return nullptr;
  }
  const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
  if (descriptor < 0) {
    ::CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = ::_wfdopen(descriptor, Native(mode));
  if (!stream) ::_close(descriptor);
  return stream;
}
DWORD Win32Os::GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) {
  return ::GetFullPathNameW(Native(fileName), bufferLength, Native(buffer), reinterpret_cast<LPWSTR*>(filePart));
}
BOOL Win32Os::FlushFileBuffers(Handle file) { return ::FlushFileBuffers(Native(file)); }
BOOL Win32Os::LockFileEx(Handle file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                         OVERLAPPED* overlapped) {
  return ::LockFileEx(Native(file), flags, reserved, bytesLow, bytesHigh, Native(overlapped));
}
BOOL Win32Os::UnlockFileEx(Handle file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, OVERLAPPED* overlapped) {
  return ::UnlockFileEx(Native(file), reserved, bytesLow, bytesHigh, Native(overlapped));
}

namespace {

// The fields of the system's record that the logic's record carries.
void CopyFindData(const ::WIN32_FIND_DATAW& native, WIN32_FIND_DATAW* findData) {
  findData->dwFileAttributes = native.dwFileAttributes;
  findData->nFileSizeHigh = native.nFileSizeHigh;
  findData->nFileSizeLow = native.nFileSizeLow;
  static_assert(sizeof(findData->cFileName) == sizeof(native.cFileName));
  std::memcpy(findData->cFileName, native.cFileName, sizeof(native.cFileName));
}

bool IsDotEntry(const ::WIN32_FIND_DATAW& native) {
  return std::wcscmp(native.cFileName, L".") == 0 || std::wcscmp(native.cFileName, L"..") == 0;
}

}  // namespace

// "." and ".." are passed over, as the Linux listing never has them.
Handle Win32Os::FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) {
  ::WIN32_FIND_DATAW native{};
  HANDLE find = ::FindFirstFileW(Native(fileName), &native);
  if (find == INVALID_HANDLE_VALUE) return find;
  while (IsDotEntry(native)) {
    if (!::FindNextFileW(find, &native)) {
      ::FindClose(find);
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  CopyFindData(native, findData);
  return find;
}
BOOL Win32Os::FindNextFileW(Handle findFile, WIN32_FIND_DATAW* findData) {
  ::WIN32_FIND_DATAW native{};
  do {
    if (!::FindNextFileW(Native(findFile), &native)) return FALSE;
  } while (IsDotEntry(native));
  CopyFindData(native, findData);
  return TRUE;
}
BOOL Win32Os::FindClose(Handle findFile) { return ::FindClose(Native(findFile)); }

int Win32Os::WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideCount, char* multiByte,
                                 int multiByteSize, const char* defaultChar, BOOL* usedDefaultChar) {
  return ::WideCharToMultiByte(codePage, flags, Native(wideText), wideCount, multiByte, multiByteSize, defaultChar,
                               usedDefaultChar);
}
int Win32Os::MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteCount,
                                 WCHAR* wideText, int wideSize) {
  return ::MultiByteToWideChar(codePage, flags, multiByte, multiByteCount, Native(wideText), wideSize);
}

// The runtime library's localtime_s: its own conversion, as the logic expects.
BOOL Win32Os::GetLocalTimeNow(std::tm* localTime) {
  const std::time_t now = std::time(nullptr);
  return ::localtime_s(localTime, &now) == 0 ? TRUE : FALSE;
}

BOOL Win32Os::GetProcessMemoryInfo(Handle process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
  return ::GetProcessMemoryInfo(Native(process), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(counters), size);
}
BOOL Win32Os::GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  return ::GlobalMemoryStatusEx(reinterpret_cast<LPMEMORYSTATUSEX>(status));
}
DWORD Win32Os::GetLogicalDriveStringsW(DWORD bufferLength, WCHAR* buffer) {
  return ::GetLogicalDriveStringsW(bufferLength, Native(buffer));
}
UINT Win32Os::GetDriveTypeW(const WCHAR* rootPathName) { return ::GetDriveTypeW(Native(rootPathName)); }
BOOL Win32Os::GetDiskFreeSpaceExW(const WCHAR* directoryName, uint64_t* freeBytesAvailableToCaller,
                                  uint64_t* totalNumberOfBytes, uint64_t* totalNumberOfFreeBytes) {
  return ::GetDiskFreeSpaceExW(Native(directoryName), NativeLarge(freeBytesAvailableToCaller),
                               NativeLarge(totalNumberOfBytes), NativeLarge(totalNumberOfFreeBytes));
}

Os& SystemOs() {
  // Never destroyed: pool threads may still call it while the process exits.
  static auto* os = new Win32Os;
  return *os;
}

}  // namespace crash
