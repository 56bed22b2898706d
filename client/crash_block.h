// The crash data a client keeps for the server, in one block below 4 GiB (the
// protocol's addresses are 32 bits wide), and what the Linux and the Windows
// client both write into it. The block comes zeroed from the system; its
// owner serializes every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "protocol/pipe_message.h"
#include "common/cpu_records.h"

namespace crash::client {

constexpr size_t kMaxItems = 64;
constexpr size_t kItemKeySize = 32;
constexpr size_t kItemValueCapacity = 64 * 1024;
constexpr size_t kCustomInfoCount = 32;
constexpr size_t kScriptInfoCapacity = 64 * 1024;
constexpr size_t kAssertionRecordSize = 776;
// The largest exception record and CPU context a client copies: the 64-bit
// ones (the minidump's exception record, the x86-64 context).
constexpr size_t kExceptionRecordSize = sizeof(cpu::ExceptionRecord);
constexpr size_t kContextSize = sizeof(cpu::ContextAmd64);
// Room for a context with its extended part (the processor's XSAVE area: AVX
// and more), where the system has one.
constexpr size_t kContextCapacity = 16 * 1024;

struct CrashBlock {
  uint32_t threadId;
  uint32_t exceptionPointers;  // 0, or the address of `pointers` (or of the client's own exception pointers)
  uint32_t pointers[2];        // exception record, context record
  uint32_t pythonInfoAddr;
  uint32_t pythonInfoLen;
  uint32_t itemValueListAddr;
  uint32_t itemKeyListAddr;
  uint32_t itemValueLenAddr;
  uint32_t itemCount;
  alignas(16) uint8_t exceptionRecord[kExceptionRecordSize];
  alignas(64) uint8_t context[kContextCapacity];
  uint8_t assertionRecord[kAssertionRecordSize];
  char16_t customInfo[kCustomInfoCount][2][64];
  uint32_t itemValueLen[kMaxItems];
  char itemKeys[kMaxItems][kItemKeySize];
  char itemValues[kItemValueCapacity];
  char scriptInfo[kScriptInfoCapacity];
};

inline uint32_t Address32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Points the block's own pointer fields at its parts.
void LinkCrashBlock(CrashBlock* block);

// The registration naming the block's variables.
PipeMessage RegistrationFor(const CrashBlock* block, uint32_t processId, uint32_t dumpType);

// Writes every item (key, value) of `items`; false, and nothing changed, when
// they do not fit.
bool PutCustomItems(CrashBlock* block, const std::map<std::string, std::string>& items);
bool PutCustomInfo(CrashBlock* block, std::u16string_view name, std::u16string_view value);
bool PutScriptRuntimeInfo(CrashBlock* block, std::string_view text);
bool PutAssertionRecord(CrashBlock* block, const void* bytes, size_t size);

}  // namespace crash::client
