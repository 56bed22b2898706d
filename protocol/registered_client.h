// What a registration told the server about a client, and the client's
// process: the values the dump and the crash context read for a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/os.h"
#include "protocol/pipe_message.h"

namespace crash {

// One element of the client's custom information block: 256 bytes.
struct CustomInfoEntry {
  char16_t name[64];
  char16_t value[64];
};
static_assert(sizeof(CustomInfoEntry) == 256);
static_assert(offsetof(CustomInfoEntry, value) == 128);

// The largest custom information block the server reads.
constexpr uint32_t kMaxCustomInfoCount = 4096;

struct RegisteredClient {
  RegisteredClient() = default;
  // Copies the registration's fields; opens nothing.
  explicit RegisteredClient(const PipeMessage& message);
  RegisteredClient(const RegisteredClient&) = delete;
  RegisteredClient& operator=(const RegisteredClient&) = delete;

  uint32_t processId = 0;
  uint32_t dumpType = 0;
  uint32_t exceptionInfoAddr = 0;
  uint32_t assertionRecordAddr = 0;
  uint32_t customInfoAddr = 0;
  uint32_t customInfoCount = 0;
  uint32_t threadIdAddr = 0;
  uint32_t pythonInfoAddr = 0;
  uint32_t pythonInfoLenAddr = 0;
  uint32_t itemValueListAddr = 0;
  uint32_t itemKeyListPtrAddr = 0;
  uint32_t itemValueLenAddr = 0;
  uint32_t itemCountAddr = 0;
  // The client's process, opened by the server (owned by whoever opened it).
  Handle clientProcess = nullptr;
  // The custom information block as last read from the client.
  std::unique_ptr<CustomInfoEntry[]> customInfo;
  // Set once a "version" entry has been seen in that block; it stays set.
  uint32_t hasVersionEntry = 0;
};

inline RegisteredClient::RegisteredClient(const PipeMessage& message)
    : processId(message.processId),
      dumpType(message.dumpType),
      exceptionInfoAddr(message.exceptionInfoAddr),
      assertionRecordAddr(message.assertionRecordAddr),
      customInfoAddr(message.customInfoAddr),
      customInfoCount(message.customInfoCount),
      threadIdAddr(message.threadIdAddr),
      pythonInfoAddr(message.pythonInfoAddr),
      pythonInfoLenAddr(message.pythonInfoLenAddr),
      itemValueListAddr(message.itemValueListAddr),
      itemKeyListPtrAddr(message.itemKeyListPtrAddr),
      itemValueLenAddr(message.itemValueLenAddr),
      itemCountAddr(message.itemCountAddr) {}

}  // namespace crash
