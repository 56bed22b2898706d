#include "tools/collector/signature.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace crash::collector {
namespace {

// How deep below the top the machinery is looked for.
constexpr size_t kMachineryDepth = 16;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

bool IsProgramEntry(const std::string& function) {
  return function == "main" || function == "wmain" || function == "WinMain" || function == "wWinMain";
}

}  // namespace

std::string Signature(const SignatureParts& parts) {
  if (parts.exceptionKind == kUnreadableKind) return kUnreadableKind;
  if (!parts.functions.empty()) {
    std::string text = parts.exceptionKind;
    for (size_t i = 0; i < parts.functions.size() && i < kSignatureFrames; ++i) {
      text += (i == 0 ? " in " : " < ") + parts.functions[i];
    }
    return text;
  }
  return parts.exceptionKind + " " + (parts.module.empty() ? "?" : parts.module) + "+" + Hex(parts.offset);
}

bool IsCrashMachinery(const std::string& function) {
  std::string_view name = function;
  // The C library's internal aliases of its public functions.
  if (StartsWith(name, "__GI_")) name.remove_prefix(5);
  static constexpr std::string_view kNames[] = {
      "__restore_rt", "raise", "abort", "pthread_kill", "gsignal",
      "KiUserExceptionDispatcher", "RtlRaiseException", "RaiseException", "KiRaiseUserExceptionDispatcher",
      "_CxxThrowException"};
  for (const std::string_view machinery : kNames) {
    if (name == machinery) return true;
  }
  // __pthread_kill_implementation, __pthread_kill_internal, ...; the client
  // library's signal handler and what it calls.
  return StartsWith(name, "__pthread_kill") || StartsWith(name, "crash::client::");
}

std::vector<std::string> TopFunctionNames(const std::vector<stackwalk::Frame>& crashingThread) {
  // Frames above the last machinery frame were called by it; unnamed ones
  // among them are its internals. The first named frame of another function
  // ends the search.
  size_t first = 0;
  for (size_t i = 0; i < crashingThread.size() && i < kMachineryDepth; ++i) {
    const std::string& function = crashingThread[i].function;
    if (IsCrashMachinery(function)) {
      first = i + 1;
    } else if (!function.empty()) {
      break;
    }
  }
  std::vector<std::string> names;
  bool named = false;
  for (size_t i = first; i < crashingThread.size() && names.size() < kSignatureFrames; ++i) {
    const stackwalk::Frame& frame = crashingThread[i];
    // What lies below the program's entry is the same start-up code for every
    // crash, at offsets of the C library's version: it tells no crash apart.
    if (i > first && IsProgramEntry(crashingThread[i - 1].function)) break;
    named = named || !frame.function.empty();
    if (!frame.function.empty()) {
      names.push_back(frame.function);
    } else if (!frame.module.empty()) {
      names.push_back(frame.module + "+" + Hex(frame.offset));
    } else {
      names.push_back(Hex(frame.pc));
    }
  }
  if (!named) names.clear();
  return names;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace crash::collector
