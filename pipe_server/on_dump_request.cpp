#include "pipe_server/crash_pipe_server.h"

namespace crash {

void CrashPipeServer::WriteDumpForClient(ClientRecord& client) { os.SetEvent(client.doneEvent); }

void CrashPipeServer::OnDumpRequest(void* context, uint8_t) {
  auto& client = *static_cast<ClientRecord*>(context);
  CrashPipeServer& server = *client.owner;
  server.WriteDumpForClient(client);
  server.os.ResetEvent(client.requestEvent);
}

}  // namespace crash
