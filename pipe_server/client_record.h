// What the server keeps for one registered client, from its registration until
// its process has ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pipe_server/pipe_message.h"
#include "platform/os.h"

namespace crash {

class CrashPipeServer;

// One element of the client's custom information block: 256 bytes.
struct CustomInfoEntry {
  char16_t name[64];
  char16_t value[64];
};
static_assert(sizeof(CustomInfoEntry) == 256);
static_assert(offsetof(CustomInfoEntry, value) == 128);

// The files one dump request created, and which of them hold a whole dump.
struct DumpFiles {
  std::u16string mainPath;  // empty: not created
  std::u16string fullPath;  // empty: not asked for, or not created
  bool mainWritten = false;
  bool fullWritten = false;
};

// The largest custom information block the server reads.
constexpr uint32_t kMaxCustomInfoCount = 4096;

struct ClientRecord {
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
  uint32_t processId;
  uint32_t dumpType;
  uint32_t exceptionInfoAddr;
  uint32_t assertionRecordAddr;
  uint32_t customInfoAddr;
  uint32_t customInfoCount;
  std::unique_ptr<CustomInfoEntry[]> customInfo;
  uint32_t threadIdAddr;
  Handle clientProcess = nullptr;
  Handle requestEvent = nullptr;
  Handle doneEvent = nullptr;
  // Guards requestWait, which a finished request arms anew, against the
  // client's end, after which it is never armed again.
  std::mutex requestWaitLock;
  Handle requestWait = nullptr;
  bool requestsEnded = false;
  Handle exitWait = nullptr;
  uint32_t pythonInfoAddr;
  uint32_t pythonInfoLenAddr;
  uint32_t itemValueListAddr;
  uint32_t itemKeyListPtrAddr;
  uint32_t itemValueLenAddr;
  uint32_t itemCountAddr;
  std::string contextText;
  std::map<std::string, std::string> customItems;
  std::u16string dumpPath;
  // What the last request left on disk, whether it succeeded or not.
  DumpFiles lastDumpFiles;
  uint32_t hasVersionEntry = 0;
};

// The client address `address` as a pointer for ReadProcessMemory.
inline const void* ClientAddress(uint64_t address) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

}  // namespace crash
