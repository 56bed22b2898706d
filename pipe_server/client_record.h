// What the server keeps for one registered client, from its registration until
// its process has ended.
#pragma once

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
  // Ends the arming of request waits; the wait armed now, for the caller to
  // unregister (null when none).
  Handle EndRequests();
  // Callback of `exitWait`; the context is the record.
  static void CRASH_STDCALL OnClientProcessExit(void* context, uint8_t timedOut);

  CrashPipeServer* owner;
  Os& os;
  // Tells records apart even when one is freed and another takes its address.
  const uint64_t serial;
  Handle requestEvent = nullptr;
  Handle doneEvent = nullptr;
  // Guards requestWait, which a finished request arms anew, against the
  // client's end, after which it is never armed again.
  std::mutex requestWaitLock;
  Handle requestWait = nullptr;
  bool requestsEnded = false;
  Handle exitWait = nullptr;
  std::string contextText;
  std::map<std::string, std::string> customItems;
  // The main dump of the last request that wrote its dumps.
  std::u16string dumpPath;
};

}  // namespace crash
