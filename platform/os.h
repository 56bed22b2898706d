// The one doorway from the server's logic to the operating system.
//
// The logic is written against the Windows operations it was designed for, under
// their Windows names and with Windows error numbers. Every component receives the
// `Os` it uses; nothing reaches the operating system around it. Implementations:
// platform/linux (real, built from Linux primitives) and platform/testing (a
// scriptable double that forwards to a real one unless told otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace crash {

// ---------------------------------------------------------------------------
// Basic types. Wide text is UTF-16 on every system.
using BOOL = int32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using WCHAR = char16_t;
using WString = std::u16string;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// An opaque reference to a system object (event, mutex, process, file, pipe,
// wait registration, module). Null means "none".
using Handle = void*;
inline Handle const INVALID_HANDLE_VALUE = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));

constexpr DWORD INFINITE = 0xFFFFFFFFu;

// The calling convention of the system's callbacks and of the entry points
// found through GetProcAddress: 32-bit Windows calls them __stdcall, which
// differs from a plain function's; every other target has only one.
#if defined(_WIN32) && !defined(_WIN64)
#define CRASH_STDCALL __stdcall
#else
#define CRASH_STDCALL
#endif

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Thread-pool wait flags.
constexpr DWORD WT_EXECUTEDEFAULT = 0x00;
constexpr DWORD WT_EXECUTEINWAITTHREAD = 0x04;
constexpr DWORD WT_EXECUTEONLYONCE = 0x08;
constexpr DWORD WT_EXECUTELONGFUNCTION = 0x10;

// Access rights.
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;

// DuplicateHandle options.
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Named pipes.
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x8;

// Files.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// Code pages.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;
// WideCharToMultiByte: a character the code page lacks becomes the default
// character, never a look-alike ("best fit"); not for CP_UTF8.
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

// Drive types.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// Minidump types.
constexpr DWORD MiniDumpNormal = 0x0;
constexpr DWORD MiniDumpWithFullMemory = 0x2;
constexpr DWORD MiniDumpWithHandleData = 0x4;

// Windows error numbers (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_NOT_LOCKED = 158;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_PARTIAL_COPY = 299;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_PIPE_LISTENING = 536;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_TIMEOUT = 1460;

// Status values kept in OVERLAPPED::Internal.
constexpr ULONG_PTR STATUS_SUCCESS = 0;
constexpr ULONG_PTR STATUS_PENDING = 0x103;

// ---------------------------------------------------------------------------
// Records passed to the operations.

struct OVERLAPPED {
  ULONG_PTR Internal;      // status of the operation (STATUS_PENDING while it runs)
  ULONG_PTR InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  Handle hEvent;           // set when the operation completes
};

// One entry of a folder listing (FindFirstFileW/FindNextFileW): the fields the
// logic reads, under their Windows names. The name is NUL-terminated.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  WCHAR cFileName[260];
};

using WAITORTIMERCALLBACK = void(CRASH_STDCALL*)(void* context, uint8_t timerOrWaitFired);

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  uint64_t ullTotalPhys;
  uint64_t ullAvailPhys;
  uint64_t ullTotalPageFile;
  uint64_t ullAvailPageFile;
  uint64_t ullTotalVirtual;
  uint64_t ullAvailVirtual;
  uint64_t ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);

struct UUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(UUID) == 16);

// The minidump records are packed to 4 bytes, as the system's debug-help
// library declares them: on 64-bit Windows a pointer after a 32-bit field
// starts at offset 4.
#pragma pack(push, 4)

// Exception information handed to MiniDumpWriteDump. With ClientPointers set,
// ExceptionPointers is an address in the dumped process, not in ours.
struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  const void* ExceptionPointers;
  BOOL ClientPointers;
};

struct MINIDUMP_USER_STREAM {
  ULONG Type;
  ULONG BufferSize;
  const void* Buffer;
};

struct MINIDUMP_USER_STREAM_INFORMATION {
  ULONG UserStreamCount;
  const MINIDUMP_USER_STREAM* UserStreamArray;
};

#pragma pack(pop)

// Entry points found through GetProcAddress.
using MiniDumpWriteDumpFn = BOOL(CRASH_STDCALL*)(Handle process, DWORD processId, Handle file, DWORD dumpType,
                                     const MINIDUMP_EXCEPTION_INFORMATION* exceptionParam,
                                     const MINIDUMP_USER_STREAM_INFORMATION* userStreamParam,
                                     const void* callbackParam);
using UuidCreateFn = LONG(CRASH_STDCALL*)(UUID* uuid);
using AVRF_RESOURCE_ENUMERATE_CALLBACK = ULONG(CRASH_STDCALL*)(void* resourceDescription, void* enumerationContext,
                                                   ULONG* enumerationLevel);
using VerifierEnumerateResourceFn = ULONG(CRASH_STDCALL*)(Handle process, ULONG flags, ULONG resourceType,
                                              AVRF_RESOURCE_ENUMERATE_CALLBACK callback,
                                              void* enumerationContext);

// The separator the logic puts between a directory and a file name.
#ifdef _WIN32
constexpr WCHAR kPathSeparator = u'\\';
#else
constexpr WCHAR kPathSeparator = u'/';
#endif

// How the running user stands to a folder, for choosing where the files of a
// crash may go.
struct FolderStanding {
  BOOL writable;        // the user may create files in it
  BOOL ownedByUser;     // it belongs to the user
  BOOL othersMayWrite;  // someone else may create or replace files in it
  BOOL systemFolder;    // it is part of the installed system (programs, libraries, settings)
};

// ---------------------------------------------------------------------------
class Os {
 public:
  virtual ~Os() = default;

  // Errors.
  virtual DWORD GetLastError() = 0;
  virtual void SetLastError(DWORD error) = 0;

  // Events, mutexes, waits.
  virtual Handle CreateMutexW(void* securityAttributes, BOOL initialOwner, const WCHAR* name) = 0;
  virtual BOOL ReleaseMutex(Handle mutex) = 0;
  virtual Handle CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                              const WCHAR* name) = 0;
  virtual Handle OpenEventW(DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name) = 0;
  virtual BOOL SetEvent(Handle event) = 0;
  virtual BOOL ResetEvent(Handle event) = 0;
  virtual BOOL CloseHandle(Handle object) = 0;
  virtual DWORD WaitForSingleObject(Handle object, DWORD milliseconds) = 0;
  virtual BOOL RegisterWaitForSingleObject(Handle* newWaitObject, Handle object, WAITORTIMERCALLBACK callback,
                                           void* context, DWORD milliseconds, DWORD flags) = 0;
  virtual BOOL UnregisterWait(Handle waitHandle) = 0;
  virtual BOOL UnregisterWaitEx(Handle waitHandle, Handle completionEvent) = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
  // The security attributes (a SECURITY_ATTRIBUTES) for a new named object of
  // the server (its pipe, its mutexes, its events): the running user and the
  // system only, and no process of a lower integrity level may write to it.
  // Null where the system's objects are private to their user already (the
  // Linux layer keeps them in the user's own directory). Lives until the
  // process ends.
  virtual void* OwnerOnlySecurityAttributes() = 0;

  // Named pipes and overlapped I/O. ReadFile/WriteFile also serve files (no OVERLAPPED).
  virtual Handle CreateNamedPipeW(const WCHAR* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                  DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                                  void* securityAttributes) = 0;
  virtual BOOL ConnectNamedPipe(Handle pipe, OVERLAPPED* overlapped) = 0;
  virtual BOOL DisconnectNamedPipe(Handle pipe) = 0;
  virtual BOOL GetNamedPipeClientProcessId(Handle pipe, ULONG* clientProcessId) = 0;
  // Whether the connected client runs as the same user as this process.
  virtual BOOL IsNamedPipeClientSameUser(Handle pipe, BOOL* sameUser) = 0;
  virtual BOOL ReadFile(Handle file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) = 0;
  virtual BOOL WriteFile(Handle file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                         OVERLAPPED* overlapped) = 0;
  virtual BOOL GetOverlappedResult(Handle file, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait) = 0;

  // Processes.
  virtual Handle OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) = 0;
  virtual Handle GetCurrentProcess() = 0;
  virtual DWORD GetCurrentProcessId() = 0;
  // Whether the process of a handle from OpenProcess runs as the same user as
  // this one and, on Windows, at the same integrity level (its token, read
  // through that handle, which needs PROCESS_QUERY_INFORMATION there).
  virtual BOOL IsProcessSameUser(Handle process, BOOL* sameUser) = 0;
  // Whether a process (a handle from OpenProcess, or GetCurrentProcess) runs
  // under WOW64: a 32-bit process on a 64-bit system. A process of one width
  // lays its records out unlike one of the other; two processes have the
  // same width when both answers are alike. On a system without WOW64 every
  // process answers FALSE. On Linux: the process's executable (/proc/PID/exe)
  // is a 32-bit ELF file (ELFCLASS32) and the kernel a 64-bit one. FALSE with
  // the error set when it cannot be told: an executable we may not read
  // (ERROR_ACCESS_DENIED), a process that has ended (ERROR_INVALID_PARAMETER),
  // a file that is no ELF executable (ERROR_BAD_EXE_FORMAT).
  virtual BOOL IsWow64Process(Handle process, BOOL* wow64) = 0;
  virtual BOOL ReadProcessMemory(Handle process, const void* baseAddress, void* buffer, SIZE_T size,
                                 SIZE_T* bytesRead) = 0;
  virtual BOOL DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess, Handle* targetHandle,
                               DWORD desiredAccess, BOOL inheritHandle, DWORD options) = 0;

  // Run-time loaded modules.
  virtual Handle LoadLibraryW(const WCHAR* fileName) = 0;
  virtual void* GetProcAddress(Handle module, const char* procName) = 0;
  virtual BOOL FreeLibrary(Handle module) = 0;

  // Files and paths.
  virtual Handle CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                             DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile) = 0;
  virtual BOOL GetFileSizeEx(Handle file, int64_t* fileSize) = 0;
  virtual BOOL DeleteFileW(const WCHAR* fileName) = 0;
  virtual BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) = 0;
  virtual int SHCreateDirectoryExW(void* window, const WCHAR* path, void* securityAttributes) = 0;
  virtual const WCHAR* PathFindFileNameW(const WCHAR* path) = 0;
  virtual DWORD GetModuleFileNameW(Handle module, WCHAR* fileName, DWORD size) = 0;
  // The runtime library's wide-path stdio open ("w+", "a+", "rb", ...).
  virtual std::FILE* _wfopen(const WCHAR* fileName, const WCHAR* mode) = 0;
  // The absolute form of a path, relative to the current directory, with "."
  // and ".." parts resolved as text (links are not followed). The length
  // without the NUL; when the buffer is too small, the length it needs with it.
  virtual DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) = 0;
  // Writes what the file's handle holds through to the disk.
  virtual BOOL FlushFileBuffers(Handle file) = 0;
  // A byte-range lock of a file opened by CreateFileW, from the OVERLAPPED's
  // offset on, held by that handle until it is unlocked or closed; another
  // handle's overlapping lock fails with ERROR_LOCK_VIOLATION under
  // LOCKFILE_FAIL_IMMEDIATELY, in this process as in another one.
  virtual BOOL LockFileEx(Handle file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                          OVERLAPPED* overlapped) = 0;
  virtual BOOL UnlockFileEx(Handle file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, OVERLAPPED* overlapped) = 0;
  // The entries of a folder whose names match the last part of `fileName`
  // ("folder\\*.txt": '*' and '?' as wildcards); "." and ".." are not listed
  // on any system. INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing
  // matches; FindNextFileW ends with ERROR_NO_MORE_FILES.
  virtual Handle FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) = 0;
  virtual BOOL FindNextFileW(Handle findFile, WIN32_FIND_DATAW* findData) = 0;
  virtual BOOL FindClose(Handle findFile) = 0;

  // The places of the running user; no single system call answers these.
  // False, with the error set, when the folder cannot be examined.
  virtual BOOL GetFolderStanding(const WCHAR* folder, FolderStanding* standing) = 0;
  // The user's own folder for this program's files ($XDG_STATE_HOME or
  // ~/.local/state, %LOCALAPPDATA%, + "crash-handler-server"), created
  // owner-only when missing, ending in the separator. False, with the error
  // set, when it cannot be had or someone else could reach into it.
  virtual BOOL GetUserStateFolder(WString* folder) = 0;
  // Makes `folder` a folder of the user alone: created owner-only when missing
  // (0700; on Windows with an access list of the user and the system alone).
  // One that exists is taken only when it is a real folder (not a link) of the
  // user that nobody else may write into; on Linux its rights are narrowed to
  // 0700 then. FALSE with ERROR_ACCESS_DENIED when it is no such folder, with
  // the system's error when it cannot be made.
  virtual BOOL MakeOwnerOnlyFolder(const WCHAR* folder) = 0;
  // The system's text for an error number, as FormatMessageW gives it
  // without the final line end; empty when the system has none.
  virtual WString ErrorMessageText(DWORD error) = 0;

  // Code pages.
  virtual int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideCount, char* multiByte,
                                  int multiByteSize, const char* defaultChar, BOOL* usedDefaultChar) = 0;
  virtual int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteCount,
                                  WCHAR* wideText, int wideSize) = 0;

  // The runtime library's local time of "now"; false when it cannot be converted.
  virtual BOOL GetLocalTimeNow(std::tm* localTime) = 0;

  // Memory and disks.
  virtual BOOL GetProcessMemoryInfo(Handle process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) = 0;
  virtual BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) = 0;
  virtual DWORD GetLogicalDriveStringsW(DWORD bufferLength, WCHAR* buffer) = 0;
  virtual UINT GetDriveTypeW(const WCHAR* rootPathName) = 0;
  virtual BOOL GetDiskFreeSpaceExW(const WCHAR* directoryName, uint64_t* freeBytesAvailableToCaller,
                                   uint64_t* totalNumberOfBytes, uint64_t* totalNumberOfFreeBytes) = 0;
};

// The real implementation for the system the program runs on; lives until the
// process ends.
Os& SystemOs();

}  // namespace crash
