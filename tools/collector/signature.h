// What makes two crashes the same crash: the kind of exception and the names
// of the functions on top of the crashing thread's stack, once the stack
// walker names them; without names, the module that held the crash address
// (its file name only, so install folders do not split a group) and the
// offset in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/stackwalk/stackwalk.h"

namespace crash::collector {

struct SignatureParts {
  std::string exceptionKind;  // "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION", or the code in hex
  std::string module;         // file name only; empty when no module holds the address
  uint64_t offset = 0;        // from the module's base, or the address itself without a module
  std::vector<std::string> functions;  // top frames first; may be empty
};

// The kind of every report whose dump could not be read: one group for all.
constexpr char kUnreadableKind[] = "unreadable report";

// "SIGSEGV in f < g < h" when frames are named: a rebuild moves the offsets,
// not the names, so the module and offset stay out of it. Without names
// "SIGSEGV crash_demo+0x58fd".
std::string Signature(const SignatureParts& parts);

// How many named frames take part in a signature.
constexpr size_t kSignatureFrames = 3;

// Whether a function belongs to the system's crash and signal machinery (the
// signal return trampoline, raise, abort, pthread_kill, the exception
// dispatchers, our client library's handler) rather than to the application.
bool IsCrashMachinery(const std::string& function);

// The names of the crashing thread's top frames (innermost first, at most
// kSignatureFrames, none below main) below the crash machinery on top of them;
// "module+0x1a2b" for a frame without a name. Empty when none of them has a name, so a dump
// without symbols keeps its module+offset signature.
std::vector<std::string> TopFunctionNames(const std::vector<stackwalk::Frame>& crashingThread);

// The last part of a path, either slash.
std::string FileNameOf(const std::string& path);

}  // namespace crash::collector
