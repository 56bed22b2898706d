// The server's entry: one instance, one pipe server, a readiness signal, and a
// polling loop that ends the process once its clients have gone.
#include <atomic>
#include <memory>
#include <string>

#include "app/dump_request_pipeline.h"
#include "app/line_writer.h"
#include "app/pending_retry.h"
#include "pipe_server/crash_pipe_server.h"
#include "platform/os.h"
#include "platform/pipe_names.h"
#include "platform/process_limits.h"

namespace {

using crash::ClientRecord;

constexpr crash::DWORD kPollMs = 100;
constexpr int kIdleLimitMs = 10000;
// How long the end of the process waits for its last lines to be delivered.
constexpr int kOutputDrainMs = 1000;

std::atomic<bool> clientExited{false};

// The one server, kept for the life of the process once it runs.
crash::CrashPipeServer* theServer = nullptr;

crash::LineWriter* output = nullptr;

// Sends the pending reports for each registered client's URL; kept, like the
// server, for the life of the process.
crash::PendingRetry* pendingRetry = nullptr;

// One line, queued whole; it never waits for the reader.
void WriteLine(const char* line) { output->WriteLine(line); }

void OnClientConnected(void*, ClientRecord& client) {
  clientExited = false;
  // Before the line: whoever reads it finds the retries' thread and event
  // already there (the first registration creates them).
  if (pendingRetry) pendingRetry->ClientRegistered(client.serial);
  WriteLine("ClientConnected");
}

void OnClientCrashed(void*, ClientRecord&, const std::u16string*) { WriteLine("ClientCrashed"); }

// A client the server may not serve: the line names it and says why, for the
// application (or its developer) who wonders why no crash of it is dumped.
void OnClientRefused(void*, uint32_t processId, const std::string& reason) {
  output->WriteLine("ClientRefused " + std::to_string(processId) + ": " + reason);
}

void OnClientExit(void*, ClientRecord&) {
  clientExited = true;
  WriteLine("ClientExit");
}

int RunServer(crash::Os& os) {
  // This user's and logon session's names: another user's or session's server
  // is never this one. No name (the process's token cannot be read): no server.
  namespace names = crash::pipe_names;
  const std::u16string pipeName = names::SessionPipeName();
  const std::u16string mutexName = names::SessionObjectName(names::kInstanceMutexBase);
  const std::u16string readyName = names::SessionObjectName(names::kReadyEventBase);
  if (pipeName.empty() || mutexName.empty() || readyName.empty()) return 0;
  // Held until the process ends. That another process made it first does not
  // end this one: the pipe, made as its first instance, decides whether a
  // server runs already; a mutex made by someone else (which we may not even
  // open) must not keep our server from starting.
  os.CreateMutexW(os.OwnerOnlySecurityAttributes(), crash::FALSE, mutexName.c_str());

  crash::CrashPipeServer::Callbacks callbacks;
  callbacks.onClientConnected = OnClientConnected;
  callbacks.onClientCrashed = OnClientCrashed;
  callbacks.onClientExit = OnClientExit;
  callbacks.onClientRefused = OnClientRefused;
  auto server = std::make_unique<crash::CrashPipeServer>(os, pipeName, crash::WithDumpRequests(callbacks));
  pendingRetry = new crash::PendingRetry(*server);
  if (!server->Start()) {
    pendingRetry->Stop();
    server.reset();  // may take up to about a second
    return 0;
  }
  // From here on a normal end leaves the server as it is: the end of the
  // process releases the pipe, the mutexes and the waits.
  theServer = server.release();

  crash::Handle ready = os.OpenEventW(crash::EVENT_MODIFY_STATE, crash::FALSE, readyName.c_str());  // to set it, nothing more
  if (!ready) {
    pendingRetry->Stop();
    return 0;
  }
  os.SetEvent(ready);
  os.CloseHandle(ready);

  int idleMs = 0;
  for (;;) {
    const size_t count = theServer->ClientCount();
    if (clientExited.load() && count == 0) break;
    if (idleMs > kIdleLimitMs) break;
    if (count != 0) {
      os.Sleep(kPollMs);
      idleMs = 0;
    } else {
      idleMs += kPollMs;
      os.Sleep(kPollMs);
    }
  }
  // A pass over the pending reports may be sending: it ends now, so that the
  // process ends without waiting for a slow collector.
  pendingRetry->Stop();
  return 0;
}

}  // namespace

int main(int, char**) {
  crash::process_limits::LoadLibrariesFromSystemFolderOnly();
  crash::process_limits::RaiseDescriptorLimit();
  output = &crash::LineWriter::Install();
  const int code = RunServer(crash::SystemOs());
  output->Drain(kOutputDrainMs);
  return code;
}
