// Registration messages for tests that speak the pipe protocol byte by byte,
// on Linux and on Windows: a valid one, and every kind the server refuses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/pipe_message.h"

namespace crash::testing {

// A registration of `size` bytes (the first `size` bytes of the 68-byte form)
// for process `processId`, with plausible non-zero addresses.
inline std::string RegistrationMessage(size_t size, uint32_t processId) {
  PipeMessage m{};
  m.kind = 1;
  m.processId = processId;
  m.threadIdAddr = 0x1000;
  m.exceptionInfoAddr = 0x2000;
  m.assertionRecordAddr = 0x3000;
  const auto bytes = m.Encode();
  std::string text(size, '\0');
  std::memcpy(text.data(), bytes.data(), std::min(size, bytes.size()));
  return text;
}

struct RefusedRegistration {
  const char* what;
  std::string message;  // as the peer sends it
};

// The registrations a server refuses without a reply, as sent by process
// `self`; `other` is the id of another live process.
inline std::vector<RefusedRegistration> RefusedRegistrations(uint32_t self, uint32_t other) {
  auto zeroAt = [&](size_t offset) {
    std::string m = RegistrationMessage(68, self);
    std::memset(m.data() + offset, 0, 4);
    return m;
  };
  std::string kind2 = RegistrationMessage(68, self);
  kind2[0] = 2;
  return {
      {"60 bytes", RegistrationMessage(60, self)},
      {"69 bytes", RegistrationMessage(68, self) + std::string(1, '\0')},
      {"kind 2", kind2},
      {"processId 0", RegistrationMessage(68, 0)},
      {"another process's id", RegistrationMessage(68, other)},
      {"zero threadIdAddr", zeroAt(12)},
      {"zero exceptionInfoAddr", zeroAt(16)},
      {"zero assertionRecordAddr", zeroAt(20)},
  };
}

}  // namespace crash::testing
