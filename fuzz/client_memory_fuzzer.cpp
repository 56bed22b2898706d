// The readers of a client's memory: the custom information block, the custom
// dump items and the script-runtime text, read through the scripted double from
// a fuzzed image of the client's memory. The input is a registration message
// (68 bytes; its addresses, counts and lengths included), one byte of options,
// the address of a read that stops one byte short, and the image, which starts
// at client address kImageBase.
//
// Checked beyond memory safety: item keys fit their 32-byte slot, and neither a
// key nor a value holds a NUL.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/dump_request_pipeline.h"
#include "common/little_endian.h"
#include "context/crash_context.h"
#include "tests/context/fake_client_memory.h"

namespace {

constexpr uint32_t kImageBase = 0x1000;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "client_memory_fuzzer: %s\n", what);
  std::abort();
}

// The machine's memory and disks are not the client's to give: fixed figures.
void ScriptMachine(crash::testing::ScriptedOs& os) {
  using namespace crash;
  os.onCloseHandle = [](Handle) { return TRUE; };
  os.onGetProcessMemoryInfo = [](Handle, PROCESS_MEMORY_COUNTERS* counters, DWORD) {
    *counters = {};
    counters->WorkingSetSize = 1 << 20;
    return TRUE;
  };
  os.onGlobalMemoryStatusEx = [](MEMORYSTATUSEX* status) {
    *status = {};
    status->ullTotalPhys = 1ull << 32;
    return TRUE;
  };
  os.onGetLogicalDriveStringsW = [](DWORD, WCHAR*) -> DWORD { return 0; };
}

void CheckItems(const std::map<std::string, std::string>& items) {
  for (const auto& [key, value] : items) {
    if (key.size() > 32) Fail("an item key longer than its slot");
    if (key.find('\0') != std::string::npos) Fail("an item key with a NUL");
    if (value.find('\0') != std::string::npos) Fail("an item value with a NUL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace crash;
  constexpr size_t kHeader = PipeMessage::kSize + 1 + 4;
  if (size < kHeader) return -1;  // not worth keeping
  const PipeMessage message = PipeMessage::Decode(data, PipeMessage::kSize);
  const uint8_t options = data[PipeMessage::kSize];
  const uint32_t shortReadAddress = LoadLe32(data + PipeMessage::kSize + 1);

  testing::ScriptedOs os;
  ScriptMachine(os);
  testing::FakeClientMemory memory;
  memory.Put(kImageBase, std::vector<uint8_t>(data + kHeader, data + size));
  if (options & 1) memory.ShortAt(shortReadAddress);
  memory.Attach(os);

  ClientRecord record(nullptr, os, message);
  record.clientProcess = reinterpret_cast<Handle>(0x44);
  // A request reads the block, then the context; a second request reads both
  // again with what the first one left in the record.
  const int requests = (options & 2) ? 2 : 1;
  for (int i = 0; i < requests; ++i) {
    record.ReadCustomInfo();
    RecordCrashContext(record, CollectCrashContext(os, record));
    CheckItems(record.customItems);
  }
  return 0;
}
