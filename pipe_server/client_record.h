// What the server keeps for one registered client, from its registration until
// its process has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/os.h"
#include "protocol/pipe_message.h"
#include "protocol/registered_client.h"

namespace crash {

class CrashPipeServer;

struct ClientRecord : RegisteredClient {
  // Copies the registration's fields; opens and creates nothing.
  ClientRecord(CrashPipeServer* owner, Os& os, const PipeMessage& message);
  // Unregisters the waits, closes the handles.
  ~ClientRecord();
  ClientRecord(const ClientRecord&) = delete;
  ClientRecord& operator=(const ClientRecord&) = delete;

  // Opens the client's process and creates the two events.
  bool OpenClient();
  // Refreshes `customInfo` from the client's memory.
  bool ReadCustomInfo();
  // Unregisters the request wait, waiting for a request that runs now; the
  // requests still waiting behind it are dropped. Never called from a request.
  void EndRequests();
  // Callback of `exitWait`; the context is the record.
  static void CRASH_STDCALL OnClientProcessExit(void* context, uint8_t timedOut);

  CrashPipeServer* owner;
  Os& os;
  // Tells records apart even when one is freed and another takes its address.
  const uint64_t serial;
  Handle requestEvent = nullptr;
  Handle doneEvent = nullptr;
  // One wait for all of the client's requests, registered once: waits armed
  // anew for each request, and dropped from their own callbacks, ended the
  // server under wine when a request came while the last one still ran (its
  // thread pool failed an assertion of its own on a dropped wait).
  Handle requestWait = nullptr;
  // Requests run one at a time: the next may come once the client is released
  // (done event), while the last one's report is still being sent, and both
  // use the record's items and context.
  std::mutex requestLock;
  std::atomic<bool> requestsEnded{false};
  Handle exitWait = nullptr;
  std::string contextText;
  std::map<std::string, std::string> customItems;
  // The main dump of the last request that wrote its dumps.
  std::u16string dumpPath;
};

}  // namespace crash
