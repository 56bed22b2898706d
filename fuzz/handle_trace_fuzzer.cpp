// The handle-trace reader: the exception code read from a fuzzed image of the
// client's memory, then the verifier's trace of handle operations, whose
// records come from the fuzzer as well. The input is the exception pointers'
// address, one byte of options, the number of trace records, the records
// (288 bytes each) and the image, which starts at client address kImageBase.
//
// Checked beyond memory safety: the block is empty or a 16-byte header
// (16, 288, n, 0) followed by n records, all of the last bad-referenced handle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "dump/handle_trace_collector.h"
#include "tests/context/fake_client_memory.h"

namespace {

using namespace crash;

constexpr uint32_t kImageBase = 0x1000;
constexpr size_t kMaxRecords = 64;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "handle_trace_fuzzer: %s\n", what);
  std::abort();
}

// What the fake verifier hands out during one run.
struct Trace {
  std::vector<HandleOperationRecord> records;
  ULONG status = 0;
};
Trace* currentTrace = nullptr;

ULONG FakeEnumerateResource(Handle, ULONG, ULONG, AVRF_RESOURCE_ENUMERATE_CALLBACK callback, void* context) {
  for (HandleOperationRecord& record : currentTrace->records) {
    ULONG level = 1;
    callback(record.data(), context, &level);
  }
  return currentTrace->status;
}

void CheckBlock(const HandleTraceCollector& collector) {
  const std::vector<uint8_t>& block = collector.block();
  if (block.empty()) return;
  if (block.size() < kHandleOperationListHeaderSize) Fail("a block shorter than its header");
  const uint32_t count = LoadLe32(block.data() + 8);
  if (LoadLe32(block.data()) != kHandleOperationListHeaderSize || LoadLe32(block.data() + 4) != kHandleOperationSize ||
      LoadLe32(block.data() + 12) != 0) {
    Fail("a block header other than (16, 288, n, 0)");
  }
  if (block.size() != kHandleOperationListHeaderSize + size_t{count} * kHandleOperationSize) {
    Fail("a block whose size is not its header's count of records");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = block.data() + kHandleOperationListHeaderSize + size_t{i} * kHandleOperationSize;
    if (LoadLe64(record + kHandleOperationHandleOffset) != collector.badHandle()) {
      Fail("a record of another handle than the bad one");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 4 + 1 + 1;
  if (size < kHeader) return -1;
  const uint32_t pointersAddress = LoadLe32(data);
  const uint8_t options = data[4];
  size_t recordCount = data[5] % (kMaxRecords + 1);
  size_t offset = kHeader;
  if (recordCount * kHandleOperationSize > size - offset) recordCount = (size - offset) / kHandleOperationSize;
  Trace trace;
  trace.status = (options & 4) ? 1 : 0;
  for (size_t i = 0; i < recordCount; ++i, offset += kHandleOperationSize) {
    HandleOperationRecord record;
    std::memcpy(record.data(), data + offset, kHandleOperationSize);
    trace.records.push_back(record);
  }
  currentTrace = &trace;

  testing::ScriptedOs os;
  testing::FakeClientMemory memory;
  memory.Put(kImageBase, std::vector<uint8_t>(data + offset, data + size));
  memory.Attach(os);
  const Handle verifier = reinterpret_cast<Handle>(0x55);
  os.onLoadLibraryW = [&](const WCHAR*) { return (options & 1) ? nullptr : verifier; };
  os.onGetProcAddress = [&](Handle module, const char* name) -> void* {
    if (module != verifier || std::strcmp(name, "VerifierEnumerateResource") != 0 || (options & 2)) return nullptr;
    return reinterpret_cast<void*>(&FakeEnumerateResource);
  };
  int freed = 0;
  os.onFreeLibrary = [&](Handle module) {
    if (module != verifier) Fail("FreeLibrary of a module that was not loaded");
    ++freed;
    return TRUE;
  };
  {
    HandleTraceCollector collector(os);
    collector.CollectHandleTrace(reinterpret_cast<Handle>(0x44), pointersAddress);
    CheckBlock(collector);
  }
  if (freed > 1) Fail("the verifier freed more than once");
  currentTrace = nullptr;
  return 0;
}
