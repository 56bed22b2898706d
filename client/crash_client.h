// The library an application links to have its crashes caught by
// crash_handler_server, a companion process that dumps it from outside.
//
//   crash::client::Options options;
//   options.serverPath = "/opt/app/crash_handler_server";
//   std::string error;
//   if (!crash::client::Start(options, &error)) fprintf(stderr, "%s\n", error.c_str());
//   crash::client::SetCustomItem("url", "http://127.0.0.1:8080/upload");
//   crash::client::SetCustomInfo(u"version", u"1.2.3");  // switches the items on
//
// From then on a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) is
// handed to the server, which writes a minidump and sends the report; the
// process then ends with its own signal as before. The handlers run on an
// alternate signal stack, so that a stack overflow is caught too: Start gives
// one to every thread that exists, and every thread made later with
// pthread_create (std::thread included) gets one as it starts; a thread made
// by other means calls PrepareThread. A thread's stack is freed when it ends.
//
// On Windows an unhandled exception on any thread (an access violation, a
// stack overflow, ...) is handed to the server the same way by an
// unhandled-exception filter, and the process then ends with the exception's
// code as its exit code; abort() (a failed assert, std::terminate) is dumped
// too and ends with exit code 3. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace crash::client {

#ifdef _WIN32
using ProcessId = uint32_t;
#else
using ProcessId = pid_t;
#endif

struct Options {
  // The crash_handler_server executable; empty on Windows: crash_handler_server.exe
  // beside the application's own executable.
  std::string serverPath;
  std::string workingDirectory;  // where the server runs (and writes dumps); empty: ours
  int readyTimeoutMs = 10000;    // how long to wait for the server to listen
  int doneTimeoutMs = 60000;     // how long a crash waits for its dump
  uint32_t dumpType = 0;         // minidump type flags; 0x2 adds a full-memory dump beside the main one
  bool installCrashHandlers = true;
  std::string pipeName;          // tests only: another server's pipe; empty: the standard one
};

// Starts the server (unless one runs already), registers with it and installs
// the crash handlers. Every step has the deadline readyTimeoutMs. False with a
// reason in `error` (and nothing registered) when the server cannot be
// started, does not answer in time, is not of our user (or not the process we
// started), or refuses the registration, or when the handlers cannot be
// installed. A forked child is not registered (its crashes are not sent) but
// may call Start for a registration of its own; so may a process whose server
// has ended. On Windows serverPath must be absolute.
bool Start(const Options& options, std::string* error);
bool IsRegistered();  // false in a forked child of the registered process

// Gives the calling thread what the crash handling needs to run after a
// stack overflow on it: on Linux an alternate signal stack (one the thread
// has of its own is kept), on Windows a stack guarantee. Needed only on a
// thread that neither existed at Start nor was made with pthread_create (or
// CreateThread, _beginthreadex, std::thread): a raw clone, or a runtime that
// calls the C library's thread creation directly. May be called before Start.
// False with the reason when the stack cannot be had.
bool PrepareThread(std::string* error = nullptr);
ProcessId ServerProcessId();

// Asks for a dump of the running process without a crash and waits for it.
// Requests from several threads are served one after another. False with the
// reason in `error` when not registered (or in a forked child), when the
// server has ended, or when the dump did not finish in time; never a signal.
bool RequestDump(int timeoutMs, std::string* error = nullptr);

// Settings and context the server reads at dump time. Keys are at most 31
// bytes; names and values of custom information entries at most 63 UTF-16
// units (the rest is cut).
bool SetCustomItem(std::string_view key, std::string_view value);
bool SetCustomInfo(std::u16string_view name, std::u16string_view value);
bool SetScriptRuntimeInfo(std::string_view text);
// The 776-byte assertion record copied into every dump (shorter input is zero-padded).
bool SetAssertionRecord(const void* bytes, size_t size);

#ifdef _WIN32
// The handles the server duplicated into this process: the request event (set
// only), the done event (wait and reset) and the server's mutex (wait only;
// abandoned when the server ends).
struct Descriptors {
  void* requestEvent = nullptr;
  void* doneEvent = nullptr;
  void* serverMutex = nullptr;
};
#else
// The descriptors the server handed over: set a request, wait/reset done, and
// the server's liveness (hangs up when the server ends).
struct Descriptors {
  int requestEvent = -1;
  int doneEvent = -1;
  int serverMutex = -1;
};
#endif
Descriptors RegisteredDescriptors();

}  // namespace crash::client
