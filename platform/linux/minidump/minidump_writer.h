// The Linux minidump writer: one standard minidump of a live x86-64 process,
// written into an open file, readable by any minidump debugger.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace crash::minidump {

// Where the crash's exception record and CPU context are.
struct ExceptionSource {
  uint32_t threadId = 0;
  // With clientPointers, the address in the dumped process of two 32-bit
  // addresses (exception record, then context). Without, the address in this
  // process of two native pointers to the same two records.
  uint64_t pointersAddress = 0;
  bool clientPointers = true;
};

// One stream of the caller's, copied into the file verbatim under its type.
struct UserStream {
  uint32_t type = 0;
  const void* data = nullptr;
  uint32_t size = 0;
};

// Seams for tests that must make a thread or the whole process vanish at one
// exact step.
struct WriterHooks {
  std::function<void(std::vector<pid_t>&)> onTaskList;
  std::function<void(pid_t)> afterThreadsStopped;
  // Once the first chunk of a full dump's memory is in the file.
  std::function<void(pid_t)> afterFirstMemoryChunk;
};

// The dump's text: a caller's stream of this type gets the writer's notes
// (threads left out, a process that ended on the way) appended as lines.
constexpr uint32_t kDumpTextStream = 0x10000;

// Largest stack slice kept per thread, counted from its stack pointer upwards.
constexpr uint64_t kMaxStackBytes = 1 << 20;
// Bytes kept on each side of the fault address and of the instruction pointer.
constexpr uint64_t kWindowBytes = 256;

// Writes the minidump from offset 0 of `fd`. On failure returns false and puts
// the Windows error number into *winError: ERROR_ACCESS_DENIED without the right
// to read the process, ERROR_INVALID_HANDLE when it has ended (the file then
// still holds a readable dump whose text says so), ERROR_NOT_SUPPORTED for a
// process that is not x86-64, ERROR_PARTIAL_COPY when the exception records
// cannot be read, or the error of the failed write.
//
// Threads that cannot be stopped within kStopDeadline are left out; a process
// whose threads cannot be stopped at all (another tracer holds it) gets a dump
// read while it runs. `pidfd`, when given, is the process's own descriptor: it
// is checked once the threads are stopped, so that a process id passed on to a
// new process is never dumped in place of the one that ended.
bool WriteMinidump(pid_t pid, int fd, uint32_t dumpType, const ExceptionSource* exception,
                   std::span<const UserStream> userStreams, uint32_t* winError, const WriterHooks* hooks = nullptr,
                   int pidfd = -1);

// The exception code LLDB can load: codes of signals that its Linux signal
// table lets a stopped process continue on (or codes that are no signal) make it
// try to resume the core and hang, so they are written as 0 and the original is
// kept as one more exception parameter.
bool IsSafeExceptionCode(uint32_t code);

}  // namespace crash::minidump
