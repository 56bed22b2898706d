// The stack walker on a fuzzed dump: every thread is walked, with no symbol
// folder and no debuginfod, so only the dump (and module files it names that
// happen to match by build id) is read.
//
// Checked beyond memory safety: the walk ends within its frame limit, and
// every frame of the stack after the first has a stack pointer above the one
// before it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/memory_file.h"
#include "tools/stackwalk/stackwalk.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "stackwalk_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crash::fuzzing::MemoryFile file(data, size);
  crash::dumpinfo::MinidumpReader dump;
  std::string error;
  if (!dump.Open(file.path(), &error)) return 0;
  crash::stackwalk::SymbolOptions options;
  options.useDebuginfod = false;
  options.maxFrames = 64;
  crash::stackwalk::StackWalker walker(dump, options);
  for (size_t i : walker.ThreadOrder()) {
    // The functions inlined at a frame share its stack pointer and are no
    // frames of the stack of their own.
    size_t stackFrames = 0;
    const crash::stackwalk::Frame* previous = nullptr;
    for (const auto& frame : walker.WalkThread(i)) {
      if (frame.inlined) continue;
      if (previous && frame.sp <= previous->sp) Fail("a frame whose stack pointer does not grow");
      previous = &frame;
      ++stackFrames;
    }
    if (stackFrames > options.maxFrames) Fail("more frames than the limit");
  }
  return 0;
}
