// Stack walks of a minidump's threads with symbols: registers and memory come
// from the dump alone; the modules' files (found by their build id only) give
// the call-frame information, the symbols and the source lines.
//
// Each frame is found, in this order of trust, from the thread's context, the
// module's call-frame information, the frame-pointer chain, or a bounded scan
// of the stack for a return address. The walk is bounded on hostile dumps: a
// frame limit, a stack pointer that must grow with every frame, and no read
// outside the memory the dump holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/dumpinfo/minidump_reader.h"

namespace crash::stackwalk {

enum class FrameKind { kContext, kCfi, kFramePointer, kScan };
// "context", "cfi", "frame pointer", "scan".
const char* FrameKindName(FrameKind kind);

struct Frame {
  uint64_t pc = 0;  // the instruction; a return address in every frame but an interrupted one
  uint64_t sp = 0;
  std::string module;  // the module's file name without its folder; empty outside every module
  uint64_t offset = 0;  // pc minus the module's base
  std::string function;  // demangled; empty without symbols
  uint64_t functionOffset = 0;
  std::string file;  // the source file, empty without line information
  int line = 0;
  FrameKind how = FrameKind::kContext;
  // A function inlined at this pc: the frame after it (same pc and sp) is the
  // function it was inlined into, and its file:line the place of the inlining.
  bool inlined = false;
};

// "function+0x12" ("function" for an inlined one), "module+0x1a2b" without
// symbols, or the bare address.
std::string FrameName(const Frame& frame);

struct SymbolOptions {
  // Folders with the .build-id/xx/rest.debug (debug file) and .build-id/xx/rest
  // (whole binary) layout, searched in this order.
  std::vector<std::string> symbolDirectories;
  // Ask the debuginfod servers of DEBUGINFOD_URLS when it is set.
  bool useDebuginfod = true;
  size_t maxFrames = 256;  // frames of the stack; the inlined functions at them come on top
  size_t scanWords = 2048;  // how far a scan looks for a return address
};

// Walks the threads of one dump; the module files are looked up once and kept,
// so walking a second thread (or the same one again) costs no lookups.
class StackWalker {
 public:
  // The dump must outlive the walker.
  StackWalker(const dumpinfo::MinidumpReader& dump, SymbolOptions options);
  ~StackWalker();
  StackWalker(const StackWalker&) = delete;
  StackWalker& operator=(const StackWalker&) = delete;

  // Indexes into dump.threads(): the crashing thread first, then the others
  // in the dump's order.
  std::vector<size_t> ThreadOrder() const;
  // The frames of dump.threads()[threadIndex]; empty for an index past them.
  std::vector<Frame> WalkThread(size_t threadIndex);
  // Why the last walk stopped before the stack's end ("the walk stopped at
  // its limit of 256 frames"); empty when nothing was left out.
  const std::string& LastWalkCut() const;
  // Where each module's files were found, for people: "name: path (how)"
  // lines, with ", debug file PATH" once a walk has loaded a separate one.
  std::vector<std::string> ModuleFileNotes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// One walk without keeping the walker.
std::vector<Frame> WalkThread(const dumpinfo::MinidumpReader& dump, size_t threadIndex, const SymbolOptions& options);

}  // namespace crash::stackwalk
