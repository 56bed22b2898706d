/*
 * Finds the handle behind an invalid-handle crash and packs its recorded operations into one
 * block. CollectHandleTrace follows the client's exception pointers to the exception code and,
 * only if that code matches, has the verifier enumerate the process's handle trace.
 * OnHandleOperation copies each delivered record and notes the bad handle; BuildBlock then filters
 * the copies and lays them out.
 */
#include "dump/handle_trace_collector.h"

#include <algorithm>
#include <cstring>

#include "dump/dump_message_buffer.h"
#include "protocol/client_memory.h"

namespace crash {

HandleTraceCollector::~HandleTraceCollector() {
  if (verifierModule_) os_.FreeLibrary(verifierModule_);
}

bool HandleTraceCollector::CollectHandleTrace(Handle process, uint32_t exceptionPointersAddr) {
  auto& messages = DumpMessageBuffer::Instance();
  // The client's EXCEPTION_POINTERS: the exception record's address, then the context's.
  uint8_t pointers[8] = {};
  if (!ReadClientExactly(os_, process, exceptionPointersAddr, pointers, sizeof pointers)) {
    messages.AppendMessage("Error: Read Exception Code Failed!");
    return false;
  }
  // The exception code is the first field of the exception record, so four bytes are enough.
  uint8_t codeBytes[4] = {};
  if (!ReadClientExactly(os_, process, LoadLe32(pointers), codeBytes, sizeof codeBytes)) {
    messages.AppendMessage("Error: Read Exception Code Failed!");
    return false;
  }
  const uint32_t code = LoadLe32(codeBytes);
  messages.AppendMessage("Info: Read Excption Code %x", code);
  if (code != kStatusInvalidHandle) return true;

  verifierModule_ = os_.LoadLibraryW(u"verifier.dll");
  if (!verifierModule_) {
    messages.AppendMessage("Error: Load verifier dll Failed!");
    return false;
  }
  enumerateResource_ =
      reinterpret_cast<VerifierEnumerateResourceFn>(os_.GetProcAddress(verifierModule_, "VerifierEnumerateResource"));
  if (!enumerateResource_) {
    messages.AppendMessage("Error: Get VerifierEnumerateResource Api Failed!");
    return false;
  }
  // A failed enumeration still counts as success, with block_ left empty, so the caller can write
  // its dump without the trace.
  if (enumerateResource_(process, 0, kAvrfResourceHandleTrace, &HandleTraceCollector::OnHandleOperation, this) != 0) {
    return true;
  }
  BuildBlock();
  return true;
}

ULONG CRASH_STDCALL HandleTraceCollector::OnHandleOperation(void* record, void* context, ULONG* enumerationLevel) {
  auto* self = static_cast<HandleTraceCollector*>(context);
  if (self && record) {
    HandleOperationRecord copy;
    std::memcpy(copy.data(), record, copy.size());
    if (LoadLe32(copy.data() + kHandleOperationTypeOffset) == kOperationDbBadRef) {
      // A later bad reference replaces an earlier one.
      self->badHandle_ = LoadLe64(copy.data() + kHandleOperationHandleOffset);
    }
    self->records_.push_back(copy);
  }
  if (enumerationLevel) *enumerationLevel = 0;
  return 0;
}

void HandleTraceCollector::BuildBlock() {
  // Filtering waits for the end of the enumeration because earlier records may concern the bad
  // handle: of operations on 0x44, 0x48 and 0x44 (bad), the first and third stay.
  const uint64_t bad = badHandle_;
  std::erase_if(records_, [bad](const HandleOperationRecord& r) {
    return LoadLe64(r.data() + kHandleOperationHandleOffset) != bad;
  });
  const size_t n = records_.size();
  // Two records give 16 + 288 * 2 = 592 bytes; none still give the 16-byte header, so the block is
  // not empty.
  block_.assign(kHandleOperationListHeaderSize + kHandleOperationSize * n, 0);
  StoreLe32(block_.data() + 0, static_cast<uint32_t>(kHandleOperationListHeaderSize));
  StoreLe32(block_.data() + 4, static_cast<uint32_t>(kHandleOperationSize));
  StoreLe32(block_.data() + 8, static_cast<uint32_t>(n));
  StoreLe32(block_.data() + 12, 0);
  uint8_t* out = block_.data() + kHandleOperationListHeaderSize;
  for (const auto& r : records_) {
    std::memcpy(out, r.data(), r.size());
    out += r.size();
  }
}

}  // namespace crash
