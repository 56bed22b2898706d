// What the client core asks of the system it runs on: one implementation per
// system (client_backend_linux.cpp, client_backend_win32.cpp). The core keeps
// the state, the request slot and the crash serialisation; a backend starts
// and reaches the server, moves the signals and installs the crash handlers.
#pragma once

#include <cstdint>
#include <string>

#include "client/crash_block.h"
#include "client/crash_client.h"

namespace crash::client::backend {

// Async-signal-safe.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
int64_t NowMs();  // monotonic
void SleepMs(int ms);

// The crash data below 4 GiB, zeroed; null with the reason.
CrashBlock* AllocateCrashBlock(std::string* reason);

// Where the server listens (the socket file, the pipe name); empty with the
// reason when there is no such place.
std::string ServerAddress(const Options& options, std::string* error);

struct Registration {
  Descriptors descriptors;
  uint32_t serverProcessId = 0;
};

enum class Reach {
  Registered,
  Refused,      // the server took the connection and dropped it: a new attempt may meet a new server
  Unreachable,  // nothing more to try
};

// One attempt: connects to the server at `address` (starting one when none
// listens), checks it and registers `block`. Every wait ends by `deadline`.
Reach RegisterOnce(const Options& options, const std::string& address, const CrashBlock* block, int64_t deadline,
                   Registration* registration, std::string* error);

// The request signals. Async-signal-safe.
enum class Answer { Done, TimedOut, ServerGone };
void ClearDone(const Descriptors& descriptors);
bool SignalRequest(const Descriptors& descriptors);  // false: the server has ended
Answer AwaitDone(const Descriptors& descriptors, int64_t deadline);  // consumes the done signal
bool ServerEnded(const Descriptors& descriptors);                   // without waiting
void CloseDescriptors(const Descriptors& descriptors);

// Installs the crash handlers (once per process), which call
// core::SendCrash; false with the reason.
bool InstallCrashHandlers(std::string* reason);
// Puts back a crash handler that another part of the program has replaced
// since it was installed (on Windows the unhandled-exception filter, which a
// DLL may set for itself), keeping the chain to the replacement; nothing when
// the handlers are not installed.
void RecheckCrashHandlers();
// The threads that already run get what a crash on them needs, waited for at
// most `waitMs`; best effort.
void PrepareOtherThreads(int waitMs);
bool PrepareCallingThread(std::string* error);

}  // namespace crash::client::backend
