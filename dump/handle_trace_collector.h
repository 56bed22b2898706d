// The recorded operations on the handle of an invalid-handle crash, as the block
// of a handle operation list stream for the main dump.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/os.h"

namespace crash {

// The application verifier's handle-operation record, kept byte for byte.
constexpr size_t kHandleOperationSize = 288;
constexpr size_t kHandleOperationHandleOffset = 0;          // unsigned 64-bit
constexpr size_t kHandleOperationTypeOffset = 16;           // unsigned 32-bit
constexpr uint32_t kOperationDbBadRef = 3;                  // a bad reference to the handle
constexpr size_t kHandleOperationListHeaderSize = 16;
constexpr ULONG kHandleOperationListStream = 18;
constexpr DWORD kStatusInvalidHandle = 0xC0000008u;
constexpr ULONG kAvrfResourceHandleTrace = 1;

using HandleOperationRecord = std::array<uint8_t, kHandleOperationSize>;

class HandleTraceCollector {
 public:
  explicit HandleTraceCollector(Os& os) : os_(os) {}
  ~HandleTraceCollector();
  HandleTraceCollector(const HandleTraceCollector&) = delete;
  HandleTraceCollector& operator=(const HandleTraceCollector&) = delete;

  // Reads the exception code of the client's crash and, for an invalid-handle
  // crash, the verifier's trace of the process. False only when the code cannot
  // be read or the verifier cannot be reached; the block may be empty on true.
  bool CollectHandleTrace(Handle process, uint32_t exceptionPointersAddr);

  // The stream data: a 16-byte header (16, 288, n, 0) and the n records of the
  // last bad-referenced handle, in delivery order. Empty when nothing was
  // collected.
  const std::vector<uint8_t>& block() const { return block_; }
  uint64_t badHandle() const { return badHandle_; }

  // The enumeration callback; the context is the collector.
  static ULONG CRASH_STDCALL OnHandleOperation(void* record, void* context, ULONG* enumerationLevel);

 private:
  void BuildBlock();

  Os& os_;
  Handle verifierModule_ = nullptr;
  VerifierEnumerateResourceFn enumerateResource_ = nullptr;
  uint64_t badHandle_ = 0;
  std::vector<HandleOperationRecord> records_;
  std::vector<uint8_t> block_;
};

}  // namespace crash
