// The Windows implementation of Os: each operation is the Win32 call of the
// same name, passed straight through (os_win32.cpp). windows.h is included by
// the .cpp files of this folder only: its macros (TRUE, INFINITE, ERROR_*) and
// global types (OVERLAPPED, UUID, ...) collide with the names of platform/os.h.
#pragma once

#include "platform/os.h"

namespace crash {

// Puts the real Windows calls behind the Os interface, so code written against Os runs on the
// system itself. The class has no fields: what links one call to the next is the handles the
// caller holds and the calling thread's last error. That error is to be read right after a
// failure, before another call replaces it. Handles are released by kind: CloseHandle for most,
// UnregisterWait or UnregisterWaitEx for registered waits, FreeLibrary for modules and FindClose
// for searches. Some operations, such as the same-user checks and GetFolderStanding, have no Win32
// function of that name.
class Win32Os final : public Os {
 public:
  DWORD GetLastError() override;
  void SetLastError(DWORD error) override;

  // If the name already exists, Windows opens that mutex, sets ERROR_ALREADY_EXISTS and ignores
  // initialOwner, so a valid handle alone does not mean ownership.
  Handle CreateMutexW(void* securityAttributes, BOOL initialOwner, const WCHAR* name) override;
  BOOL ReleaseMutex(Handle mutex) override;
  Handle CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, const WCHAR* name) override;
  Handle OpenEventW(DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name) override;
  BOOL SetEvent(Handle event) override;
  BOOL ResetEvent(Handle event) override;
  BOOL CloseHandle(Handle object) override;
  DWORD WaitForSingleObject(Handle object, DWORD milliseconds) override;
  // The callback runs on a thread pool thread, so its context must outlive it. Even a wait that
  // fires once has to be unregistered.
  BOOL RegisterWaitForSingleObject(Handle* newWaitObject, Handle object, WAITORTIMERCALLBACK callback, void* context,
                                   DWORD milliseconds, DWORD flags) override;
  BOOL UnregisterWait(Handle waitHandle) override;
  // Passing INVALID_HANDLE_VALUE as the event blocks until running callbacks have returned, after
  // which their context can be freed. Doing that from inside the callback deadlocks.
  // UnregisterWait does not wait for them.
  BOOL UnregisterWaitEx(Handle waitHandle, Handle completionEvent) override;
  void Sleep(DWORD milliseconds) override;
  void* OwnerOnlySecurityAttributes() override;

  // Fails with INVALID_HANDLE_VALUE, as CreateFileW and FindFirstFileW do, while CreateMutexW,
  // CreateEventW and OpenProcess fail with null.
  Handle CreateNamedPipeW(const WCHAR* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                          DWORD inBufferSize, DWORD defaultTimeOut, void* securityAttributes) override;
  // FALSE is not always a failure: ERROR_PIPE_CONNECTED means a client arrived before the call,
  // and ERROR_IO_PENDING that an overlapped connect is under way.
  BOOL ConnectNamedPipe(Handle pipe, OVERLAPPED* overlapped) override;
  BOOL DisconnectNamedPipe(Handle pipe) override;
  BOOL GetNamedPipeClientProcessId(Handle pipe, ULONG* clientProcessId) override;
  BOOL IsNamedPipeClientSameUser(Handle pipe, BOOL* sameUser) override;
  // With an overlapped operation pending, the buffer and the OVERLAPPED must stay in place until
  // it completes, even after a cancel.
  BOOL ReadFile(Handle file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) override;
  BOOL WriteFile(Handle file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                 OVERLAPPED* overlapped) override;
  BOOL GetOverlappedResult(Handle file, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait) override;

  Handle OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) override;
  Handle GetCurrentProcess() override;
  DWORD GetCurrentProcessId() override;
  // The answer comes through sameUser, apart from the return value, so a failed check can be told
  // from a different user.
  BOOL IsProcessSameUser(Handle process, BOOL* sameUser) override;
  BOOL ReadProcessMemory(Handle process, const void* baseAddress, void* buffer, SIZE_T size,
                         SIZE_T* bytesRead) override;
  BOOL DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess, Handle* targetHandle,
                       DWORD desiredAccess, BOOL inheritHandle, DWORD options) override;

  Handle LoadLibraryW(const WCHAR* fileName) override;
  void* GetProcAddress(Handle module, const char* procName) override;
  BOOL FreeLibrary(Handle module) override;

  Handle CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                     DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile) override;
  BOOL GetFileSizeEx(Handle file, int64_t* fileSize) override;
  BOOL DeleteFileW(const WCHAR* fileName) override;
  BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) override;
  // Returns the error code itself, with ERROR_SUCCESS for success, unlike the BOOL calls around
  // it.
  int SHCreateDirectoryExW(void* window, const WCHAR* path, void* securityAttributes) override;
  const WCHAR* PathFindFileNameW(const WCHAR* path) override;
  // A path that does not fit is cut and the return value equals size, so that value means a larger
  // buffer is needed.
  DWORD GetModuleFileNameW(Handle module, WCHAR* fileName, DWORD size) override;
  std::FILE* _wfopen(const WCHAR* fileName, const WCHAR* mode) override;
  // When the buffer is too small the result is the size needed, counting the terminator; on
  // success it is the length without it.
  DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) override;
  BOOL FlushFileBuffers(Handle file) override;
  BOOL LockFileEx(Handle file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                  OVERLAPPED* overlapped) override;
  BOOL UnlockFileEx(Handle file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, OVERLAPPED* overlapped) override;
  Handle FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) override;
  // FALSE with ERROR_NO_MORE_FILES is the normal end of a listing.
  BOOL FindNextFileW(Handle findFile, WIN32_FIND_DATAW* findData) override;
  BOOL FindClose(Handle findFile) override;
  BOOL GetFolderStanding(const WCHAR* folder, FolderStanding* standing) override;
  BOOL GetUserStateFolder(WString* folder) override;
  WString ErrorMessageText(DWORD error) override;

  // A wideCount of -1 converts up to and including the terminator. For UTF-8, Windows requires
  // defaultChar and usedDefaultChar to be null.
  int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideCount, char* multiByte,
                          int multiByteSize, const char* defaultChar, BOOL* usedDefaultChar) override;
  int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteCount, WCHAR* wideText,
                          int wideSize) override;

  BOOL GetLocalTimeNow(std::tm* localTime) override;

  BOOL GetProcessMemoryInfo(Handle process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) override;
  // Windows fails the call unless dwLength is set beforehand.
  BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) override;
  DWORD GetLogicalDriveStringsW(DWORD bufferLength, WCHAR* buffer) override;
  UINT GetDriveTypeW(const WCHAR* rootPathName) override;
  BOOL GetDiskFreeSpaceExW(const WCHAR* directoryName, uint64_t* freeBytesAvailableToCaller,
                           uint64_t* totalNumberOfBytes, uint64_t* totalNumberOfFreeBytes) override;
};

}  // namespace crash
