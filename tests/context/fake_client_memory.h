// A client's memory image served through the test double's ReadProcessMemory,
// for reads that must fail, stop short or throw at one exact step.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/scripted_os.h"

namespace crash::testing {

class FakeClientMemory {
 public:
  // A read at `address` that fails with `error`.
  struct Failure {
    DWORD error;
  };

  void Put(uint32_t address, std::vector<uint8_t> bytes) { regions_[address] = std::move(bytes); }
  void PutUint32(uint32_t address, uint32_t value) {
    Put(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)});
  }
  void PutText(uint32_t address, const std::string& text) { Put(address, {text.begin(), text.end()}); }
  void FailAt(uint32_t address, DWORD error) { failures_[address] = error; }
  // The read at `address` succeeds but delivers one byte less than asked.
  void ShortAt(uint32_t address) { shortReads_[address] = true; }
  // The read at `address` throws what `thrower` throws.
  void ThrowAt(uint32_t address, std::function<void()> thrower) { throwers_[address] = std::move(thrower); }

  // Every address read so far, in order.
  const std::vector<uint32_t>& reads() const { return reads_; }

  void Attach(ScriptedOs& os) {
    os.onReadProcessMemory = [this, &os](Handle, const void* base, void* buffer, SIZE_T size, SIZE_T* got) -> BOOL {
      const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
      reads_.push_back(address);
      if (got) *got = 0;
      if (auto t = throwers_.find(address); t != throwers_.end()) t->second();
      if (auto f = failures_.find(address); f != failures_.end()) {
        os.real().SetLastError(f->second);
        return FALSE;
      }
      // The region holding the address, if any; a read past its end is a
      // partial copy, as a real read into an unmapped page is.
      auto r = regions_.upper_bound(address);
      if (r == regions_.begin()) return Unmapped(os);
      --r;
      const uint64_t offset = address - r->first;
      if (offset >= r->second.size()) return Unmapped(os);
      size_t available = r->second.size() - offset;
      size_t copied = size < available ? size : available;
      if (shortReads_.count(address) && copied == size && size > 0) --copied;
      if (copied == 0) return Unmapped(os);
      std::memcpy(buffer, r->second.data() + offset, copied);
      if (got) *got = copied;
      return TRUE;
    };
  }

 private:
  static BOOL Unmapped(ScriptedOs& os) {
    os.real().SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }

  std::map<uint32_t, std::vector<uint8_t>> regions_;
  std::map<uint32_t, DWORD> failures_;
  std::map<uint32_t, bool> shortReads_;
  std::map<uint32_t, std::function<void()>> throwers_;
  std::vector<uint32_t> reads_;
};

}  // namespace crash::testing
