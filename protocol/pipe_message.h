// The registration messages on the crash pipe: 17 unsigned 32-bit
// little-endian fields, 68 bytes; a 52-byte short form (the first 13 fields)
// is accepted as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crash {

// Converts a registration message to wire bytes and back, independent of the host's byte order.
// Both directions walk the fields through one table of member pointers, so a field's place in that
// table decides where it lands on the wire. The asserts after the struct hold the memory layout to
// matching offsets. Decoding accepts any size and any kind value, so judging them is left to the
// caller.
enum class MessageKind : uint32_t {
  Register = 1,
  RegisterReply = 2,
};

struct PipeMessage {
  uint32_t kind;
  uint32_t processId;
  uint32_t dumpType;
  uint32_t threadIdAddr;
  uint32_t exceptionInfoAddr;
  uint32_t assertionRecordAddr;
  uint32_t customInfoAddr;
  uint32_t customInfoCount;
  uint32_t requestEventHandle;
  uint32_t doneEventHandle;
  uint32_t serverMutexHandle;
  uint32_t pythonInfoAddr;
  uint32_t pythonInfoLenAddr;
  uint32_t itemValueListAddr;
  uint32_t itemKeyListPtrAddr;
  uint32_t itemValueLenAddr;
  uint32_t itemCountAddr;

  static constexpr size_t kSize = 68;
  static constexpr size_t kShortSize = 52;
  static constexpr size_t kFieldCount = 17;

  // Field i of the message (0-based, in wire order).
  uint32_t& Field(size_t i) { return this->*kFields[i]; }
  uint32_t Field(size_t i) const { return this->*kFields[i]; }
  // Entry i sits at wire offset 4 * i: itemValueListAddr is entry 13, so it starts at 52, just
  // past the short form. A new field needs an entry here, with kFieldCount and kSize raised to
  // match.
  static constexpr uint32_t PipeMessage::*kFields[] = {
      &PipeMessage::kind,           &PipeMessage::processId,          &PipeMessage::dumpType,
      &PipeMessage::threadIdAddr,   &PipeMessage::exceptionInfoAddr,  &PipeMessage::assertionRecordAddr,
      &PipeMessage::customInfoAddr, &PipeMessage::customInfoCount,    &PipeMessage::requestEventHandle,
      &PipeMessage::doneEventHandle, &PipeMessage::serverMutexHandle, &PipeMessage::pythonInfoAddr,
      &PipeMessage::pythonInfoLenAddr, &PipeMessage::itemValueListAddr, &PipeMessage::itemKeyListPtrAddr,
      &PipeMessage::itemValueLenAddr, &PipeMessage::itemCountAddr};

  // Wire form, little-endian, always 68 bytes; a short message is the prefix.
  std::array<uint8_t, kSize> Encode() const;
  // Reads `size` bytes (at most 68); missing fields are 0.
  static PipeMessage Decode(const uint8_t* bytes, size_t size);
};

static_assert(sizeof(PipeMessage) == PipeMessage::kSize);
static_assert(offsetof(PipeMessage, processId) == 4);
static_assert(offsetof(PipeMessage, threadIdAddr) == 12);
static_assert(offsetof(PipeMessage, exceptionInfoAddr) == 16);
static_assert(offsetof(PipeMessage, assertionRecordAddr) == 20);
static_assert(offsetof(PipeMessage, customInfoCount) == 28);
static_assert(offsetof(PipeMessage, requestEventHandle) == 32);
static_assert(offsetof(PipeMessage, serverMutexHandle) == 40);
static_assert(offsetof(PipeMessage, pythonInfoLenAddr) == 48);
static_assert(offsetof(PipeMessage, itemValueListAddr) == 52);
static_assert(offsetof(PipeMessage, itemCountAddr) == 64);

inline std::array<uint8_t, PipeMessage::kSize> PipeMessage::Encode() const {
  std::array<uint8_t, kSize> bytes{};
  for (size_t i = 0; i < kFieldCount; ++i) {
    const uint32_t v = Field(i);
    // Low byte first: 0x12345678 goes out as 78 56 34 12.
    for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return bytes;
}

inline PipeMessage PipeMessage::Decode(const uint8_t* bytes, size_t size) {
  PipeMessage message{};
  if (size > kSize) size = kSize;
  // A field is read only when all four of its bytes are there. With size 54, field 12 ends at 52
  // and is read; field 13 would end at 56, so the loop stops and the two spare bytes are ignored.
  // With size 0, bytes is not touched.
  for (size_t i = 0; i < kFieldCount && (i + 1) * 4 <= size; ++i) {
    uint32_t v = 0;
    // Widened before the shift, because a uint8_t promotes to signed int, where 0x80 << 24 does
    // not fit.
    for (size_t b = 0; b < 4; ++b) v |= static_cast<uint32_t>(bytes[i * 4 + b]) << (8 * b);
    message.Field(i) = v;
  }
  return message;
}

}  // namespace crash
