// Reading a stored report: its archive unpacked within bounds, its dump read
// with the project's minidump reader, and what a person wants to know about
// the crash gathered for the pages and the JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/collector/archive.h"
#include "tools/collector/signature.h"

namespace crash::collector {

struct ProcessedReport {
  bool readable = false;
  std::string problem;  // why it could not be read; empty when readable
  SignatureParts signature;
  std::string os;   // "Linux 6.1.0" or "Windows NT 10.0.19045"
  std::string cpu;  // "x86-64, 2 processors"
  std::string version;
  // Everything about the crash, as the report's page and /api/reports show it:
  // os, cpu, exception, crashThread, crashAddress, module, offset, functions,
  // frames (the crashing thread's), modules, contextText, dump, logs (with
  // their first bytes as text), files.
  nlohmann::json details = nlohmann::json::object();
  uint64_t unpackedBytes = 0;
};

// The archive's folder layout: FOLDER/report.zip as it arrived, its entries
// under FOLDER/files/.
constexpr char kArchiveName[] = "report.zip";
constexpr char kFilesFolder[] = "files";

// How much of a log the page shows; the whole log is a download.
constexpr size_t kLogPreviewBytes = 64 * 1024;

// Unpacks FOLDER/report.zip into FOLDER/files and reads it; the crashing
// thread's stack is walked with `symbols`. Never fails: what cannot be read is
// said in `problem` (and the unpacked files are removed when the archive broke
// a bound or was damaged).
ProcessedReport ProcessReport(const std::string& folder, const UnpackLimits& limits,
                              const stackwalk::SymbolOptions& symbols);

// The signature of a report that could not be read: one group for all.
SignatureParts UnreadableSignature();

}  // namespace crash::collector
