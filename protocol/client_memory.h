// Reads of a registered client's memory. Addresses come from the client's
// registration (32-bit fields); a read counts only when every byte arrived, so
// a short copy never leaves part of a value unread or sends the next read to a
// made-up address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"
#include "platform/os.h"

namespace crash {

// The client address `address` as a pointer for ReadProcessMemory.
inline const void* ClientAddress(uint64_t address) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

// Reads exactly `size` bytes at `address` of `process`.
inline bool ReadClientExactly(Os& os, Handle process, uint64_t address, void* buffer, size_t size) {
  SIZE_T got = 0;
  return os.ReadProcessMemory(process, ClientAddress(address), buffer, size, &got) && got == size;
}

// A 32-bit little-endian variable of the client.
inline bool ReadClientU32(Os& os, Handle process, uint64_t address, uint32_t& value) {
  uint8_t bytes[4] = {};
  if (!ReadClientExactly(os, process, address, bytes, sizeof bytes)) return false;
  value = LoadLe32(bytes);
  return true;
}

}  // namespace crash
