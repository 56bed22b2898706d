/*
 * Checks a Windows-style dump request and repacks it for WriteMinidump. Both handles are resolved
 * first, then the user streams and exception pointers are converted. A failed check sets the last
 * error and returns before the writer is called, so the file is untouched.
 */
#include "platform/linux/minidump/minidump_entry.h"

#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/process_objects.h"
#include "platform/linux/minidump/minidump_writer.h"

namespace crash::linux_impl {

BOOL LinuxMiniDumpWriteDump(Handle process, DWORD processId, Handle file, DWORD dumpType,
                            const MINIDUMP_EXCEPTION_INFORMATION* exceptionParam,
                            const MINIDUMP_USER_STREAM_INFORMATION* userStreamParam, const void*) {
  // The threads are found by the id; the handle must be the same process's,
  // and is asked once they are stopped whether that process still runs.
  auto processObject = FindHandleAs<ProcessObject>(process);
  if (!processObject) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (processObject->pid() != static_cast<pid_t>(processId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto fileObject = FindHandleAs<FileObject>(file);
  if (!fileObject) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }

  std::vector<minidump::UserStream> streams;
  // A null array is accepted as long as the count is zero.
  if (userStreamParam && userStreamParam->UserStreamCount > 0) {
    if (userStreamParam->UserStreamArray == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    for (ULONG i = 0; i < userStreamParam->UserStreamCount; ++i) {
      const MINIDUMP_USER_STREAM& s = userStreamParam->UserStreamArray[i];
      // Only the pointer and size are passed on, so the caller's buffers must stay valid until
      // WriteMinidump returns.
      streams.push_back({s.Type, s.Buffer, s.BufferSize});
    }
  }

  minidump::ExceptionSource source;
  if (exceptionParam) {
    if (exceptionParam->ExceptionPointers == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    source.threadId = exceptionParam->ThreadId;
    // Kept as a number because with ClientPointers it is an address in the dumped process and
    // cannot be dereferenced here.
    source.pointersAddress = reinterpret_cast<uintptr_t>(exceptionParam->ExceptionPointers);
    source.clientPointers = exceptionParam->ClientPointers != FALSE;
  }

  uint32_t error = ERROR_SUCCESS;
  // A null source means a dump without an exception stream. The wait descriptor lets the writer
  // notice that the process has ended even if its id was reused.
  if (!minidump::WriteMinidump(static_cast<pid_t>(processId), fileObject->fd(), dumpType,
                               exceptionParam ? &source : nullptr, streams, &error, nullptr,
                               processObject->WaitDescriptor())) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace crash::linux_impl
