#include "tools/collector/signature.h"

#include <cinttypes>
#include <cstdio>

#include "tools/dumpinfo/minidump_reader.h"

namespace crash::collector {

std::string Signature(const SignatureParts& parts) {
  if (parts.exceptionKind == kUnreadableKind) return kUnreadableKind;
  char offset[32];
  std::snprintf(offset, sizeof offset, "0x%" PRIx64, parts.offset);
  std::string text = parts.exceptionKind + " " + (parts.module.empty() ? "?" : parts.module) + "+" + offset;
  for (size_t i = 0; i < parts.functions.size() && i < kSignatureFrames; ++i) {
    text += (i == 0 ? " in " : " < ") + parts.functions[i];
  }
  return text;
}

std::vector<std::string> TopFunctionNames(const dumpinfo::MinidumpReader&) { return {}; }

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace crash::collector
