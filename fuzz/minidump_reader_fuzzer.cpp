// dumpinfo's minidump reader on a fuzzed file: the file is opened, checked and
// described as text and as JSON, and every thread's stack is looked up in the
// dump's memory, as dumpinfo and the tests do.
//
// Checked beyond memory safety: whatever the reader reports lies inside the
// file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "tools/dumpinfo/minidump_reader.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "minidump_reader_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace crash::dumpinfo;
  crash::fuzzing::MemoryFile file(data, size);
  MinidumpReader dump;
  std::string error;
  if (!dump.Open(file.path(), &error)) {
    if (error.empty()) Fail("a refused file without a reason");
    return 0;
  }
  if (dump.fileSize() != size) Fail("a file size other than the input's");
  for (const StreamInfo& stream : dump.streams()) {
    if (uint64_t{stream.rva} + stream.size > size) Fail("a stream that ends past the file");
    const auto bytes = dump.StreamBytes(stream.type);
    if (!bytes) Fail("the bytes of a listed stream could not be read");
  }
  for (const MemoryRange& range : dump.memory()) {
    if (range.fileOffset > size || range.size > size - range.fileOffset) Fail("a memory range past the file");
  }
  DescribeText(dump);
  DescribeJson(dump);
  std::vector<uint8_t> memory;
  for (const ThreadInfo& thread : dump.threads()) {
    if (dump.ReadMemory(thread.stackStart, thread.stackSize, &memory) && memory.size() != thread.stackSize) {
      Fail("a stack read of another size than asked");
    }
  }
  return 0;
}
