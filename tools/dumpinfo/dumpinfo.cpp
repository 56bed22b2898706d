// dumpinfo [--json] [--stack] [--symbols DIR]... FILE: what a minidump holds,
// for people and for scripts. With --stack, every thread's frames as well (the
// crashing thread first), symbolized from the modules' files found by build id:
// at the recorded path, in the symbol folders (.build-id layout; the system's
// /usr/lib/debug last), or from debuginfod when DEBUGINFOD_URLS is set.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/dumpinfo/minidump_reader.h"
#ifdef CRASH_DUMPINFO_STACKWALK
#include "tools/stackwalk/stackwalk.h"
#endif

namespace {

constexpr char kUsage[] = "usage: dumpinfo [--json] [--stack] [--symbols DIR]... FILE\n";

#ifdef CRASH_DUMPINFO_STACKWALK
using crash::stackwalk::Frame;

// A frame's line; `x86` shows its pc as wide as a 32-bit address.
std::string FrameText(size_t index, const Frame& frame, bool x86) {
  // Room for the widest case: the index, 16 hex digits and the few characters around them.
  char head[64];
  std::snprintf(head, sizeof head, x86 ? "  %3zu 0x%08" PRIx64 " " : "  %3zu 0x%016" PRIx64 " ", index, frame.pc);
  std::string line = head + crash::stackwalk::FrameName(frame);
  if (!frame.file.empty()) line += " (" + frame.file + ":" + std::to_string(frame.line) + ")";
  // The module is added when a function is known; otherwise the line leaves it to what FrameName
  // gives.
  if (!frame.function.empty() && !frame.module.empty()) line += " in " + frame.module;
  return line + " [" + crash::stackwalk::FrameKindName(frame.how) + (frame.inlined ? ", inlined" : "") + "]\n";
}

// The text starts with a comma because DescribeJson puts it after the members it has already
// written for the thread.
std::string FramesJson(const std::vector<Frame>& frames) {
  using crash::dumpinfo::JsonQuoted;
  std::string out = ",\"frames\":[";
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    char numbers[96];
    // Addresses are hex strings, since JSON readers that keep numbers as doubles hold integers
    // exactly only up to 2^53. Three values of 16 digits make 81 characters, which fits the
    // buffer.
    std::snprintf(numbers, sizeof numbers, "\"pc\":\"0x%" PRIx64 "\",\"sp\":\"0x%" PRIx64 "\",\"offset\":\"0x%" PRIx64 "\"",
                  f.pc, f.sp, f.offset);
    out += (i ? ",{" : "{") + std::string(numbers) + ",\"module\":" + JsonQuoted(f.module) +
           ",\"function\":" + JsonQuoted(f.function) + ",\"functionOffset\":" + std::to_string(f.functionOffset) +
           ",\"name\":" + JsonQuoted(crash::stackwalk::FrameName(f)) + ",\"file\":" + JsonQuoted(f.file) +
           ",\"line\":" + std::to_string(f.line) + ",\"how\":" + JsonQuoted(crash::stackwalk::FrameKindName(f.how)) +
           ",\"inlined\":" + (f.inlined ? "true" : "false") + "}";
  }
  return out + "]";
}

// Walks the threads first and formats afterwards. Results are stored under the thread's index in
// the dump, not in walking order, because the JSON asks for them by that index while the text
// follows ThreadOrder.
std::string Describe(const crash::dumpinfo::MinidumpReader& dump, bool json, const std::vector<std::string>& symbols) {
  crash::stackwalk::SymbolOptions options;
  options.symbolDirectories = symbols;
  // Added after the folders given on the command line, so those come first.
  options.symbolDirectories.push_back("/usr/lib/debug");
  crash::stackwalk::StackWalker walker(dump, options);
  std::vector<std::vector<Frame>> frames(dump.threads().size());
  std::vector<std::string> cuts(dump.threads().size());
  for (size_t i : walker.ThreadOrder()) {
    frames[i] = walker.WalkThread(i);
    // Belongs to the walk just done, so it has to be fetched before the next thread is walked.
    cuts[i] = walker.LastWalkCut();
  }
  if (json) {
    // The callback refers to the local vectors, which is fine because DescribeJson calls it before
    // it returns.
    return crash::dumpinfo::DescribeJson(dump, [&frames, &cuts](size_t i) {
      std::string members = FramesJson(frames[i]);
      if (!cuts[i].empty()) members += ",\"framesCut\":" + crash::dumpinfo::JsonQuoted(cuts[i]);
      return members;
    });
  }
  std::string out = crash::dumpinfo::DescribeText(dump);
  out += "Module files:\n";
  for (const std::string& note : walker.ModuleFileNotes()) out += "  " + note + "\n";
  out += "Stacks:\n";
  const auto& exception = dump.exception();
  for (size_t i : walker.ThreadOrder()) {
    const auto& thread = dump.threads()[i];
    // Without an exception in the dump no thread is marked.
    const bool crashed = exception && exception->threadId == thread.id;
    out += "Thread " + std::to_string(thread.id) + (crashed ? " (crashed)" : "") + ":\n";
    if (dump.cpu() == crash::dumpinfo::Cpu::kOther) out += "  not walked: its registers are not read\n";
    const bool x86 = dump.cpu() == crash::dumpinfo::Cpu::kX86;
    for (size_t n = 0; n < frames[i].size(); ++n) out += FrameText(n, frames[i][n], x86);
    if (!cuts[i].empty()) out += "  ... " + cuts[i] + "\n";
  }
  return out;
}
#endif

}  // namespace

// Exit status 0 means a description was written, 1 that the dump could not be opened, and 2 a
// wrong command line or a build without stack walking.
int main(int argc, char** argv) {
  bool json = false, stack = false, usage = false;
  const char* path = nullptr;
  std::vector<std::string> symbols;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--stack") == 0) {
      stack = true;
    } else if (std::strcmp(argv[i], "--symbols") == 0 && i + 1 < argc) {
      // Takes the following argument as well. A --symbols at the end has none, misses this branch
      // and ends as a usage error, like an unknown option or a second file.
      symbols.push_back(argv[++i]);
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      usage = true;
    }
  }
  if (!path || usage) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  crash::dumpinfo::MinidumpReader dump;
  std::string error;
  // Open fills the error text, which is printed with the path in front.
  if (!dump.Open(path, &error)) {
    std::fprintf(stderr, "dumpinfo: %s: %s\n", path, error.c_str());
    return 1;
  }
  std::string report;
  if (stack) {
#ifdef CRASH_DUMPINFO_STACKWALK
    report = Describe(dump, json, symbols);
#else
    std::fprintf(stderr, "dumpinfo: this build walks no stacks\n");
    return 2;
#endif
  } else {
    report = json ? crash::dumpinfo::DescribeJson(dump) : crash::dumpinfo::DescribeText(dump);
  }
  // Written by length, so a NUL character inside a name from the dump does not cut the output
  // short.
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
