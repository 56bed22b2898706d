// What makes two crashes the same crash: the kind of exception, the module
// that held the crash address (its file name only, so install folders do not
// split a group), the offset in it and, when known, the names of the
// functions on top of the crashing thread's stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crash::dumpinfo {
class MinidumpReader;
}

namespace crash::collector {

struct SignatureParts {
  std::string exceptionKind;  // "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION", or the code in hex
  std::string module;         // file name only; empty when no module holds the address
  uint64_t offset = 0;        // from the module's base, or the address itself without a module
  std::vector<std::string> functions;  // top frames first; may be empty
};

// The kind of every report whose dump could not be read: one group for all.
constexpr char kUnreadableKind[] = "unreadable report";

// "SIGSEGV crash_demo+0x58fd", with " in f < g" when frames are named.
std::string Signature(const SignatureParts& parts);

// How many named frames take part in a signature.
constexpr size_t kSignatureFrames = 3;

// The function names of the crashing thread's top frames, innermost first.
// Empty until a stack walker is linked in: that walker's per-frame names
// belong here (one call), and every signature then names its functions.
std::vector<std::string> TopFunctionNames(const dumpinfo::MinidumpReader& dump);

// The last part of a path, either slash.
std::string FileNameOf(const std::string& path);

}  // namespace crash::collector
