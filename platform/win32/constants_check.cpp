// Compile-time proof that platform/os.h speaks the system's language: every
// constant equals the SDK's, and every record passed straight through has the
// SDK's size and field offsets. Our values are captured before windows.h
// turns most of these names into macros.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/os.h"

// Every constant of platform/os.h.
#define CRASH_OS_CONSTANTS(X) \
  X(CP_ACP) \
  X(CP_THREAD_ACP) \
  X(CP_UTF8) \
  X(CREATE_ALWAYS) \
  X(CREATE_NEW) \
  X(DRIVE_CDROM) \
  X(DRIVE_FIXED) \
  X(DRIVE_NO_ROOT_DIR) \
  X(DRIVE_RAMDISK) \
  X(DRIVE_REMOTE) \
  X(DRIVE_REMOVABLE) \
  X(DRIVE_UNKNOWN) \
  X(DUPLICATE_CLOSE_SOURCE) \
  X(DUPLICATE_SAME_ACCESS) \
  X(ERROR_ACCESS_DENIED) \
  X(ERROR_ALREADY_EXISTS) \
  X(ERROR_NO_MORE_FILES) \
  X(ERROR_LOCK_VIOLATION) \
  X(ERROR_NOT_LOCKED) \
  X(ERROR_BAD_PATHNAME) \
  X(ERROR_BROKEN_PIPE) \
  X(ERROR_BUSY) \
  X(ERROR_CALL_NOT_IMPLEMENTED) \
  X(ERROR_DIRECTORY) \
  X(ERROR_DIR_NOT_EMPTY) \
  X(ERROR_DISK_FULL) \
  X(ERROR_FILENAME_EXCED_RANGE) \
  X(ERROR_FILE_EXISTS) \
  X(ERROR_FILE_NOT_FOUND) \
  X(ERROR_GEN_FAILURE) \
  X(ERROR_HANDLE_EOF) \
  X(ERROR_INSUFFICIENT_BUFFER) \
  X(ERROR_INVALID_HANDLE) \
  X(ERROR_INVALID_NAME) \
  X(ERROR_INVALID_PARAMETER) \
  X(ERROR_IO_INCOMPLETE) \
  X(ERROR_IO_PENDING) \
  X(ERROR_MOD_NOT_FOUND) \
  X(ERROR_MORE_DATA) \
  X(ERROR_NOACCESS) \
  X(ERROR_NOT_ENOUGH_MEMORY) \
  X(ERROR_NOT_READY) \
  X(ERROR_NOT_SUPPORTED) \
  X(ERROR_NO_DATA) \
  X(ERROR_OPERATION_ABORTED) \
  X(ERROR_OUTOFMEMORY) \
  X(ERROR_PARTIAL_COPY) \
  X(ERROR_PATH_NOT_FOUND) \
  X(ERROR_PIPE_BUSY) \
  X(ERROR_PIPE_CONNECTED) \
  X(ERROR_PIPE_LISTENING) \
  X(ERROR_PIPE_NOT_CONNECTED) \
  X(ERROR_PROC_NOT_FOUND) \
  X(ERROR_SHARING_VIOLATION) \
  X(ERROR_SUCCESS) \
  X(ERROR_TIMEOUT) \
  X(ERROR_TOO_MANY_OPEN_FILES) \
  X(EVENT_ALL_ACCESS) \
  X(EVENT_MODIFY_STATE) \
  X(FALSE) \
  X(FILE_ATTRIBUTE_NORMAL) \
  X(FILE_FLAG_FIRST_PIPE_INSTANCE) \
  X(FILE_FLAG_OVERLAPPED) \
  X(FILE_SHARE_READ) \
  X(FILE_SHARE_WRITE) \
  X(GENERIC_ALL) \
  X(GENERIC_READ) \
  X(GENERIC_WRITE) \
  X(INFINITE) \
  X(MiniDumpNormal) \
  X(MiniDumpWithFullMemory) \
  X(MiniDumpWithHandleData) \
  X(MOVEFILE_COPY_ALLOWED) \
  X(MOVEFILE_REPLACE_EXISTING) \
  X(FILE_ATTRIBUTE_DIRECTORY) \
  X(LOCKFILE_FAIL_IMMEDIATELY) \
  X(LOCKFILE_EXCLUSIVE_LOCK) \
  X(OPEN_ALWAYS) \
  X(OPEN_EXISTING) \
  X(PIPE_ACCESS_DUPLEX) \
  X(PIPE_READMODE_MESSAGE) \
  X(PIPE_TYPE_MESSAGE) \
  X(PIPE_WAIT) \
  X(STATUS_PENDING) \
  X(STATUS_SUCCESS) \
  X(SYNCHRONIZE) \
  X(TRUE) \
  X(WAIT_ABANDONED) \
  X(WAIT_FAILED) \
  X(WAIT_OBJECT_0) \
  X(WAIT_TIMEOUT) \
  X(WT_EXECUTEDEFAULT) \
  X(WT_EXECUTEINWAITTHREAD) \
  X(WT_EXECUTELONGFUNCTION) \
  X(WT_EXECUTEONLYONCE) \

// The empty line above ends the list, whose last entry still has a continuation backslash; without
// it this #define would become part of the list. For ERROR_BUSY the macro makes ours_ERROR_BUSY, a
// name the SDK's macros cannot touch.
#define CRASH_CAPTURE(name) constexpr auto ours_##name = crash::name;
// The list is expanded here to store our values and again after the SDK header to compare them.
// This run has to come first: once TRUE is a macro, crash::TRUE no longer compiles. A constant
// added to platform/os.h is checked only when its name is in the list.
CRASH_OS_CONSTANTS(CRASH_CAPTURE)
#undef CRASH_CAPTURE

#include "platform/win32/windows_sdk.h"

// The SDK declares this status code in ntstatus.h, not with windows.h.
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS 0
#endif

// Our name is pasted (so it is not expanded); the SDK's is expanded.
#define CRASH_SAME_AS_SDK(name) static_assert(ours_##name == (name), "differs from the SDK: " #name);
CRASH_OS_CONSTANTS(CRASH_SAME_AS_SDK)
#undef CRASH_SAME_AS_SDK

// Types passed by address must have the SDK's sizes.
static_assert(sizeof(crash::BOOL) == sizeof(BOOL));
// The system writes results through such pointers after a mere cast, as in ReadFile's byte count;
// a smaller type of ours would let it write past the variable.
static_assert(sizeof(crash::DWORD) == sizeof(DWORD));
static_assert(sizeof(crash::ULONG) == sizeof(ULONG));
static_assert(sizeof(crash::LONG) == sizeof(LONG));
// Strings are cast, not converted, so a unit of another width would garble every path and name.
static_assert(sizeof(crash::WCHAR) == sizeof(WCHAR));
// Follows the pointer width, so each build proves this only for its own target.
static_assert(sizeof(crash::SIZE_T) == sizeof(SIZE_T));
static_assert(sizeof(crash::ULONG_PTR) == sizeof(ULONG_PTR));
// DuplicateHandle and RegisterWaitForSingleObject store a handle through a cast Handle*.
static_assert(sizeof(crash::Handle) == sizeof(HANDLE));
// GetDiskFreeSpaceExW fills plain 64-bit integers through this cast, and GetFileSizeEx does the
// same with the signed type below.
static_assert(sizeof(::uint64_t) == sizeof(ULARGE_INTEGER));
static_assert(sizeof(::int64_t) == sizeof(LARGE_INTEGER));

// The offset alone is not enough: a 4-byte field followed by padding can sit where the SDK has an
// 8-byte one, with equal offsets and equal total size. The strings join into a message such as
// "OVERLAPPED::hEvent".
#define CRASH_SAME_FIELD(ours, sdk, field)                                                  \
  static_assert(offsetof(crash::ours, field) == offsetof(sdk, field), #ours "::" #field); \
  static_assert(sizeof(crash::ours::field) == sizeof(sdk::field), #ours "::" #field);

static_assert(sizeof(crash::OVERLAPPED) == sizeof(::OVERLAPPED));
// On 64-bit Windows the offsets are 0, 8, 16, 20 and 24. The system writes to this record while an
// operation is pending, not just during the call.
CRASH_SAME_FIELD(OVERLAPPED, ::OVERLAPPED, Internal)
CRASH_SAME_FIELD(OVERLAPPED, ::OVERLAPPED, InternalHigh)
CRASH_SAME_FIELD(OVERLAPPED, ::OVERLAPPED, Offset)
CRASH_SAME_FIELD(OVERLAPPED, ::OVERLAPPED, OffsetHigh)
CRASH_SAME_FIELD(OVERLAPPED, ::OVERLAPPED, hEvent)

static_assert(sizeof(crash::PROCESS_MEMORY_COUNTERS) == sizeof(::PROCESS_MEMORY_COUNTERS));
// The quota fields are not compared by name, but they lie before PagefileUsage, so a change in
// their total size shows in its offset.
CRASH_SAME_FIELD(PROCESS_MEMORY_COUNTERS, ::PROCESS_MEMORY_COUNTERS, cb)
CRASH_SAME_FIELD(PROCESS_MEMORY_COUNTERS, ::PROCESS_MEMORY_COUNTERS, PageFaultCount)
CRASH_SAME_FIELD(PROCESS_MEMORY_COUNTERS, ::PROCESS_MEMORY_COUNTERS, PeakWorkingSetSize)
CRASH_SAME_FIELD(PROCESS_MEMORY_COUNTERS, ::PROCESS_MEMORY_COUNTERS, WorkingSetSize)
CRASH_SAME_FIELD(PROCESS_MEMORY_COUNTERS, ::PROCESS_MEMORY_COUNTERS, PagefileUsage)
CRASH_SAME_FIELD(PROCESS_MEMORY_COUNTERS, ::PROCESS_MEMORY_COUNTERS, PeakPagefileUsage)

static_assert(sizeof(crash::MEMORYSTATUSEX) == sizeof(::MEMORYSTATUSEX));
// GlobalMemoryStatusEx rejects a record whose dwLength is not the SDK's size, so sizeof our record
// has to be that number.
CRASH_SAME_FIELD(MEMORYSTATUSEX, ::MEMORYSTATUSEX, dwLength)
CRASH_SAME_FIELD(MEMORYSTATUSEX, ::MEMORYSTATUSEX, dwMemoryLoad)
CRASH_SAME_FIELD(MEMORYSTATUSEX, ::MEMORYSTATUSEX, ullTotalPhys)
CRASH_SAME_FIELD(MEMORYSTATUSEX, ::MEMORYSTATUSEX, ullAvailPhys)
CRASH_SAME_FIELD(MEMORYSTATUSEX, ::MEMORYSTATUSEX, ullTotalVirtual)
CRASH_SAME_FIELD(MEMORYSTATUSEX, ::MEMORYSTATUSEX, ullAvailExtendedVirtual)

static_assert(sizeof(crash::UUID) == sizeof(::UUID));
// 4 + 2 + 2 + 8 bytes, 16 in all, without padding.
CRASH_SAME_FIELD(UUID, ::UUID, Data1)
CRASH_SAME_FIELD(UUID, ::UUID, Data2)
CRASH_SAME_FIELD(UUID, ::UUID, Data3)
CRASH_SAME_FIELD(UUID, ::UUID, Data4)

static_assert(sizeof(crash::MINIDUMP_EXCEPTION_INFORMATION) == sizeof(::MINIDUMP_EXCEPTION_INFORMATION));
// dbghelp's header packs its records to 4 bytes. On 64-bit Windows ExceptionPointers is therefore
// at offset 4 and the size is 16; default alignment would give 8 and 24. MiniDumpWriteDump is
// found at run time through an untyped pointer, so the compiler would not notice a mismatch.
CRASH_SAME_FIELD(MINIDUMP_EXCEPTION_INFORMATION, ::MINIDUMP_EXCEPTION_INFORMATION, ThreadId)
CRASH_SAME_FIELD(MINIDUMP_EXCEPTION_INFORMATION, ::MINIDUMP_EXCEPTION_INFORMATION, ExceptionPointers)
CRASH_SAME_FIELD(MINIDUMP_EXCEPTION_INFORMATION, ::MINIDUMP_EXCEPTION_INFORMATION, ClientPointers)

static_assert(sizeof(crash::MINIDUMP_USER_STREAM) == sizeof(::MINIDUMP_USER_STREAM));
// Two 4-byte fields put Buffer at offset 8 with or without packing.
CRASH_SAME_FIELD(MINIDUMP_USER_STREAM, ::MINIDUMP_USER_STREAM, Type)
CRASH_SAME_FIELD(MINIDUMP_USER_STREAM, ::MINIDUMP_USER_STREAM, BufferSize)
CRASH_SAME_FIELD(MINIDUMP_USER_STREAM, ::MINIDUMP_USER_STREAM, Buffer)

static_assert(sizeof(crash::MINIDUMP_USER_STREAM_INFORMATION) == sizeof(::MINIDUMP_USER_STREAM_INFORMATION));
// Packing matters again here: on 64-bit Windows the array pointer is at offset 4, not 8.
CRASH_SAME_FIELD(MINIDUMP_USER_STREAM_INFORMATION, ::MINIDUMP_USER_STREAM_INFORMATION, UserStreamCount)
CRASH_SAME_FIELD(MINIDUMP_USER_STREAM_INFORMATION, ::MINIDUMP_USER_STREAM_INFORMATION, UserStreamArray)

// The wait callback's type is the SDK's, calling convention included.
static_assert(std::is_same_v<crash::WAITORTIMERCALLBACK, ::WAITORTIMERCALLBACK>);
