// A scriptable Os for tests: every operation forwards to a real Os unless the
// test has set a replacement for it (`onCreateEventW = ...`). Used only for
// failures that cannot be produced for real.
#pragma once

#include <functional>

#include "platform/os.h"

namespace crash::testing {

// The parameter and argument lists come in with their own parentheses, so their commas do not
// split them and each can be pasted as it stands. CRASH_SCRIPTED_OP(BOOL, SetEvent, (Handle
// event), (event)) becomes a public std::function<BOOL (Handle event)> onSetEvent and an override
// returning onSetEvent ? onSetEvent (event) : real_.SetEvent (event). An empty function tests
// false and so forwards. The same body serves void operations, because both branches are then void
// expressions and a void function may return one. The override keyword stops the build when a
// signature here drifts from the one in Os.
#define CRASH_SCRIPTED_OP(Ret, Name, Params, Args)   \
  std::function<Ret Params> on##Name;                \
  Ret Name Params override {                         \
    return on##Name ? on##Name Args : real_.Name Args; \
  }

// Replacements work one operation at a time and only for calls made through this object. What the
// real Os calls inside itself does not come back here: Win32Os::_wfopen opens through its own
// CreateFileW, so setting onCreateFileW leaves _wfopen working, and a test that wants it to fail
// sets on_wfopen. The replacements are plain members without a lock; set them before other threads
// use the object, as changing one during a call is a data race.
class ScriptedOs : public Os {
 public:
  // Keeps a reference and does not own the Os, so one passed in must outlive this object. The
  // reference cannot be pointed elsewhere later, which also leaves the class without assignment.
  explicit ScriptedOs(Os& real = SystemOs()) : real_(real) {}
  // For a replacement that fails only some calls and passes on the others. With a counter,
  // onWriteFile can return FALSE when ++calls == 3 and otherwise return real().WriteFile(...), so
  // the first, second and fourth writes really happen. It must not call WriteFile on the scripted
  // object itself: that would enter the same replacement again, without end.
  Os& real() { return real_; }

  // The last error is not tied to the other replacements. One that returns FALSE leaves the error
  // as it was, and an unreplaced GetLastError still asks the real Os, so the code under test would
  // see a stale number. A faked full disk therefore calls real().SetLastError(ERROR_DISK_FULL)
  // before it returns FALSE, or the test sets onGetLastError as well. An operation added to Os
  // needs its own line in this list before a test can replace it; assigning nullptr to a
  // replacement brings back forwarding.
  CRASH_SCRIPTED_OP(DWORD, GetLastError, (), ())
  CRASH_SCRIPTED_OP(void, SetLastError, (DWORD error), (error))
  CRASH_SCRIPTED_OP(Handle, CreateMutexW, (void* securityAttributes, BOOL initialOwner, const WCHAR* name), (securityAttributes, initialOwner, name))
  CRASH_SCRIPTED_OP(BOOL, ReleaseMutex, (Handle mutex), (mutex))
  CRASH_SCRIPTED_OP(Handle, CreateEventW, (void* securityAttributes, BOOL manualReset, BOOL initialState, const WCHAR* name), (securityAttributes, manualReset, initialState, name))
  CRASH_SCRIPTED_OP(Handle, OpenEventW, (DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name), (desiredAccess, inheritHandle, name))
  CRASH_SCRIPTED_OP(BOOL, SetEvent, (Handle event), (event))
  CRASH_SCRIPTED_OP(BOOL, ResetEvent, (Handle event), (event))
  CRASH_SCRIPTED_OP(BOOL, CloseHandle, (Handle object), (object))
  CRASH_SCRIPTED_OP(DWORD, WaitForSingleObject, (Handle object, DWORD milliseconds), (object, milliseconds))
  CRASH_SCRIPTED_OP(BOOL, RegisterWaitForSingleObject, (Handle* newWaitObject, Handle object, WAITORTIMERCALLBACK callback, void* context, DWORD milliseconds, DWORD flags), (newWaitObject, object, callback, context, milliseconds, flags))
  CRASH_SCRIPTED_OP(BOOL, UnregisterWait, (Handle waitHandle), (waitHandle))
  CRASH_SCRIPTED_OP(BOOL, UnregisterWaitEx, (Handle waitHandle, Handle completionEvent), (waitHandle, completionEvent))
  CRASH_SCRIPTED_OP(void, Sleep, (DWORD milliseconds), (milliseconds))
  CRASH_SCRIPTED_OP(void*, OwnerOnlySecurityAttributes, (), ())
  CRASH_SCRIPTED_OP(Handle, CreateNamedPipeW, (const WCHAR* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut, void* securityAttributes), (name, openMode, pipeMode, maxInstances, outBufferSize, inBufferSize, defaultTimeOut, securityAttributes))
  CRASH_SCRIPTED_OP(BOOL, ConnectNamedPipe, (Handle pipe, OVERLAPPED* overlapped), (pipe, overlapped))
  CRASH_SCRIPTED_OP(BOOL, DisconnectNamedPipe, (Handle pipe), (pipe))
  CRASH_SCRIPTED_OP(BOOL, GetNamedPipeClientProcessId, (Handle pipe, ULONG* clientProcessId), (pipe, clientProcessId))
  CRASH_SCRIPTED_OP(BOOL, IsNamedPipeClientSameUser, (Handle pipe, BOOL* sameUser), (pipe, sameUser))
  CRASH_SCRIPTED_OP(BOOL, ReadFile, (Handle file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped), (file, buffer, bytesToRead, bytesRead, overlapped))
  CRASH_SCRIPTED_OP(BOOL, WriteFile, (Handle file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED* overlapped), (file, buffer, bytesToWrite, bytesWritten, overlapped))
  CRASH_SCRIPTED_OP(BOOL, GetOverlappedResult, (Handle file, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait), (file, overlapped, bytesTransferred, wait))
  CRASH_SCRIPTED_OP(BOOL, IsProcessSameUser, (Handle process, BOOL* sameUser), (process, sameUser))
  CRASH_SCRIPTED_OP(BOOL, IsWow64Process, (Handle process, BOOL* wow64), (process, wow64))
  CRASH_SCRIPTED_OP(Handle, OpenProcess, (DWORD desiredAccess, BOOL inheritHandle, DWORD processId), (desiredAccess, inheritHandle, processId))
  CRASH_SCRIPTED_OP(Handle, GetCurrentProcess, (), ())
  CRASH_SCRIPTED_OP(DWORD, GetCurrentProcessId, (), ())
  CRASH_SCRIPTED_OP(BOOL, ReadProcessMemory, (Handle process, const void* baseAddress, void* buffer, SIZE_T size, SIZE_T* bytesRead), (process, baseAddress, buffer, size, bytesRead))
  CRASH_SCRIPTED_OP(BOOL, DuplicateHandle, (Handle sourceProcess, Handle sourceHandle, Handle targetProcess, Handle* targetHandle, DWORD desiredAccess, BOOL inheritHandle, DWORD options), (sourceProcess, sourceHandle, targetProcess, targetHandle, desiredAccess, inheritHandle, options))
  CRASH_SCRIPTED_OP(Handle, LoadLibraryW, (const WCHAR* fileName), (fileName))
  CRASH_SCRIPTED_OP(void*, GetProcAddress, (Handle module, const char* procName), (module, procName))
  CRASH_SCRIPTED_OP(BOOL, FreeLibrary, (Handle module), (module))
  CRASH_SCRIPTED_OP(Handle, CreateFileW, (const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile), (fileName, desiredAccess, shareMode, securityAttributes, creationDisposition, flagsAndAttributes, templateFile))
  CRASH_SCRIPTED_OP(BOOL, GetFileSizeEx, (Handle file, int64_t* fileSize), (file, fileSize))
  CRASH_SCRIPTED_OP(BOOL, DeleteFileW, (const WCHAR* fileName), (fileName))
  CRASH_SCRIPTED_OP(BOOL, MoveFileExW, (const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags), (existingFileName, newFileName, flags))
  CRASH_SCRIPTED_OP(int, SHCreateDirectoryExW, (void* window, const WCHAR* path, void* securityAttributes), (window, path, securityAttributes))
  CRASH_SCRIPTED_OP(const WCHAR*, PathFindFileNameW, (const WCHAR* path), (path))
  CRASH_SCRIPTED_OP(DWORD, GetModuleFileNameW, (Handle module, WCHAR* fileName, DWORD size), (module, fileName, size))
  CRASH_SCRIPTED_OP(std::FILE*, _wfopen, (const WCHAR* fileName, const WCHAR* mode), (fileName, mode))
  CRASH_SCRIPTED_OP(DWORD, GetFullPathNameW, (const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart), (fileName, bufferLength, buffer, filePart))
  CRASH_SCRIPTED_OP(BOOL, FlushFileBuffers, (Handle file), (file))
  CRASH_SCRIPTED_OP(BOOL, LockFileEx, (Handle file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, OVERLAPPED* overlapped), (file, flags, reserved, bytesLow, bytesHigh, overlapped))
  CRASH_SCRIPTED_OP(BOOL, UnlockFileEx, (Handle file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, OVERLAPPED* overlapped), (file, reserved, bytesLow, bytesHigh, overlapped))
  CRASH_SCRIPTED_OP(Handle, FindFirstFileW, (const WCHAR* fileName, WIN32_FIND_DATAW* findData), (fileName, findData))
  CRASH_SCRIPTED_OP(BOOL, FindNextFileW, (Handle findFile, WIN32_FIND_DATAW* findData), (findFile, findData))
  CRASH_SCRIPTED_OP(BOOL, FindClose, (Handle findFile), (findFile))
  CRASH_SCRIPTED_OP(BOOL, GetFolderStanding, (const WCHAR* folder, FolderStanding* standing), (folder, standing))
  CRASH_SCRIPTED_OP(BOOL, GetUserStateFolder, (WString* folder), (folder))
  CRASH_SCRIPTED_OP(BOOL, MakeOwnerOnlyFolder, (const WCHAR* folder), (folder))
  CRASH_SCRIPTED_OP(WString, ErrorMessageText, (DWORD error), (error))
  CRASH_SCRIPTED_OP(int, WideCharToMultiByte, (UINT codePage, DWORD flags, const WCHAR* wideText, int wideCount, char* multiByte, int multiByteSize, const char* defaultChar, BOOL* usedDefaultChar), (codePage, flags, wideText, wideCount, multiByte, multiByteSize, defaultChar, usedDefaultChar))
  CRASH_SCRIPTED_OP(int, MultiByteToWideChar, (UINT codePage, DWORD flags, const char* multiByte, int multiByteCount, WCHAR* wideText, int wideSize), (codePage, flags, multiByte, multiByteCount, wideText, wideSize))
  CRASH_SCRIPTED_OP(BOOL, GetLocalTimeNow, (std::tm* localTime), (localTime))
  CRASH_SCRIPTED_OP(BOOL, GetProcessMemoryInfo, (Handle process, PROCESS_MEMORY_COUNTERS* counters, DWORD size), (process, counters, size))
  CRASH_SCRIPTED_OP(BOOL, GlobalMemoryStatusEx, (MEMORYSTATUSEX* status), (status))
  CRASH_SCRIPTED_OP(DWORD, GetLogicalDriveStringsW, (DWORD bufferLength, WCHAR* buffer), (bufferLength, buffer))
  CRASH_SCRIPTED_OP(UINT, GetDriveTypeW, (const WCHAR* rootPathName), (rootPathName))
  CRASH_SCRIPTED_OP(BOOL, GetDiskFreeSpaceExW, (const WCHAR* directoryName, uint64_t* freeBytesAvailableToCaller, uint64_t* totalNumberOfBytes, uint64_t* totalNumberOfFreeBytes), (directoryName, freeBytesAvailableToCaller, totalNumberOfBytes, totalNumberOfFreeBytes))

 private:
  // Fixed at construction and used whenever no replacement is set.
  Os& real_;
};

#undef CRASH_SCRIPTED_OP

}  // namespace crash::testing
