// One dump request of a registered client, from its signal to its finished
// report.
#include <mutex>

#include "context/crash_context.h"
#include "dump/dump_request.h"
#include "pipe_server/crash_pipe_server.h"
#include "report/crash_report_job.h"

namespace crash {
namespace {

void ReportCrash(void* user, ClientRecord& client, const std::u16string& dumpPath) {
  auto& server = *static_cast<CrashPipeServer*>(user);
  if (server.callbacks.onClientCrashed) server.callbacks.onClientCrashed(server.callbacks.crashedUser, client, &dumpPath);
}

// Report jobs run one at a time. Two jobs that start in the same second name
// their archive and context file alike; run side by side, the later one would
// replace or append to the earlier one's files while those are still being
// packed or sent.
std::mutex& ReportJobLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

void CrashPipeServer::WriteDumpForClient(ClientRecord& client) {
  crash::WriteDumpForClient(os, dumpDirectory, client, ReportCrash, this);
}

void CRASH_STDCALL CrashPipeServer::OnDumpRequest(void* context, uint8_t) {
  auto& client = *static_cast<ClientRecord*>(context);
  CrashPipeServer& server = *client.owner;
  Os& os = server.os;

  client.ReadCustomInfo();  // on failure the request goes on with what the record holds
  CollectCrashContext(os, client);
  // The request is taken before the client is released: a client asks again
  // only after its done event, and a reset after that could swallow the new
  // request (a crash right after a requested dump would then wait in vain).
  os.ResetEvent(client.requestEvent);
  server.WriteDumpForClient(client);  // the client is released here

  CrashReportJob job(os);
  job.dumpPath = client.dumpPath;
  job.AddFile(client.dumpPath);
  job.customItems = client.customItems;
  job.contextText = client.contextText;
  std::lock_guard guard(ReportJobLock());
  job.Run();
}

}  // namespace crash
