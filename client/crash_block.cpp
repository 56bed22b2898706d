/*
 * Lays out the crash data that the server reads from this process and builds the message that
 * tells it where that data lies. LinkCrashBlock has to run before a registration is used, because
 * for the items and the script text the message gives the addresses of pointer fields inside the
 * block. The Put functions check their limits before the first write, so a refused call leaves the
 * block as it was.
 */
#include "client/crash_block.h"

#include <algorithm>
#include <cstring>

namespace crash::client {

void LinkCrashBlock(CrashBlock* block) {
  block->pythonInfoAddr = Address32(block->scriptInfo);
  block->itemValueListAddr = Address32(block->itemValues);
  block->itemKeyListAddr = Address32(block->itemKeys);
  block->itemValueLenAddr = Address32(block->itemValueLen);
  block->pointers[0] = Address32(block->exceptionRecord);
  block->pointers[1] = Address32(block->context);
}

PipeMessage RegistrationFor(const CrashBlock* block, uint32_t processId, uint32_t dumpType) {
  PipeMessage request{};
  request.kind = static_cast<uint32_t>(MessageKind::Register);
  request.processId = processId;
  request.dumpType = dumpType;
  request.threadIdAddr = Address32(&block->threadId);
  request.exceptionInfoAddr = Address32(&block->exceptionPointers);
  request.assertionRecordAddr = Address32(block->assertionRecord);
  request.customInfoAddr = Address32(block->customInfo);
  request.customInfoCount = kCustomInfoCount;
  // The address of a field that itself holds an address, unlike assertionRecord and customInfo
  // above, which are named directly.
  request.pythonInfoAddr = Address32(&block->pythonInfoAddr);
  request.pythonInfoLenAddr = Address32(&block->pythonInfoLen);
  request.itemValueListAddr = Address32(&block->itemValueListAddr);
  request.itemKeyListPtrAddr = Address32(&block->itemKeyListAddr);
  request.itemValueLenAddr = Address32(&block->itemValueLenAddr);
  request.itemCountAddr = Address32(&block->itemCount);
  return request;
}

bool PutCustomItems(CrashBlock* block, const std::map<std::string, std::string>& items) {
  size_t total = 0;
  for (const auto& [k, v] : items) {
    // At most 31 bytes, so the cleared key slot keeps a terminating zero.
    if (k.size() >= kItemKeySize) return false;
    total += v.size();
  }
  if (items.size() > kMaxItems || total > kItemValueCapacity) return false;
  block->itemCount = 0;  // readers see no half-written list
  size_t i = 0, offset = 0;
  for (const auto& [k, v] : items) {
    std::memset(block->itemKeys[i], 0, kItemKeySize);
    std::memcpy(block->itemKeys[i], k.data(), k.size());
    // Values lie end to end without terminators: "ab" and "cde" are stored as "abcde", with
    // lengths 2 and 3.
    std::memcpy(block->itemValues + offset, v.data(), v.size());
    block->itemValueLen[i] = static_cast<uint32_t>(v.size());
    offset += v.size();
    ++i;
  }
  block->itemCount = static_cast<uint32_t>(i);
  return true;
}

bool PutCustomInfo(CrashBlock* block, std::u16string_view name, std::u16string_view value) {
  if (name.empty()) return false;
  auto& entries = block->customInfo;
  size_t slot = kCustomInfoCount;
  for (size_t i = 0; i < kCustomInfoCount && slot == kCustomInfoCount; ++i) {
    // Only 63 units of a name are stored, so longer names that agree that far share one slot.
    if (std::u16string_view(entries[i][0]) == name.substr(0, 63)) slot = i;
  }
  for (size_t i = 0; i < kCustomInfoCount && slot == kCustomInfoCount; ++i) {
    if (entries[i][0][0] == 0) slot = i;
  }
  if (slot == kCustomInfoCount) return false;
  // Clears name and value, so the 64th unit of both stays zero as terminator.
  std::memset(entries[slot], 0, sizeof entries[slot]);
  std::memcpy(entries[slot][1], value.data(), std::min<size_t>(value.size(), 63) * 2);
  std::memcpy(entries[slot][0], name.data(), std::min<size_t>(name.size(), 63) * 2);
  return true;
}

bool PutScriptRuntimeInfo(CrashBlock* block, std::string_view text) {
  if (text.size() > kScriptInfoCapacity) return false;
  // Length 0 hides the text while it is being replaced.
  block->pythonInfoLen = 0;
  std::memcpy(block->scriptInfo, text.data(), text.size());
  block->pythonInfoLen = static_cast<uint32_t>(text.size());
  return true;
}

bool PutAssertionRecord(CrashBlock* block, const void* bytes, size_t size) {
  if (size > kAssertionRecordSize) return false;
  // Keeps the tail of a longer earlier record from showing behind a shorter one.
  std::memset(block->assertionRecord, 0, kAssertionRecordSize);
  std::memcpy(block->assertionRecord, bytes, size);
  return true;
}

}  // namespace crash::client
