// A small, strict minidump reader: everything it reports was bounds-checked
// against the file, so a damaged or hostile file gives an error, never a crash.
// It reads the layout on its own (byte offsets, little-endian loads) and shares
// no definitions with the writer, so it can catch the writer's layout mistakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/read_only_file.h"

namespace crash::dumpinfo {

struct StreamInfo {
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t rva = 0;
};

struct SystemInfo {
  uint16_t architecture = 0;
  uint16_t processorLevel = 0;
  uint16_t processorRevision = 0;
  uint8_t processorCount = 0;
  uint8_t productType = 0;  // Windows: 1 workstation, 2 domain controller, 3 server
  uint32_t platformId = 0;
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint16_t suiteMask = 0;
  std::string csdVersion;  // Windows: the service pack; Linux: the uname text
};

// The CPU whose contexts a dump holds, from its system information (or, for
// a dump without one, from the size of its contexts).
enum class Cpu { kX86, kAmd64, kOther };

// The integer and control registers of a thread's context, read with the
// layout of the dump's CPU: an x86-64 (AMD64) CONTEXT record, which our Linux
// dumps use as well, or an x86 one. An x86 context's 32-bit registers are held
// in the low halves of the x86-64 registers that extend them (eax in rax, eip
// in rip, esp in rsp, ebp in rbp...), r8-r15 stay 0; RegisterList names them as
// the CPU does. For any other CPU nothing is read and `cpu` says so.
struct Registers {
  Cpu cpu = Cpu::kOther;
  uint32_t contextFlags = 0;
  uint32_t eflags = 0;
  uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  uint64_t rip = 0;
};

struct ThreadInfo {
  uint32_t id = 0;
  uint32_t suspendCount = 0;
  uint64_t teb = 0;  // Windows: the thread environment block; Linux: the TLS base or 0
  uint64_t stackStart = 0;
  uint32_t stackSize = 0;
  uint32_t stackRva = 0;
  Registers registers;
};

struct ModuleInfo {
  uint64_t base = 0;
  uint32_t size = 0;
  uint32_t checksum = 0;
  uint32_t timeDateStamp = 0;
  std::string path;
  std::string fileVersion;       // "major.minor.build.revision" from the version record, or empty
  std::vector<uint8_t> buildId;  // empty without a build-id CodeView record
  // A Windows debug-information record (PDB 7.0): the debug file's name and
  // its id (GUID then age, as Windows symbol stores name it); empty without.
  std::string pdbName;
  std::string debugId;
};

struct ExceptionInfo {
  uint32_t threadId = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;
  uint32_t numberParameters = 0;
  uint64_t parameters[15] = {};
  Registers registers;
};

struct MemoryRange {
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t fileOffset = 0;
  bool full = false;  // from the 64-bit (full memory) list
};

// An optional stream (system info, misc info, handle data) that could not be
// read: it is left out, and the rest of the file still reads.
struct DamagedStream {
  uint32_t type = 0;
  std::string reason;
};

struct HandleInfo {
  uint64_t handle = 0;
  std::string typeName;
  std::string objectName;
};

// What a Windows access violation (or in-page error) tried: "read", "write" or
// "execute" at `address`; nullopt for other exceptions and for Linux signals.
struct AccessFault {
  std::string operation;
  uint64_t address = 0;
};
std::optional<AccessFault> AccessFaultOf(const ExceptionInfo& exception, uint32_t platformId);

class MinidumpReader {
 public:
  MinidumpReader() = default;
  MinidumpReader(const MinidumpReader&) = delete;
  MinidumpReader& operator=(const MinidumpReader&) = delete;
  MinidumpReader(MinidumpReader&& other) noexcept;
  MinidumpReader& operator=(MinidumpReader&& other) noexcept;
  ~MinidumpReader();

  // Reads and checks the file; false with a one-line reason.
  bool Open(const std::string& path, std::string* error);

  uint32_t version() const { return version_; }
  uint64_t flags() const { return flags_; }
  uint32_t timeDateStamp() const { return timeDateStamp_; }
  uint64_t fileSize() const { return fileSize_; }
  const std::vector<StreamInfo>& streams() const { return streams_; }
  const StreamInfo* FindStream(uint32_t type) const;
  // The raw bytes of a stream (already known to lie inside the file).
  std::optional<std::vector<uint8_t>> StreamBytes(uint32_t type) const;
  // The text of a stream up to its first NUL.
  std::optional<std::string> StreamText(uint32_t type) const;

  const std::optional<SystemInfo>& systemInfo() const { return systemInfo_; }
  // The CPU of the contexts, and how it was decided when the system
  // information did not say (empty when it did).
  Cpu cpu() const { return cpu_; }
  const std::string& cpuNote() const { return cpuNote_; }
  const std::optional<uint32_t>& processId() const { return processId_; }
  const std::vector<ThreadInfo>& threads() const { return threads_; }
  const std::vector<ModuleInfo>& modules() const { return modules_; }
  const std::optional<ExceptionInfo>& exception() const { return exception_; }
  const std::vector<MemoryRange>& memory() const { return memory_; }
  const std::vector<HandleInfo>& handles() const { return handles_; }
  const std::vector<DamagedStream>& damagedStreams() const { return damaged_; }

  // Process memory at `address` as the dump holds it; false when the dump has
  // not every byte of it in one range.
  bool ReadMemory(uint64_t address, size_t size, std::vector<uint8_t>* out) const;
  // The range that holds all `size` bytes at `address`, or null: found by
  // halves among the ranges sorted by start (where hostile ranges overlap, the
  // nearest few that start at or before the address are tried).
  const MemoryRange* FindMemory(uint64_t address, uint64_t size) const;
  // `size` bytes from `offset` into the range `r` (one of memory()).
  bool ReadRange(const MemoryRange& r, uint64_t offset, size_t size, void* out) const;

 private:
  // The file: opened read-only (a regular file only), its size, closed.
  bool ReadAt(uint64_t offset, void* out, size_t size) const;
  bool ReadBytes(uint64_t offset, uint64_t size, std::vector<uint8_t>* out) const;
  bool ReadString(uint32_t rva, std::string* out) const;
  bool ReadRegisters(uint32_t size, uint32_t rva, Registers* out) const;
  bool ReadAmd64Registers(uint32_t size, uint32_t rva, Registers* out) const;
  bool ReadX86Registers(uint32_t size, uint32_t rva, Registers* out) const;
  // The CPU from the system information, else from the first context's size.
  void DecideCpu(const std::vector<uint8_t>* threadList);
  bool ParseDirectory(uint32_t count, uint32_t rva, std::string* error);
  bool ParseStreams(std::string* error);
  // The handle data stream; the reason it is damaged, or "".
  std::string ParseHandles(const std::vector<uint8_t>& body);
  void IndexMemory();

  ReadOnlyFile file_;
  uint64_t fileSize_ = 0;
  uint32_t version_ = 0;
  uint64_t flags_ = 0;
  uint32_t timeDateStamp_ = 0;
  std::vector<StreamInfo> streams_;
  std::optional<SystemInfo> systemInfo_;
  Cpu cpu_ = Cpu::kOther;
  std::string cpuNote_;
  std::optional<uint32_t> processId_;
  std::vector<ThreadInfo> threads_;
  std::vector<ModuleInfo> modules_;
  std::optional<ExceptionInfo> exception_;
  std::vector<MemoryRange> memory_;
  // Indexes into memory_ by start, and the highest end of the ranges up to
  // each position of that order.
  std::vector<size_t> memoryByStart_;
  std::vector<uint64_t> memoryReach_;
  std::vector<HandleInfo> handles_;
  std::vector<DamagedStream> damaged_;
};

// "x86", "x86-64", or the architecture's name ("ARM64", "architecture 77")
// for a CPU whose registers are not read.
std::string CpuName(const MinidumpReader& dump);
// The registers under their CPU's names, in the order its users expect them;
// empty for a CPU whose registers are not read.
std::vector<std::pair<const char*, uint64_t>> RegisterList(const Registers& registers);

// Lower-case hex of the bytes.
std::string HexBytes(const std::vector<uint8_t>& bytes);
// The report that the dumpinfo tool prints.
std::string DescribeText(const MinidumpReader& dump);
std::string DescribeJson(const MinidumpReader& dump);
// The JSON report with more members in each thread's object: `threadMembers`
// gives, for an index into dump.threads(), text such as `,"frames":[...]`.
std::string DescribeJson(const MinidumpReader& dump, const std::function<std::string(size_t)>& threadMembers);
// A JSON string literal of the text.
std::string JsonQuoted(const std::string& text);

}  // namespace crash::dumpinfo
