// What the server does with one dump request of a registered client: the
// crash context, the dump files, then the crash report. The pipe server runs
// HandleDumpRequest on the request's wait (its onDumpRequest callback).
#pragma once

#include <mutex>
#include <string>

#include "context/crash_context.h"
#include "dump/dump_request.h"
#include "pipe_server/crash_pipe_server.h"
#include "platform/os.h"

namespace crash {

// Held by the report work of the process (a crash's report job, a pass over
// the pending reports): one at a time.
std::mutex& ReportJobLock();

// Told of each successful dump with the main dump's path.
using OnClientCrashed = void (*)(void* user, ClientRecord& client, const std::u16string& dumpPath);

// Puts one request's crash context into the client's record: its text
// replaces the record's, its items join (and replace) the record's, and a
// "version" entry once seen stays seen.
void RecordCrashContext(ClientRecord& client, CrashContext context);

// GenerateDumpFiles with the record's context text, then on success records
// the main dump's path in `client.dumpPath` and calls `callback(userValue,
// client, path)` when a callback is given; on failure appends "Error: Genereate
// Dump File Failed!!" and leaves `dumpPath` alone. In every case it ends by
// setting `client.doneEvent`, which releases the client, and returns which
// files the request created and wrote whole.
DumpFiles WriteDumpForClient(Os& os, const std::u16string& dumpDirectory, ClientRecord& client,
                             OnClientCrashed callback, void* userValue);

// The whole request: refreshes the custom information, collects the crash
// context, writes the dumps (releasing the client), then runs the report job.
void HandleDumpRequest(void* server, ClientRecord& client);

// The server's callbacks with dump requests handled as above.
inline CrashPipeServer::Callbacks WithDumpRequests(CrashPipeServer::Callbacks callbacks) {
  callbacks.onDumpRequest = HandleDumpRequest;
  return callbacks;
}

}  // namespace crash
