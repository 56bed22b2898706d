/*
 * Turns a stored archive into one ProcessedReport: ProcessReport unpacks it, lists its files,
 * previews the logs and hands the first dump to ReadDump. ReadDump adds the system, modules,
 * exception and stack frames to the same report, and derives the signature parts from the crash
 * address and the walked frames. The report becomes readable only when ReadDump reaches its end.
 * On an earlier stop the signature is replaced by the one all unreadable reports share, while the
 * details gathered so far stay. A failed stack walk costs the frames, not the report.
 */
#include "tools/collector/processing.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "tools/dumpinfo/minidump_reader.h"
#include "tools/dumpinfo/names.h"

namespace crash::collector {
namespace {

namespace fs = std::filesystem;
using dumpinfo::MinidumpReader;
using nlohmann::json;

constexpr uint32_t kContextTextStream = 0x10000;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // its ending. Case counts: "A.DMP" does not end with ".dmp".
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string FirstBytes(const fs::path& path, size_t limit) {
  std::ifstream file(path, std::ios::binary);
  std::string text(limit, '\0');
  file.read(text.data(), static_cast<std::streamsize>(limit));
  // Cuts the buffer to what was really read, so a short file has no zero bytes behind it and one
  // that cannot be opened gives an empty string.
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

std::string OsOf(const dumpinfo::SystemInfo& system) {
  std::string name = dumpinfo::PlatformName(system.platformId);
  if (name.empty()) name = "platform " + Hex(system.platformId);
  return name + " " + std::to_string(system.majorVersion) + "." + std::to_string(system.minorVersion) + "." +
         std::to_string(system.buildNumber);
}

// "x86, 2 processors"; the reader's CPU, so that a dump without system
// information says what its contexts were read as.
std::string CpuOf(const MinidumpReader& dump) {
  std::string cpu = dumpinfo::CpuName(dump);
  if (const auto& system = dump.systemInfo()) cpu += ", " + std::to_string(system->processorCount) + " processors";
  if (!dump.cpuNote().empty()) cpu += " (" + dump.cpuNote() + ")";
  if (dump.cpu() == dumpinfo::Cpu::kOther) cpu += " (registers not read)";
  return cpu;
}

// The instruction that crashed: the exception's own context names it; the
// record's address is the faulting data address for a Linux signal.
uint64_t CrashAddressOf(const dumpinfo::ExceptionInfo& exception) {
  return exception.registers.rip != 0 ? exception.registers.rip : exception.address;
}

const dumpinfo::ModuleInfo* ModuleHolding(const MinidumpReader& dump, uint64_t address) {
  for (const auto& module : dump.modules()) {
    // Subtracting after the first test avoids base + size, which could overflow. With base 0x1000
    // and size 0x200, 0x11ff is inside and 0x1200 is not.
    if (address >= module.base && address - module.base < module.size) return &module;
  }
  return nullptr;
}

// The crashing thread's frames as the page and the JSON show them.
json FramesJson(const std::vector<stackwalk::Frame>& frames) {
  json out = json::array();
  for (size_t i = 0; i < frames.size(); ++i) {
    const stackwalk::Frame& frame = frames[i];
    json item = {{"index", i},
                 {"pc", Hex(frame.pc)},
                 {"module", frame.module},
                 {"offset", Hex(frame.offset)},
                 {"function", frame.function},
                 {"name", stackwalk::FrameName(frame)},
                 {"how", stackwalk::FrameKindName(frame.how)},
                 {"inlined", frame.inlined}};
    if (!frame.file.empty()) {
      item["file"] = frame.file;
      item["line"] = frame.line;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The crashing thread's frames; empty when the dump names no thread of its
// exception, or the walk failed (said in `problem`): a report is stored with
// or without its frames, never refused for them.
std::vector<stackwalk::Frame> CrashingThreadFrames(const MinidumpReader& dump, uint32_t threadId,
                                                   const stackwalk::SymbolOptions& symbols, std::string* problem) {
  try {
    stackwalk::StackWalker walker(dump, symbols);
    const std::vector<size_t> order = walker.ThreadOrder();
    // Only a first thread whose id matches the exception's is walked; the frames of another thread
    // would put the crash in the wrong group.
    if (order.empty() || dump.threads()[order.front()].id != threadId) return {};
    return walker.WalkThread(order.front());
  } catch (const std::exception& failure) {
    *problem = std::string("the stack walk failed: ") + failure.what();
    return {};
  }
}

// What the dump says; false with the reader's reason.
bool ReadDump(const fs::path& path, const stackwalk::SymbolOptions& symbols, ProcessedReport& report) {
  MinidumpReader dump;
  std::string error;
  if (!dump.Open(path.string(), &error)) {
    report.problem = "the dump cannot be read: " + error;
    return false;
  }
  json& details = report.details;
  // Stays 0 without system information; the exception's name, the signal test and the fault's
  // description below all depend on it.
  const uint32_t platform = dump.systemInfo() ? dump.systemInfo()->platformId : 0;
  if (const auto& system = dump.systemInfo()) {
    report.os = OsOf(*system);
    details["osDetail"] = system->csdVersion;
  }
  report.cpu = CpuOf(dump);
  details["os"] = report.os;
  details["cpu"] = report.cpu;
  json modules = json::array();
  for (const auto& module : dump.modules()) {
    modules.push_back({{"path", module.path},
                       {"base", Hex(module.base)},
                       {"size", module.size},
                       {"buildId", dumpinfo::HexBytes(module.buildId)},
                       {"debugId", module.debugId},
                       {"fileVersion", module.fileVersion}});
  }
  details["modules"] = std::move(modules);
  if (auto text = dump.StreamText(kContextTextStream)) details["contextText"] = *text;
  // The first module stands for the program itself. A version that is already set is kept.
  if (report.version.empty() && !dump.modules().empty()) report.version = dump.modules().front().fileVersion;

  const auto& exception = dump.exception();
  if (!exception) {
    report.problem = "the dump records no exception";
    // The system, CPU and modules are already in the details and stay there, although the report
    // counts as unreadable.
    return false;
  }
  const std::string name = dumpinfo::ExceptionName(exception->code, platform);
  const bool signal = dumpinfo::IsSignal(exception->code, platform);
  // Signal numbers are shown in decimal, other codes in hex: signal 11 reads "11", not "0xb".
  details["exception"] = {{"code", signal ? std::to_string(exception->code) : Hex(exception->code)},
                          {"name", name},
                          {"address", Hex(exception->address)}};
  if (signal) details["exception"]["detail"] = dumpinfo::SignalCodeName(exception->code, exception->flags);
  // An access fault says more than the signal's code name, so it replaces the detail set just
  // above.
  if (const auto fault = dumpinfo::AccessFaultOf(*exception, platform)) {
    details["exception"]["detail"] = fault->operation + " at " + Hex(fault->address);
  }
  const uint64_t address = CrashAddressOf(*exception);
  details["crashThread"] = exception->threadId;
  details["crashAddress"] = Hex(address);
  report.signature.exceptionKind = name.empty() ? Hex(exception->code) : name;
  // An offset from the module's base stays the same wherever the module is loaded: address
  // 0x7f001234 in a module at 0x7f000000 gives 0x1234. Outside all modules the name stays empty
  // and the full address is kept.
  if (const auto* module = ModuleHolding(dump, address)) {
    report.signature.module = FileNameOf(module->path);
    report.signature.offset = address - module->base;
    details["modulePath"] = module->path;
  } else {
    report.signature.offset = address;
  }
  std::string walkProblem;
  const std::vector<stackwalk::Frame> frames = CrashingThreadFrames(dump, exception->threadId, symbols, &walkProblem);
  if (!walkProblem.empty()) details["framesProblem"] = walkProblem;
  // Empty when no top frame has a name; Signature then falls back on the module and offset set
  // above, so both are filled in either case.
  report.signature.functions = TopFunctionNames(frames);
  details["frames"] = FramesJson(frames);
  details["module"] = report.signature.module;
  details["offset"] = Hex(report.signature.offset);
  details["functions"] = report.signature.functions;
  return true;
}

}  // namespace

// The kind alone decides here: Signature returns it as it is and ignores the other parts.
SignatureParts UnreadableSignature() { return {kUnreadableKind, "", 0, {}}; }

ProcessedReport ProcessReport(const std::string& folder, const UnpackLimits& limits,
                              const stackwalk::SymbolOptions& symbols) {
  ProcessedReport report;
  const fs::path files = fs::path(folder) / kFilesFolder;
  std::error_code ignored;
  std::vector<UnpackedFile> unpacked;
  std::string error;
  // create_directory also returns false for a folder that already exists, so a report is processed
  // once per folder: a second run takes this branch and removes the files of the first.
  if (!fs::create_directory(files, ignored) ||
      !UnpackArchive((fs::path(folder) / kArchiveName).string(), files.string(), limits, &unpacked, &error)) {
    fs::remove_all(files, ignored);
    // The error is still empty when the folder could not be created, because the unpacking was
    // then never tried.
    report.problem = error.empty() ? "the report's files cannot be unpacked" : error;
    report.signature = UnreadableSignature();
    return report;
  }
  SyncFolder(folder, &error);  // the files folder's own name

  json fileList = json::array();
  json logs = json::array();
  // Points into unpacked, which must not grow or shrink while this is in use.
  const UnpackedFile* dump = nullptr;
  for (const auto& file : unpacked) {
    // Counts every unpacked file, the dumps included.
    report.unpackedBytes += file.size;
    fileList.push_back({{"name", file.name}, {"size", file.size}});
    // The first dump in the archive's order is the one that is read; it is listed among the files
    // but not among the logs.
    if (!dump && EndsWith(file.name, ".dmp")) {
      dump = &file;
      continue;
    }
    if (EndsWith(file.name, ".dmp")) continue;  // a second (full-memory) dump: a download only
    // The preview is cut by bytes, so it may end inside a UTF-8 character. A log of exactly 65536
    // bytes is whole; one of 65537 is marked truncated.
    logs.push_back({{"name", file.name},
                    {"size", file.size},
                    {"text", FirstBytes(files / file.name, kLogPreviewBytes)},
                    {"truncated", file.size > kLogPreviewBytes}});
  }
  report.details["files"] = std::move(fileList);
  report.details["logs"] = std::move(logs);
  if (!dump) {
    report.problem = "the archive holds no dump";
  } else {
    report.details["dump"] = dump->name;
    report.readable = ReadDump(files / dump->name, symbols, report);
  }
  // Covers both a missing dump and one that ReadDump gave up on, whose signature parts are still
  // unset.
  if (!report.readable) report.signature = UnreadableSignature();
  return report;
}

}  // namespace crash::collector
