/*
 * Parses a minidump into plain records and describes them as text or JSON. Open checks the header
 * and the stream directory, then ParseStreams turns the streams it knows into threads, modules, an
 * exception, memory ranges and handles. Order matters there: the CPU is decided before a thread's
 * or exception's registers are read, and memory is indexed after both memory lists. A list that
 * contradicts its size or points outside the file fails Open, while damaged system, misc or handle
 * data is left out and noted. Memory contents stay in the file and are read on request, found by
 * address through the index.
 */
#include "tools/dumpinfo/minidump_reader.h"


#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "tools/dumpinfo/names.h"

namespace crash::dumpinfo {

namespace {

// The file's first four bytes, 4D 44 4D 50 ("MDMP"), loaded little-endian.
constexpr uint32_t kSignature = 0x504D444D;
// The stream types that ParseStreams reads. Streams of other types still appear in the list of
// streams.
constexpr uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6, kSystemInfo = 7,
                   kMemory64List = 9, kHandleData = 12, kMiscInfo = 15;
// Not parsed by Open: the describing functions fetch it as text when they need it.
constexpr uint32_t kContextTextStream = 0x10000;
// In a record with this signature the bytes after the first four are the module's build id.
constexpr uint32_t kCodeViewBuildId = 0x4270454C;
constexpr uint32_t kCodeViewPdb70 = 0x53445352;  // "RSDS": GUID, age, debug file name
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// The two exception codes whose parameters AccessFaultOf can interpret.
constexpr uint32_t kAccessViolation = 0xC0000005, kInPageError = 0xC0000006;
// Strings longer than this are not names; refusing them bounds what a hostile
// file can make us allocate.
constexpr uint32_t kMaxStringBytes = 64 * 1024;

// The first 0x100 bytes of an x86-64 CONTEXT record: everything but the
// floating-point and vector state. Only its offsets are used (every field is
// loaded little-endian at its offset), so a record of any alignment reads the
// same on every host.
#pragma pack(push, 4)
struct Amd64ContextHead {
  // These 48 bytes come before the flags, which is why an x86-64 context has its flags at 0x30 and
  // an x86 one at 0. DecideCpu relies on that difference.
  uint64_t homes[6];
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
  uint32_t eFlags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
};
#pragma pack(pop)
// The checks pin the layout at compile time: a field added, removed or resized by mistake would
// otherwise shift the later registers without a sign.
static_assert(sizeof(Amd64ContextHead) == 0x100);
static_assert(offsetof(Amd64ContextHead, contextFlags) == 0x30);
static_assert(offsetof(Amd64ContextHead, segCs) == 0x38);
static_assert(offsetof(Amd64ContextHead, segSs) == 0x42);
static_assert(offsetof(Amd64ContextHead, eFlags) == 0x44);
static_assert(offsetof(Amd64ContextHead, dr0) == 0x48);
static_assert(offsetof(Amd64ContextHead, rax) == 0x78);
static_assert(offsetof(Amd64ContextHead, rsp) == 0x98);
static_assert(offsetof(Amd64ContextHead, rbp) == 0xA0);
static_assert(offsetof(Amd64ContextHead, r8) == 0xB8);
static_assert(offsetof(Amd64ContextHead, r15) == 0xF0);
static_assert(offsetof(Amd64ContextHead, rip) == 0xF8);

// An x86 CONTEXT record up to its extended (FXSAVE) registers: 0xCC of its
// 0x2CC bytes, read like the x86-64 one.
#pragma pack(push, 4)
struct X86ContextHead {
  uint32_t contextFlags;
  uint32_t dr0, dr1, dr2, dr3, dr6, dr7;
  // Not read; it is here to put the registers after it at their right offsets.
  uint8_t floatSave[112];
  uint32_t segGs, segFs, segEs, segDs;
  uint32_t edi, esi, ebx, edx, ecx, eax;
  uint32_t ebp, eip, segCs, eFlags, esp, segSs;
};
#pragma pack(pop)
static_assert(sizeof(X86ContextHead) == 0xCC);
static_assert(offsetof(X86ContextHead, floatSave) == 0x1C);
static_assert(offsetof(X86ContextHead, segGs) == 0x8C);
static_assert(offsetof(X86ContextHead, edi) == 0x9C);
static_assert(offsetof(X86ContextHead, eax) == 0xB0);
static_assert(offsetof(X86ContextHead, ebp) == 0xB4);
static_assert(offsetof(X86ContextHead, eip) == 0xB8);
static_assert(offsetof(X86ContextHead, eFlags) == 0xC0);
static_assert(offsetof(X86ContextHead, esp) == 0xC4);
static_assert(offsetof(X86ContextHead, segSs) == 0xC8);
// Sizes of the complete records. DecideCpu compares against them, while the register readers ask
// for no more than the heads above.
constexpr uint32_t kX86ContextSize = 0x2CC, kAmd64ContextSize = 0x4D0;
// Looked for in the upper half of an x86 context's first word.
constexpr uint32_t kContextX86Flag = 0x00010000;
// Processor architectures of the system information whose contexts are read.
constexpr uint16_t kArchitectureX86 = 0, kArchitectureAmd64 = 9;

// The streams' records as the file lays them out, for their offsets and sizes
// only: like the context, every field is loaded little-endian at its offset.
#pragma pack(push, 4)
struct HeaderRecord {  // MINIDUMP_HEADER
  uint32_t signature, version, numberOfStreams, streamDirectoryRva, checkSum, timeDateStamp;
  uint64_t flags;
};
struct DirectoryRecord {  // MINIDUMP_DIRECTORY
  uint32_t streamType, dataSize, rva;
};
struct FixedFileInfoRecord {  // VS_FIXEDFILEINFO
  uint32_t signature, strucVersion, fileVersionMS, fileVersionLS, productVersionMS, productVersionLS;
  uint32_t fileFlagsMask, fileFlags, fileOS, fileType, fileSubtype, fileDateMS, fileDateLS;
};
struct SystemInfoRecord {  // MINIDUMP_SYSTEM_INFO
  uint16_t processorArchitecture, processorLevel, processorRevision;
  uint8_t numberOfProcessors, productType;
  uint32_t majorVersion, minorVersion, buildNumber, platformId, csdVersionRva;
  uint16_t suiteMask, reserved2;
  uint32_t cpu[6];
};
struct MiscInfoRecord {  // MINIDUMP_MISC_INFO, its first part
  uint32_t sizeOfInfo, flags1, processId, processCreateTime, processUserTime, processKernelTime;
};
// Where a piece of data lies: its length and its offset from the start of the file.
struct LocationDescriptor {
  uint32_t dataSize, rva;
};
struct ThreadRecord {  // MINIDUMP_THREAD
  uint32_t threadId, suspendCount, priorityClass, priority;
  uint64_t teb;
  uint64_t stackStart;
  LocationDescriptor stack;
  LocationDescriptor context;
};
struct ModuleRecord {  // MINIDUMP_MODULE
  uint64_t baseOfImage;
  uint32_t sizeOfImage, checkSum, timeDateStamp, moduleNameRva;
  // Kept as plain words here and read through FixedFileInfoRecord by FileVersion. A check below
  // makes sure the two have the same size.
  uint32_t versionInfo[13];  // VS_FIXEDFILEINFO
  LocationDescriptor cvRecord;
  LocationDescriptor miscRecord;
  uint64_t reserved0, reserved1;
};
struct MemoryRecord {  // MINIDUMP_MEMORY_DESCRIPTOR
  uint64_t startOfMemoryRange;
  LocationDescriptor memory;
};
// The descriptors carry no file offsets. The ranges' data lies back to back from baseRva, so a
// range's place follows from the sizes before it.
struct Memory64Head {  // MINIDUMP_MEMORY64_LIST before its descriptors
  uint64_t numberOfMemoryRanges, baseRva;
};
struct Memory64Record {  // MINIDUMP_MEMORY_DESCRIPTOR64
  uint64_t startOfMemoryRange, dataSize;
};
struct ExceptionRecord {  // MINIDUMP_EXCEPTION_STREAM
  uint32_t threadId, alignment;
  uint32_t exceptionCode, exceptionFlags;
  uint64_t exceptionRecord, exceptionAddress;
  uint32_t numberParameters, unusedAlignment;
  // Room for 15 parameters is there whatever numberParameters says.
  uint64_t exceptionInformation[15];
  LocationDescriptor threadContext;
};
struct HandleDataHead {  // MINIDUMP_HANDLE_DATA_STREAM
  uint32_t sizeOfHeader, sizeOfDescriptor, numberOfDescriptors, reserved;
};
struct HandleRecord {  // MINIDUMP_HANDLE_DESCRIPTOR, its first part (all that is read)
  uint64_t handle;
  uint32_t typeNameRva, objectNameRva;
};
#pragma pack(pop)
// Entry sizes matter as much as offsets: ListEntries derives the expected size of a whole stream
// from them.
static_assert(sizeof(HeaderRecord) == 32);
static_assert(offsetof(HeaderRecord, flags) == 24);
static_assert(sizeof(DirectoryRecord) == 12);
static_assert(sizeof(FixedFileInfoRecord) == 52);
static_assert(offsetof(FixedFileInfoRecord, fileVersionLS) == 12);
static_assert(sizeof(SystemInfoRecord) == 56);
static_assert(offsetof(SystemInfoRecord, platformId) == 20);
static_assert(offsetof(SystemInfoRecord, suiteMask) == 28);
static_assert(sizeof(MiscInfoRecord) == 24);
static_assert(sizeof(ThreadRecord) == 48);
static_assert(offsetof(ThreadRecord, teb) == 16);
static_assert(offsetof(ThreadRecord, context) == 40);
static_assert(sizeof(ModuleRecord) == 108);
static_assert(offsetof(ModuleRecord, versionInfo) == 24);
static_assert(sizeof(ModuleRecord::versionInfo) == sizeof(FixedFileInfoRecord));
static_assert(offsetof(ModuleRecord, cvRecord) == 76);
static_assert(offsetof(ModuleRecord, reserved0) == 92);
static_assert(sizeof(MemoryRecord) == 16);
static_assert(sizeof(Memory64Head) == 16);
static_assert(sizeof(Memory64Record) == 16);
static_assert(sizeof(ExceptionRecord) == 168);
static_assert(offsetof(ExceptionRecord, exceptionAddress) == 24);
static_assert(offsetof(ExceptionRecord, exceptionInformation) == 40);
static_assert(offsetof(ExceptionRecord, threadContext) == 160);
static_assert(sizeof(HandleDataHead) == 16);
static_assert(sizeof(HandleRecord) == 16);
static_assert(offsetof(HandleRecord, typeNameRva) == 8);

// The bytes of a record's field (the record at `p`).
#define CRASH_AT(p, Record, field) ((p) + offsetof(Record, field))

// Loads are put together byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 34 12 give 0x1234.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The casts come before the shifts because a byte promoted to int and shifted by 24 could reach
// the sign bit.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

// Encodes one code point in one to four bytes. U+20AC, for example, lies below 0x10000 and becomes
// E2 82 AC. The caller must not pass surrogates or values above 0x10FFFF; ReadString replaces the
// first and cannot produce the second.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Entries of a list stream: the count, then entries at +4 (or at +8 when the
// writer padded the count to 8 bytes).
bool ListEntries(const std::vector<uint8_t>& body, size_t entrySize, uint32_t* count, size_t* first) {
  // The size has to match one of the two layouts exactly, so a body with missing or surplus bytes
  // is refused and the caller may walk the entries without further checks.
  if (body.size() < 4) return false;
  *count = U32(body.data());
  // Computed in 64 bits, so a huge count cannot wrap round to a small size. Two threads of 48
  // bytes need 100: a body of 100 has its entries at 4, one of 104 at 8, and other sizes are
  // refused.
  uint64_t need = 4 + static_cast<uint64_t>(*count) * entrySize;
  if (need == body.size()) {
    *first = 4;
    return true;
  }
  // Four more bytes than needed are the padding after the count.
  if (need + 4 == body.size()) {
    *first = 8;
    return true;
  }
  return false;
}

// "6.1.7601.17514" from a VS_FIXEDFILEINFO (52 bytes at `p`); empty without
// its signature or with no version in it.
std::string FileVersion(const uint8_t* p) {
  if (U32(CRASH_AT(p, FixedFileInfoRecord, signature)) != kFixedFileInfoSignature) return {};
  const uint32_t high = U32(CRASH_AT(p, FixedFileInfoRecord, fileVersionMS));
  const uint32_t low = U32(CRASH_AT(p, FixedFileInfoRecord, fileVersionLS));
  if (high == 0 && low == 0) return {};
  char text[48];
  // Each word holds two numbers: 0x00060001 and 0x1DB1446A give 6.1.7601.17514.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
  return text;
}

// A PDB 7.0 CodeView record: u32 signature, GUID (u32, u16, u16, u8[8]),
// u32 age, then the debug file's name, UTF-8 up to a NUL.
bool ReadPdb70(const std::vector<uint8_t>& cv, ModuleInfo* m) {
  // 24 fixed bytes and at least one for the name or its NUL.
  if (cv.size() < 25) return false;
  char id[48];
  // The GUID's first three parts are little-endian numbers and are printed as such; the last eight
  // bytes follow in file order. Bytes 78 56 34 12 at the start therefore print as 12345678.
  std::snprintf(id, sizeof id, "%08X%04X%04X", U32(&cv[4]), U16(&cv[8]), U16(&cv[10]));
  std::string debugId = id;
  for (size_t i = 12; i < 20; ++i) {
    std::snprintf(id, sizeof id, "%02X", cv[i]);
    debugId += id;
  }
  // The age goes on the end in hex without padding, so with age 1 the id is the 32 digits of the
  // GUID followed by "1".
  std::snprintf(id, sizeof id, "%X", U32(&cv[20]));
  m->debugId = debugId + id;
  // If there is no NUL, find returns the end and the name takes the rest of the record.
  const auto end = std::find(cv.begin() + 24, cv.end(), uint8_t{0});
  m->pdbName.assign(cv.begin() + 24, end);
  return true;
}

std::string Hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  return buffer;
}

// Escapes quotes, backslashes and control characters. Other bytes are copied as they are, so text
// that is meant to be valid JSON has to come in as UTF-8.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned on purpose: as a signed char, a UTF-8 byte of 0x80 or more would be negative and be
  // taken for a control character below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// "11 (SIGSEGV) flags 0x1 (SEGV_MAPERR)" or "3221225477 (EXCEPTION_ACCESS_VIOLATION) flags 0x0".
std::string ExceptionCodeText(const ExceptionInfo& x, uint32_t platformId) {
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", x.flags);
  const bool signal = IsSignal(x.code, platformId);
  // Signals are written in decimal, other codes in hex: 11, but 0xc0000005. The flags get a name
  // for signals only, since SignalCodeName needs a signal number to go by.
  std::string code = signal ? std::to_string(x.code) : Hex(x.code);
  return Named(code, ExceptionName(x.code, platformId)) + " flags " +
         (signal ? Named(flags, SignalCodeName(x.code, x.flags)) : std::string(flags));
}

// The instruction, stack and frame pointers under their CPU's names: what a
// thread's line shows. Empty for a CPU whose registers are not read.
std::vector<std::pair<const char*, uint64_t>> PointerRegisters(const Registers& r) {
  // Callers pick by position: the first entry is the instruction pointer and the second the stack
  // pointer, so the order must stay. The x86 values sit in the same fields as the x86-64 ones.
  switch (r.cpu) {
    case Cpu::kAmd64: return {{"rip", r.rip}, {"rsp", r.rsp}, {"rbp", r.rbp}};
    case Cpu::kX86: return {{"eip", r.rip}, {"esp", r.rsp}, {"ebp", r.rbp}};
    case Cpu::kOther: break;
  }
  return {};
}

// A register's value as wide as the CPU's registers.
std::string RegisterHex(const Registers& r, uint64_t value) {
  char text[24];
  // Eight digits for x86 and sixteen otherwise, so that columns of registers line up.
  std::snprintf(text, sizeof text, r.cpu == Cpu::kX86 ? "0x%08" PRIx64 : "0x%016" PRIx64, value);
  return text;
}

// The line that says why a dump's registers are not shown.
std::string RegistersNotRead(const MinidumpReader& dump) {
  return "the registers of " + CpuName(dump) + " contexts are not read (only x86 and x86-64 ones are)";
}

// Gives 0 when the dump has no usable system information, and the naming functions then work with
// that.
uint32_t PlatformOf(const MinidumpReader& dump) { return dump.systemInfo() ? dump.systemInfo()->platformId : 0; }

}  // namespace

// Explains an access fault from the exception's parameters. For code 0xC0000005 with parameters 1
// and 0x10 the result is "write" at 0x10. The result is empty for signals, for other codes and
// when there are fewer than two parameters.
std::optional<AccessFault> AccessFaultOf(const ExceptionInfo& x, uint32_t platformId) {
  // Both codes carry the same two parameters: what was tried, and where.
  if (IsSignal(x.code, platformId) || (x.code != kAccessViolation && x.code != kInPageError) ||
      x.numberParameters < 2) {
    return std::nullopt;
  }
  AccessFault fault;
  switch (x.parameters[0]) {
    case 0: fault.operation = "read"; break;
    case 1: fault.operation = "write"; break;
    case 8: fault.operation = "execute"; break;
    // A value without a known meaning is shown as it is, so nothing in the dump is hidden.
    default: fault.operation = "access " + Hex(x.parameters[0]); break;
  }
  fault.address = x.parameters[1];
  return fault;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Two digits and the terminating NUL.
  char buffer[3];
  for (uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", b);
    out += buffer;
  }
  return out;
}

// Starts from the members' default values and then moves like an assignment, so the list of
// members is kept in one place.
MinidumpReader::MinidumpReader(MinidumpReader&& other) noexcept { *this = std::move(other); }

// A new member has to be added here too. Open resets the reader by assigning a fresh one, so a
// member left out would keep its value from the file opened before.
MinidumpReader& MinidumpReader::operator=(MinidumpReader&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    fileSize_ = other.fileSize_;
    version_ = other.version_;
    flags_ = other.flags_;
    timeDateStamp_ = other.timeDateStamp_;
    streams_ = std::move(other.streams_);
    systemInfo_ = std::move(other.systemInfo_);
    cpu_ = other.cpu_;
    cpuNote_ = std::move(other.cpuNote_);
    processId_ = other.processId_;
    threads_ = std::move(other.threads_);
    modules_ = std::move(other.modules_);
    exception_ = std::move(other.exception_);
    memory_ = std::move(other.memory_);
    // Holds indexes into memory_ and not pointers, so it stays right after the move.
    memoryByStart_ = std::move(other.memoryByStart_);
    memoryReach_ = std::move(other.memoryReach_);
    handles_ = std::move(other.handles_);
    damaged_ = std::move(other.damaged_);
  }
  return *this;
}

MinidumpReader::~MinidumpReader() = default;

bool MinidumpReader::ReadAt(uint64_t offset, void* out, size_t size) const {
  return file_.ReadAt(offset, out, size);
}

// Reads a piece whose length came from the file. The length is checked against the file before the
// buffer is allocated, so a made-up size cannot ask for more memory than the file is long.
bool MinidumpReader::ReadBytes(uint64_t offset, uint64_t size, std::vector<uint8_t>* out) const {
  // Written as a subtraction because offset + size could wrap in 64 bits. The first test keeps the
  // subtraction from going below zero.
  if (offset > fileSize_ || size > fileSize_ - offset) return false;
  out->resize(static_cast<size_t>(size));
  return ReadAt(offset, out->data(), out->size());
}

// Reads a string as the format stores it, a length in bytes followed by UTF-16 little-endian
// units, and returns it as UTF-8. A wrong length or a read beyond the file gives false; length 0
// gives an empty string.
bool MinidumpReader::ReadString(uint32_t rva, std::string* out) const {
  uint8_t lengthBytes[4];
  if (!ReadAt(rva, lengthBytes, 4)) return false;
  uint32_t length = U32(lengthBytes);
  // An odd length cannot be UTF-16. Refusing it also lets the loop below read two bytes at a time
  // without a check at the end.
  if (length % 2 != 0 || length > kMaxStringBytes) return false;
  std::vector<uint8_t> units;
  if (!ReadBytes(uint64_t{rva} + 4, length, &units)) return false;
  out->clear();
  for (size_t i = 0; i < units.size(); i += 2) {
    uint32_t unit = U16(&units[i]);
    // A high surrogate joins with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. At the end of the text there is no second unit to look at.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 2 < units.size()) {
      uint32_t low = U16(&units[i + 2]);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
        // Skips the low half; the loop itself steps over the high one.
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner has no UTF-8 form and becomes U+FFFD.
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    AppendUtf8(unit, out);
  }
  return true;
}

// Picks the layout by cpu_, so DecideCpu must have run. For another CPU it succeeds without
// reading anything, which lets such a dump's threads, modules and memory still be used.
bool MinidumpReader::ReadRegisters(uint32_t size, uint32_t rva, Registers* out) const {
  *out = Registers();
  switch (cpu_) {
    case Cpu::kX86: return ReadX86Registers(size, rva, out);
    case Cpu::kAmd64: return ReadAmd64Registers(size, rva, out);
    case Cpu::kOther: return true;  // another CPU's layout: its registers are not read
  }
  return false;
}

bool MinidumpReader::ReadX86Registers(uint32_t size, uint32_t rva, Registers* out) const {
  uint8_t bytes[sizeof(X86ContextHead)];
  // The declared size must cover the part that is read, not the complete record, so a context
  // without its extended registers is accepted.
  if (size < sizeof bytes || !ReadAt(rva, bytes, sizeof bytes)) return false;
#define CRASH_FIELD(name) (bytes + offsetof(X86ContextHead, name))
  out->cpu = Cpu::kX86;
  out->contextFlags = U32(CRASH_FIELD(contextFlags));
  out->eflags = U32(CRASH_FIELD(eFlags));
  // Selectors are 16 bits wide; the record keeps them in 32-bit slots.
  out->cs = U16(CRASH_FIELD(segCs));
  out->ds = U16(CRASH_FIELD(segDs));
  out->es = U16(CRASH_FIELD(segEs));
  out->fs = U16(CRASH_FIELD(segFs));
  out->gs = U16(CRASH_FIELD(segGs));
  out->ss = U16(CRASH_FIELD(segSs));
  // The 32-bit registers go into the 64-bit fields, widened with zeros, so code that needs the
  // stack or instruction pointer reads the same field for both CPUs.
  out->rax = U32(CRASH_FIELD(eax));
  out->rbx = U32(CRASH_FIELD(ebx));
  out->rcx = U32(CRASH_FIELD(ecx));
  out->rdx = U32(CRASH_FIELD(edx));
  out->rsi = U32(CRASH_FIELD(esi));
  out->rdi = U32(CRASH_FIELD(edi));
  out->rbp = U32(CRASH_FIELD(ebp));
  out->rsp = U32(CRASH_FIELD(esp));
  out->rip = U32(CRASH_FIELD(eip));
#undef CRASH_FIELD
  return true;
}

bool MinidumpReader::ReadAmd64Registers(uint32_t size, uint32_t rva, Registers* out) const {
  // An x86-64 context; the reported registers lie in its first 0x100 bytes.
  uint8_t bytes[sizeof(Amd64ContextHead)];
  // As for x86, the head is enough: the floating-point and vector state after it is not needed.
  if (size < sizeof bytes || !ReadAt(rva, bytes, sizeof bytes)) return false;
#define CRASH_FIELD(name) (bytes + offsetof(Amd64ContextHead, name))
  out->cpu = Cpu::kAmd64;
  out->contextFlags = U32(CRASH_FIELD(contextFlags));
  out->eflags = U32(CRASH_FIELD(eFlags));
  // Here the selectors have 16-bit slots of their own, unlike in the x86 record.
  out->cs = U16(CRASH_FIELD(segCs));
  out->ds = U16(CRASH_FIELD(segDs));
  out->es = U16(CRASH_FIELD(segEs));
  out->fs = U16(CRASH_FIELD(segFs));
  out->gs = U16(CRASH_FIELD(segGs));
  out->ss = U16(CRASH_FIELD(segSs));
  out->rax = U64(CRASH_FIELD(rax));
  out->rbx = U64(CRASH_FIELD(rbx));
  out->rcx = U64(CRASH_FIELD(rcx));
  out->rdx = U64(CRASH_FIELD(rdx));
  out->rsi = U64(CRASH_FIELD(rsi));
  out->rdi = U64(CRASH_FIELD(rdi));
  out->rbp = U64(CRASH_FIELD(rbp));
  out->rsp = U64(CRASH_FIELD(rsp));
  out->r8 = U64(CRASH_FIELD(r8));
  out->r9 = U64(CRASH_FIELD(r9));
  out->r10 = U64(CRASH_FIELD(r10));
  out->r11 = U64(CRASH_FIELD(r11));
  out->r12 = U64(CRASH_FIELD(r12));
  out->r13 = U64(CRASH_FIELD(r13));
  out->r14 = U64(CRASH_FIELD(r14));
  out->r15 = U64(CRASH_FIELD(r15));
  out->rip = U64(CRASH_FIELD(rip));
#undef CRASH_FIELD
  return true;
}

// May be called again on the same reader, since it starts from an empty one. After false the
// reader may hold some of the records that were read before the fault, so its contents should not
// be used.
bool MinidumpReader::Open(const std::string& path, std::string* error) {
  *this = MinidumpReader();
  if (!file_.Open(path, error)) return false;
  // Must be set before anything below, because the range checks compare against it.
  fileSize_ = file_.size();
  uint8_t header[sizeof(HeaderRecord)];
  if (!ReadAt(0, header, sizeof header)) {
    *error = "file too short for a minidump header";
    return false;
  }
  if (U32(CRASH_AT(header, HeaderRecord, signature)) != kSignature) {
    *error = "not a minidump (bad signature)";
    return false;
  }
  version_ = U32(CRASH_AT(header, HeaderRecord, version));
  // Only the low 16 bits are compared; the upper half may hold any value.
  if ((version_ & 0xFFFF) != 0xA793) {
    *error = "unknown minidump version";
    return false;
  }
  timeDateStamp_ = U32(CRASH_AT(header, HeaderRecord, timeDateStamp));
  flags_ = U64(CRASH_AT(header, HeaderRecord, flags));
  // The directory comes first, since ParseStreams finds its streams through it.
  return ParseDirectory(U32(CRASH_AT(header, HeaderRecord, numberOfStreams)),
                        U32(CRASH_AT(header, HeaderRecord, streamDirectoryRva)), error) &&
         ParseStreams(error);
}

bool MinidumpReader::ParseDirectory(uint32_t count, uint32_t rva, std::string* error) {
  std::vector<uint8_t> directory;
  // The product is computed in 64 bits, and ReadBytes refuses it if it exceeds the file, so the
  // count needs no limit of its own.
  if (!ReadBytes(rva, static_cast<uint64_t>(count) * sizeof(DirectoryRecord), &directory)) {
    *error = "stream directory lies outside the file";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = directory.data() + i * sizeof(DirectoryRecord);
    StreamInfo s{U32(CRASH_AT(e, DirectoryRecord, streamType)), U32(CRASH_AT(e, DirectoryRecord, dataSize)),
                 U32(CRASH_AT(e, DirectoryRecord, rva))};
    // An unused entry. Skipped before the duplicate check, as a directory may contain several of
    // them.
    if (s.type == 0 && s.size == 0) continue;
    // One operand is widened first, so two 32-bit values cannot wrap. Later reads of a stream's
    // body rest on this check.
    if (uint64_t{s.rva} + s.size > fileSize_) {
      *error = "stream " + Hex(s.type) + " lies outside the file";
      return false;
    }
    // FindStream returns the first match, so a second stream of the same type would be ignored
    // without notice; the file is refused instead.
    if (FindStream(s.type)) {
      *error = "duplicate stream type " + Hex(s.type);
      return false;
    }
    streams_.push_back(s);
  }
  return true;
}

// The pointer leads into streams_ and is good until the reader is opened again, assigned to or
// destroyed.
const StreamInfo* MinidumpReader::FindStream(uint32_t type) const {
  for (const StreamInfo& s : streams_) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

// Empty when there is no such stream and also when it cannot be read, so ParseStreams treats both
// as absent.
std::optional<std::vector<uint8_t>> MinidumpReader::StreamBytes(uint32_t type) const {
  const StreamInfo* s = FindStream(type);
  std::vector<uint8_t> bytes;
  if (!s || !ReadBytes(s->rva, s->size, &bytes)) return std::nullopt;
  return bytes;
}

// Ends at the first NUL, or at the end of the stream if it has none.
std::optional<std::string> MinidumpReader::StreamText(uint32_t type) const {
  auto bytes = StreamBytes(type);
  if (!bytes) return std::nullopt;
  auto nul = std::find(bytes->begin(), bytes->end(), uint8_t{0});
  return std::string(bytes->begin(), nul);
}

// Fills the records stream by stream; a missing stream just leaves its records empty. The system
// information must come before DecideCpu, and that before the threads and the exception, whose
// registers are read by the CPU's layout.
bool MinidumpReader::ParseStreams(std::string* error) {
  auto fail = [error](const std::string& what) {
    *error = what;
    return false;
  };
  // An optional stream that is damaged is left out and named; the threads,
  // modules and memory still read.
  auto damaged = [this](uint32_t type, const std::string& reason) { damaged_.push_back({type, reason}); };
  // A variable declared in the condition is visible in the else branch too, so the stream is read
  // once for both.
  if (auto body = StreamBytes(kSystemInfo); body && body->size() < sizeof(SystemInfoRecord)) {
    damaged(kSystemInfo, "system info too short");
  } else if (body) {
    SystemInfo info;
    const uint8_t* p = body->data();
    info.architecture = U16(CRASH_AT(p, SystemInfoRecord, processorArchitecture));
    info.processorLevel = U16(CRASH_AT(p, SystemInfoRecord, processorLevel));
    info.processorRevision = U16(CRASH_AT(p, SystemInfoRecord, processorRevision));
    info.processorCount = *CRASH_AT(p, SystemInfoRecord, numberOfProcessors);
    info.productType = *CRASH_AT(p, SystemInfoRecord, productType);
    info.majorVersion = U32(CRASH_AT(p, SystemInfoRecord, majorVersion));
    info.minorVersion = U32(CRASH_AT(p, SystemInfoRecord, minorVersion));
    info.buildNumber = U32(CRASH_AT(p, SystemInfoRecord, buildNumber));
    info.platformId = U32(CRASH_AT(p, SystemInfoRecord, platformId));
    info.suiteMask = U16(CRASH_AT(p, SystemInfoRecord, suiteMask));
    // systemInfo_ is set only after this last piece has been read. If the text is damaged, the
    // whole record is dropped and the CPU is worked out from the contexts instead.
    if (ReadString(U32(CRASH_AT(p, SystemInfoRecord, csdVersionRva)), &info.csdVersion)) {
      systemInfo_ = info;
    } else {
      damaged(kSystemInfo, "system info version text is damaged");
    }
  }
  // Read here and kept, because DecideCpu may need it before the threads themselves are parsed.
  const auto threadList = StreamBytes(kThreadList);
  DecideCpu(threadList ? &*threadList : nullptr);
  if (auto body = StreamBytes(kMiscInfo); body && body->size() < sizeof(MiscInfoRecord)) {
    damaged(kMiscInfo, "misc info too short");
  } else if (body) {
    const uint8_t* p = body->data();
    // Bit 0 says whether the process id field is valid. Without it the id stays unset, which is
    // different from 0.
    if (U32(CRASH_AT(p, MiscInfoRecord, flags1)) & 1) processId_ = U32(CRASH_AT(p, MiscInfoRecord, processId));
  }
  if (const auto& body = threadList) {
    uint32_t count = 0;
    size_t at = 0;
    // Sets `at` to the first entry, at 4 or 8, and guarantees that `count` entries fit, so the
    // loop needs no bounds check.
    if (!ListEntries(*body, sizeof(ThreadRecord), &count, &at)) return fail("thread list size does not match its count");
    for (uint32_t i = 0; i < count; ++i, at += sizeof(ThreadRecord)) {
      const uint8_t* e = body->data() + at;
      ThreadInfo t;
      t.id = U32(CRASH_AT(e, ThreadRecord, threadId));
      t.suspendCount = U32(CRASH_AT(e, ThreadRecord, suspendCount));
      t.teb = U64(CRASH_AT(e, ThreadRecord, teb));
      t.stackStart = U64(CRASH_AT(e, ThreadRecord, stackStart));
      t.stackSize = U32(CRASH_AT(e, ThreadRecord, stack.dataSize));
      t.stackRva = U32(CRASH_AT(e, ThreadRecord, stack.rva));
      // Just the place is checked and noted; the stack's bytes are not loaded here.
      if (uint64_t{t.stackRva} + t.stackSize > fileSize_) return fail("thread stack lies outside the file");
      if (!ReadRegisters(U32(CRASH_AT(e, ThreadRecord, context.dataSize)), U32(CRASH_AT(e, ThreadRecord, context.rva)),
                         &t.registers)) {
        return fail("thread context is damaged");
      }
      threads_.push_back(t);
    }
  }
  if (auto body = StreamBytes(kModuleList)) {
    uint32_t count = 0;
    size_t at = 0;
    if (!ListEntries(*body, sizeof(ModuleRecord), &count, &at)) return fail("module list size does not match its count");
    for (uint32_t i = 0; i < count; ++i, at += sizeof(ModuleRecord)) {
      const uint8_t* e = body->data() + at;
      ModuleInfo m;
      m.base = U64(CRASH_AT(e, ModuleRecord, baseOfImage));
      m.size = U32(CRASH_AT(e, ModuleRecord, sizeOfImage));
      m.checksum = U32(CRASH_AT(e, ModuleRecord, checkSum));
      m.timeDateStamp = U32(CRASH_AT(e, ModuleRecord, timeDateStamp));
      if (!ReadString(U32(CRASH_AT(e, ModuleRecord, moduleNameRva)), &m.path)) return fail("module name is damaged");
      m.fileVersion = FileVersion(CRASH_AT(e, ModuleRecord, versionInfo));
      const uint32_t cvSize = U32(CRASH_AT(e, ModuleRecord, cvRecord.dataSize));
      const uint32_t cvRva = U32(CRASH_AT(e, ModuleRecord, cvRecord.rva));
      // Shorter than a signature means the module has no debug record, which is not an error.
      if (cvSize >= 4) {
        std::vector<uint8_t> cv;
        // The size comes from the file, so it is limited like that of a string before anything is
        // allocated.
        if (cvSize > kMaxStringBytes || !ReadBytes(cvRva, cvSize, &cv)) return fail("module CodeView record is damaged");
        // The two formats exclude each other, so a module gets a build id or a debug id. Other
        // signatures are ignored and leave both empty.
        if (U32(cv.data()) == kCodeViewBuildId) m.buildId.assign(cv.begin() + 4, cv.end());
        if (U32(cv.data()) == kCodeViewPdb70 && !ReadPdb70(cv, &m)) return fail("module debug record is damaged");
      }
      modules_.push_back(std::move(m));
    }
  }
  if (auto body = StreamBytes(kException)) {
    if (body->size() < sizeof(ExceptionRecord)) return fail("exception stream too short");
    const uint8_t* p = body->data();
    ExceptionInfo x;
    x.threadId = U32(CRASH_AT(p, ExceptionRecord, threadId));
    x.code = U32(CRASH_AT(p, ExceptionRecord, exceptionCode));
    x.flags = U32(CRASH_AT(p, ExceptionRecord, exceptionFlags));
    x.address = U64(CRASH_AT(p, ExceptionRecord, exceptionAddress));
    x.numberParameters = U32(CRASH_AT(p, ExceptionRecord, numberParameters));
    // All 15 slots are read, whatever the count says. The count itself is kept as it was in the
    // file, so code that loops over the parameters has to stop at 15.
    for (int i = 0; i < 15; ++i) x.parameters[i] = U64(CRASH_AT(p, ExceptionRecord, exceptionInformation) + 8 * i);
    if (!ReadRegisters(U32(CRASH_AT(p, ExceptionRecord, threadContext.dataSize)),
                       U32(CRASH_AT(p, ExceptionRecord, threadContext.rva)), &x.registers)) {
      return fail("exception context is damaged");
    }
    exception_ = x;
  }
  if (auto body = StreamBytes(kMemoryList)) {
    uint32_t count = 0;
    size_t at = 0;
    if (!ListEntries(*body, sizeof(MemoryRecord), &count, &at)) return fail("memory list size does not match its count");
    for (uint32_t i = 0; i < count; ++i, at += sizeof(MemoryRecord)) {
      const uint8_t* e = body->data() + at;
      // The last value is false here and true for ranges from the 64-bit list below.
      MemoryRange r{U64(CRASH_AT(e, MemoryRecord, startOfMemoryRange)), U32(CRASH_AT(e, MemoryRecord, memory.dataSize)),
                    U32(CRASH_AT(e, MemoryRecord, memory.rva)), false};
      // Offset and size both come from 32-bit fields, so their 64-bit sum cannot wrap.
      if (r.fileOffset + r.size > fileSize_) return fail("memory range lies outside the file");
      memory_.push_back(r);
    }
  }
  if (auto body = StreamBytes(kMemory64List)) {
    constexpr size_t kHead = sizeof(Memory64Head), kEntry = sizeof(Memory64Record);
    if (body->size() < kHead) return fail("memory64 list too short");
    const uint64_t count = U64(CRASH_AT(body->data(), Memory64Head, numberOfMemoryRanges));
    uint64_t offset = U64(CRASH_AT(body->data(), Memory64Head, baseRva));
    // The division comes first: it limits the count, so the multiplication after it cannot wrap. A
    // body of 48 bytes has room for (48 - 16) / 16 = 2 ranges, and the count must be exactly 2.
    if (count > (body->size() - kHead) / kEntry || kHead + count * kEntry != body->size()) {
      return fail("memory64 list size does not match its count");
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* e = body->data() + kHead + i * kEntry;
      MemoryRange r{U64(CRASH_AT(e, Memory64Record, startOfMemoryRange)), U64(CRASH_AT(e, Memory64Record, dataSize)),
                    offset, true};
      // These are full 64-bit values, so the test subtracts instead of adding.
      if (r.fileOffset > fileSize_ || r.size > fileSize_ - r.fileOffset) return fail("memory64 data lies outside the file");
      memory_.push_back(r);
      // The next range's data follows directly: from 0x1000, sizes of 0x200 and 0x300 put the
      // ranges at 0x1000 and 0x1200.
      offset += r.size;
    }
  }
  // Only now, as both lists add to memory_ and the index has to cover them together.
  IndexMemory();
  if (auto body = StreamBytes(kHandleData)) {
    // ParseHandles may have stored some handles before it met the damage; they are dropped so that
    // a partial list is not taken for the whole.
    if (std::string reason = ParseHandles(*body); !reason.empty()) {
      handles_.clear();
      damaged(kHandleData, reason);
    }
  }
  return true;
}

// Sets cpu_, which ReadRegisters goes by. A dump with system information is taken at its word;
// otherwise the CPU is guessed from a context and cpuNote_ says so.
void MinidumpReader::DecideCpu(const std::vector<uint8_t>* threadList) {
  if (systemInfo_) {
    const uint16_t architecture = systemInfo_->architecture;
    cpu_ = architecture == kArchitectureX86     ? Cpu::kX86
           : architecture == kArchitectureAmd64 ? Cpu::kAmd64
                                                : Cpu::kOther;
    return;
  }
  // No system information: the first context tells by its size and its
  // flags' architecture bit (an x86 record is 0x2CC bytes with 0x10000 in
  // its first word; an x86-64 one is 0x4D0 bytes, its flags at 0x30).
  uint32_t size = 0, rva = 0;
  uint32_t count = 0;
  size_t at = 0;
  // A thread list of the wrong size is passed over here without a message, because ParseStreams
  // refuses it right afterwards. With no threads, the exception's context is used.
  if (threadList && ListEntries(*threadList, sizeof(ThreadRecord), &count, &at) && count > 0) {
    const uint8_t* e = threadList->data() + at;
    size = U32(CRASH_AT(e, ThreadRecord, context.dataSize));
    rva = U32(CRASH_AT(e, ThreadRecord, context.rva));
  } else if (auto body = StreamBytes(kException); body && body->size() >= sizeof(ExceptionRecord)) {
    size = U32(CRASH_AT(body->data(), ExceptionRecord, threadContext.dataSize));
    rva = U32(CRASH_AT(body->data(), ExceptionRecord, threadContext.rva));
  }
  uint8_t flags[4] = {};
  // An x86-64 context has other data in its first word, so this test counts only for sizes below a
  // complete x86-64 record.
  const bool x86Flags = size >= 4 && ReadAt(rva, flags, sizeof flags) && (U32(flags) & 0xFFFF0000u) == kContextX86Flag;
  char why[96];
  // 0x2CC bytes are x86 whatever the flags say. A shorter record of 0xCC bytes with flags 0x1007F
  // is x86 by its flags, and 0x4D0 bytes or more are x86-64.
  if (size == kX86ContextSize || (size < kAmd64ContextSize && x86Flags)) {
    cpu_ = Cpu::kX86;
    std::snprintf(why, sizeof why, "no system information: x86, from its %u-byte contexts", size);
  } else if (size >= kAmd64ContextSize) {
    cpu_ = Cpu::kAmd64;
    std::snprintf(why, sizeof why, "no system information: x86-64, from its %u-byte contexts", size);
  } else {
    // Nothing says x86: the layout our own Linux dumps use is assumed, and a
    // context too small for it is refused as damaged.
    cpu_ = Cpu::kAmd64;
    std::snprintf(why, sizeof why, "no system information: x86-64 assumed");
  }
  cpuNote_ = why;
}

// Returns why the data is damaged, or an empty string when it was read.
std::string MinidumpReader::ParseHandles(const std::vector<uint8_t>& body) {
  if (body.size() < sizeof(HandleDataHead)) return "handle data too short";
  const uint8_t* head = body.data();
  const uint32_t headerSize = U32(CRASH_AT(head, HandleDataHead, sizeOfHeader));
  const uint32_t entrySize = U32(CRASH_AT(head, HandleDataHead, sizeOfDescriptor));
  const uint32_t count = U32(CRASH_AT(head, HandleDataHead, numberOfDescriptors));
  // The order counts: an entry size of 0 is refused before it is divided by, and the header is
  // known to fit before it is subtracted. Bytes left over after the last entry are accepted.
  if (headerSize < sizeof(HandleDataHead) || entrySize < sizeof(HandleRecord) || headerSize > body.size() ||
      count > (body.size() - headerSize) / entrySize) {
    return "handle data size does not match its count";
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Steps by the size the file states, so longer descriptors can be read by their first part and
    // the rest skipped.
    const uint8_t* e = body.data() + headerSize + static_cast<size_t>(i) * entrySize;
    HandleInfo h;
    h.handle = U64(CRASH_AT(e, HandleRecord, handle));
    const uint32_t typeName = U32(CRASH_AT(e, HandleRecord, typeNameRva));
    const uint32_t objectName = U32(CRASH_AT(e, HandleRecord, objectNameRva));
    // Offset 0 means the handle has no name, which is not damage.
    if (typeName && !ReadString(typeName, &h.typeName)) return "handle type name is damaged";
    if (objectName && !ReadString(objectName, &h.objectName)) return "handle object name is damaged";
    handles_.push_back(std::move(h));
  }
  return "";
}

// How many ranges that start at or before an address are tried when ranges
// overlap: a dump of many nested ranges must not make every read a search of
// them all.
constexpr size_t kOverlapsTried = 16;

// Prepares FindMemory. memoryByStart_ lists the ranges by start address, and memoryReach_ holds
// for each position the highest end among the ranges up to there. That tells a search going down
// when nothing further can contain its address, even if a long range encloses later ones.
void MinidumpReader::IndexMemory() {
  memoryByStart_.resize(memory_.size());
  for (size_t i = 0; i < memory_.size(); ++i) memoryByStart_[i] = i;
  // Ranges with the same start keep their order from the file; as FindMemory searches downwards,
  // it tries the last of them first.
  std::stable_sort(memoryByStart_.begin(), memoryByStart_.end(),
                   [this](size_t a, size_t b) { return memory_[a].start < memory_[b].start; });
  memoryReach_.resize(memory_.size());
  uint64_t reach = 0;
  for (size_t i = 0; i < memoryByStart_.size(); ++i) {
    const MemoryRange& r = memory_[memoryByStart_[i]];
    // A range said to run beyond the address space ends at its top instead of wrapping to a low
    // address.
    const uint64_t end = r.size > UINT64_MAX - r.start ? UINT64_MAX : r.start + r.size;
    // Example: ranges 0x1000-0x9000, 0x2000-0x3000 and 0x4000-0x5000 all get reach 0x9000. For
    // address 0x6000 the search therefore passes the two short ranges and finds the first.
    reach = std::max(reach, end);
    memoryReach_[i] = reach;
  }
}

// Finds a range that holds the whole request; one that crosses into a neighbouring range gives
// null even if both are in the dump. The pointer leads into memory_.
const MemoryRange* MinidumpReader::FindMemory(uint64_t address, uint64_t size) const {
  // The first position whose range starts past the address.
  size_t position = static_cast<size_t>(
      std::upper_bound(memoryByStart_.begin(), memoryByStart_.end(), address,
                       [this](uint64_t a, size_t index) { return a < memory_[index].start; }) -
      memoryByStart_.begin());
  // Starts with the nearest range at or below the address. Without overlaps the first try decides.
  for (size_t tried = 0; position > 0 && tried < kOverlapsTried; ++tried) {
    --position;
    // Ends are exclusive, so an address equal to the reach is outside. The reach never grows on
    // the way down, hence the stop.
    if (memoryReach_[position] <= address) break;  // no range from here down reaches it
    const MemoryRange& r = memory_[memoryByStart_[position]];
    // The address is not below the start here, so the difference is the offset into the range.
    // With 0x100 bytes at 0x1000, address 0x10F0 has offset 0xF0 and leaves room for 0x10 bytes.
    if (address - r.start < r.size && size <= r.size - (address - r.start)) return &r;
  }
  return nullptr;
}

// The offset counts from the start of the range. A request that runs past its end is refused and
// not shortened.
bool MinidumpReader::ReadRange(const MemoryRange& r, uint64_t offset, size_t size, void* out) const {
  if (offset > r.size || size > r.size - offset) return false;
  // The range lies inside the file (checked when it was read).
  return ReadAt(r.fileOffset + offset, out, size);
}

// Turns an address into a place in the file: the range's own place plus the distance from its
// start.
bool MinidumpReader::ReadMemory(uint64_t address, size_t size, std::vector<uint8_t>* out) const {
  const MemoryRange* r = FindMemory(address, size);
  return r && ReadBytes(r->fileOffset + (address - r->start), size, out);
}

std::string CpuName(const MinidumpReader& dump) {
  switch (dump.cpu()) {
    case Cpu::kX86: return "x86";
    case Cpu::kAmd64: return "x86-64";
    case Cpu::kOther: break;
  }
  // Without system information DecideCpu settles on x86 or x86-64, so after a successful Open this
  // line is not reached.
  if (!dump.systemInfo()) return "unknown";
  const uint16_t architecture = dump.systemInfo()->architecture;
  const std::string name = ArchitectureName(architecture);
  return name.empty() ? "architecture " + std::to_string(architecture) : name;
}

// The registers in the order they are shown, under their CPU's names. Both descriptions use this
// list, so its names are also the JSON keys, and a rename changes what scripts see.
std::vector<std::pair<const char*, uint64_t>> RegisterList(const Registers& r) {
  switch (r.cpu) {
    case Cpu::kAmd64:
      return {{"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rsi", r.rsi}, {"rdi", r.rdi},
              {"rbp", r.rbp}, {"rsp", r.rsp}, {"r8", r.r8},   {"r9", r.r9},   {"r10", r.r10}, {"r11", r.r11},
              {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14}, {"r15", r.r15}, {"rip", r.rip}, {"eflags", r.eflags},
              {"cs", r.cs},   {"ss", r.ss},   {"ds", r.ds},   {"es", r.es},   {"fs", r.fs},   {"gs", r.gs}};
    case Cpu::kX86:
      return {{"eax", r.rax}, {"ebx", r.rbx}, {"ecx", r.rcx}, {"edx", r.rdx}, {"esi", r.rsi},
              {"edi", r.rdi}, {"ebp", r.rbp}, {"esp", r.rsp}, {"eip", r.rip}, {"eflags", r.eflags},
              {"cs", r.cs},   {"ss", r.ss},   {"ds", r.ds},   {"es", r.es},   {"fs", r.fs},   {"gs", r.gs}};
    case Cpu::kOther: break;
  }
  return {};
}

// The description for people. Parts the dump does not have, such as system information, exception
// or handles, are left out, while threads, modules and memory are shown even with a count of 0.
std::string DescribeText(const MinidumpReader& dump) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "Minidump: version 0x%08x, flags 0x%" PRIx64 ", %zu streams, %" PRIu64 " bytes\n",
                dump.version(), dump.flags(), dump.streams().size(), dump.fileSize());
  out += line;
  out += "Streams:\n";
  for (const StreamInfo& s : dump.streams()) {
    const std::string name = StreamName(s.type);
    std::snprintf(line, sizeof line, "  0x%08x %-20s rva 0x%08x size %u\n", s.type,
                  name.empty() ? "(unknown)" : name.c_str(), s.rva, s.size);
    out += line;
  }
  if (const auto& si = dump.systemInfo()) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%x", si->platformId);
    out += "System: architecture " + Named(std::to_string(si->architecture), ArchitectureName(si->architecture)) +
           ", " + std::to_string(si->processorCount) + " processors, platform " +
           Named(number, PlatformName(si->platformId));
    std::snprintf(line, sizeof line, ", version %u.%u.%u (%s)", si->majorVersion, si->minorVersion,
                  si->buildNumber, si->csdVersion.c_str());
    out += line;
    if (si->productType) out += ", product " + Named(std::to_string(si->productType), ProductTypeName(si->productType));
    out += "\n";
  }
  out += "CPU: " + CpuName(dump) + (dump.cpuNote().empty() ? "" : " (" + dump.cpuNote() + ")") + "\n";
  if (dump.cpu() == Cpu::kOther) out += "  " + RegistersNotRead(dump) + "\n";
  if (const auto& pid = dump.processId()) out += "Process id: " + std::to_string(*pid) + "\n";
  out += "Threads: " + std::to_string(dump.threads().size()) + "\n";
  for (const ThreadInfo& t : dump.threads()) {
    out += "  tid " + std::to_string(t.id);
    const auto pointers = PointerRegisters(t.registers);
    // The first two are the instruction and stack pointers; the frame pointer is left to the JSON.
    for (size_t i = 0; i < pointers.size() && i < 2; ++i) {
      out += std::string(" ") + pointers[i].first + " " + RegisterHex(t.registers, pointers[i].second);
    }
    out += " stack " + std::to_string(t.stackSize) + " bytes\n";
  }
  out += "Modules: " + std::to_string(dump.modules().size()) + "\n";
  for (const ModuleInfo& m : dump.modules()) {
    std::snprintf(line, sizeof line, "  0x%016" PRIx64 " %8u %s ", m.base, m.size,
                  m.buildId.empty() ? "-" : HexBytes(m.buildId).c_str());
    // The path is appended outside the fixed buffer, so its length does not matter.
    out += line + m.path + "\n";
    if (!m.fileVersion.empty()) out += "      file version " + m.fileVersion + "\n";
    if (!m.debugId.empty()) out += "      debug file " + m.pdbName + " id " + m.debugId + "\n";
  }
  if (const auto& x = dump.exception()) {
    const uint32_t platform = PlatformOf(dump);
    out += "Exception: code " + ExceptionCodeText(*x, platform);
    std::snprintf(line, sizeof line, " address 0x%" PRIx64 " thread %u", x->address, x->threadId);
    out += line;
    if (const auto pointers = PointerRegisters(x->registers); !pointers.empty()) {
      out += std::string(" ") + pointers[0].first + " " + Hex(pointers[0].second);
    }
    out += "\n";
    if (const auto fault = AccessFaultOf(*x, platform)) {
      out += "  access violation: " + fault->operation + " at " + Hex(fault->address) + "\n";
    }
    if (x->numberParameters > 0) {
      out += "  parameters:";
      // The count comes from the file and may exceed the 15 values there are.
      for (uint32_t i = 0; i < std::min<uint32_t>(x->numberParameters, 15); ++i) out += " " + Hex(x->parameters[i]);
      out += "\n";
    }
    const auto registers = RegisterList(x->registers);
    for (size_t i = 0; i < registers.size(); ++i) {
      // Four registers to a row: indexes 0, 4, 8 and so on open one, 3, 7 and 11 close one, and
      // the last register closes its row wherever it falls.
      std::snprintf(line, sizeof line, "%s%-6s ", i % 4 ? "  " : "  registers: ", registers[i].first);
      out += line + RegisterHex(x->registers, registers[i].second);
      if (i % 4 == 3 || i + 1 == registers.size()) out += "\n";
    }
  }
  uint64_t memoryBytes = 0;
  // A plain sum of sizes, so memory covered by two overlapping ranges counts twice.
  for (const MemoryRange& r : dump.memory()) memoryBytes += r.size;
  out += "Memory: " + std::to_string(dump.memory().size()) + " ranges, " + std::to_string(memoryBytes) + " bytes\n";
  if (!dump.handles().empty()) {
    out += "Handles: " + std::to_string(dump.handles().size()) + "\n";
    for (const HandleInfo& h : dump.handles()) {
      out += "  " + std::to_string(h.handle) + " " + h.typeName + " " + h.objectName + "\n";
    }
  }
  for (const DamagedStream& d : dump.damagedStreams()) {
    out += "Damaged stream " + Named(Hex(d.type), StreamName(d.type)) + ": " + d.reason + "\n";
  }
  if (auto text = dump.StreamText(kContextTextStream)) out += "Context text:\n" + *text + "\n";
  return out;
}

// Gives other code the same escaping as used here, for text it adds through threadMembers.
std::string JsonQuoted(const std::string& text) { return JsonString(text); }

std::string DescribeJson(const MinidumpReader& dump) { return DescribeJson(dump, nullptr); }

// The description for scripts. threadMembers, if set, is called once per thread with its index and
// returns members to add to that thread's object; its text must be empty or start with a comma, as
// it is inserted right before the closing brace.
std::string DescribeJson(const MinidumpReader& dump, const std::function<std::string(size_t)>& threadMembers) {
  std::string out = "{";
  out += "\"version\":" + std::to_string(dump.version()) + ",\"flags\":" + std::to_string(dump.flags()) +
         ",\"fileSize\":" + std::to_string(dump.fileSize());
  out += ",\"streams\":[";
  for (size_t i = 0; i < dump.streams().size(); ++i) {
    const StreamInfo& s = dump.streams()[i];
    // The std::string is needed for the concatenation, since two plain C strings cannot be added.
    out += (i ? "," : "") + std::string("{\"type\":") + std::to_string(s.type) + ",\"name\":" +
           JsonString(StreamName(s.type)) + ",\"rva\":" + std::to_string(s.rva) + ",\"size\":" + std::to_string(s.size) +
           "}";
  }
  out += "]";
  if (const auto& si = dump.systemInfo()) {
    // The "version" member here is the system's version text; the numbers follow as majorVersion,
    // minorVersion and buildNumber.
    out += ",\"system\":{\"architecture\":" + std::to_string(si->architecture) +
           ",\"architectureName\":" + JsonString(ArchitectureName(si->architecture)) +
           ",\"processors\":" + std::to_string(si->processorCount) + ",\"platformId\":" + std::to_string(si->platformId) +
           ",\"platformName\":" + JsonString(PlatformName(si->platformId)) +
           ",\"version\":" + JsonString(si->csdVersion) + ",\"majorVersion\":" + std::to_string(si->majorVersion) +
           ",\"minorVersion\":" + std::to_string(si->minorVersion) + ",\"buildNumber\":" + std::to_string(si->buildNumber) +
           ",\"processorLevel\":" + std::to_string(si->processorLevel) +
           ",\"processorRevision\":" + std::to_string(si->processorRevision) +
           ",\"productType\":" + std::to_string(si->productType) + ",\"suiteMask\":" + std::to_string(si->suiteMask) +
           "}";
  }
  // Tells a script whether missing registers are due to a CPU whose contexts are not read.
  out += ",\"cpu\":" + JsonString(CpuName(dump)) + ",\"registersRead\":" + (dump.cpu() == Cpu::kOther ? "false" : "true");
  if (!dump.cpuNote().empty()) out += ",\"cpuNote\":" + JsonString(dump.cpuNote());
  if (dump.cpu() == Cpu::kOther) out += ",\"registersNote\":" + JsonString(RegistersNotRead(dump));
  if (const auto& pid = dump.processId()) out += ",\"processId\":" + std::to_string(*pid);
  out += ",\"threads\":[";
  for (size_t i = 0; i < dump.threads().size(); ++i) {
    const ThreadInfo& t = dump.threads()[i];
    out += (i ? "," : "") + std::string("{\"id\":") + std::to_string(t.id);
    // Written as hex strings without padding, unlike in the text, where they have the CPU's width.
    for (const auto& [name, value] : PointerRegisters(t.registers)) out += ",\"" + std::string(name) + "\":" + JsonString(Hex(value));
    out += ",\"stackStart\":" + JsonString(Hex(t.stackStart)) + ",\"stackSize\":" + std::to_string(t.stackSize) +
           ",\"suspendCount\":" + std::to_string(t.suspendCount) + ",\"teb\":" + JsonString(Hex(t.teb));
    if (threadMembers) out += threadMembers(i);
    out += "}";
  }
  out += "],\"modules\":[";
  for (size_t i = 0; i < dump.modules().size(); ++i) {
    const ModuleInfo& m = dump.modules()[i];
    out += (i ? "," : "") + std::string("{\"base\":") + JsonString(Hex(m.base)) + ",\"size\":" + std::to_string(m.size) +
           ",\"path\":" + JsonString(m.path) + ",\"buildId\":" + JsonString(HexBytes(m.buildId)) +
           ",\"checksum\":" + std::to_string(m.checksum) + ",\"timeDateStamp\":" + std::to_string(m.timeDateStamp) +
           ",\"fileVersion\":" + JsonString(m.fileVersion) + ",\"pdb\":" + JsonString(m.pdbName) +
           ",\"debugId\":" + JsonString(m.debugId) + "}";
  }
  out += "]";
  if (const auto& x = dump.exception()) {
    const uint32_t platform = PlatformOf(dump);
    const bool signal = IsSignal(x->code, platform);
    out += ",\"exception\":{\"threadId\":" + std::to_string(x->threadId) + ",\"code\":" + std::to_string(x->code) +
           ",\"name\":" + JsonString(ExceptionName(x->code, platform)) + ",\"isSignal\":" + (signal ? "true" : "false") +
           ",\"flags\":" + std::to_string(x->flags) +
           ",\"flagsName\":" + JsonString(signal ? SignalCodeName(x->code, x->flags) : std::string()) + ",\"address\":" + JsonString(Hex(x->address)) +
           ",\"parameters\":[";
    for (uint32_t i = 0; i < std::min<uint32_t>(x->numberParameters, 15); ++i) {
      out += (i ? "," : "") + JsonString(Hex(x->parameters[i]));
    }
    out += "]";
    if (const auto fault = AccessFaultOf(*x, platform)) {
      out += ",\"access\":{\"operation\":" + JsonString(fault->operation) +
             ",\"address\":" + JsonString(Hex(fault->address)) + "}";
    }
    const auto pointers = PointerRegisters(x->registers);
    // The instruction pointer stands beside the address, so a script need not look into the
    // registers for it.
    if (!pointers.empty()) out += ",\"" + std::string(pointers[0].first) + "\":" + JsonString(Hex(pointers[0].second));
    // For another CPU the fields hold nothing from the dump, so the object is left out instead of
    // showing zeros.
    if (x->registers.cpu != Cpu::kOther) {
      out += ",\"registers\":{\"contextFlags\":" + std::to_string(x->registers.contextFlags);
      for (const auto& [name, value] : RegisterList(x->registers)) out += ",\"" + std::string(name) + "\":" + JsonString(Hex(value));
      out += "}";
    }
    out += "}";
  }
  uint64_t memoryBytes = 0;
  for (const MemoryRange& r : dump.memory()) memoryBytes += r.size;
  out += ",\"memory\":{\"ranges\":" + std::to_string(dump.memory().size()) + ",\"bytes\":" + std::to_string(memoryBytes) + "}";
  // Always an array, empty without handles, whereas damagedStreams below appears only when there
  // is something to report.
  out += ",\"handles\":[";
  for (size_t i = 0; i < dump.handles().size(); ++i) {
    const HandleInfo& h = dump.handles()[i];
    out += (i ? "," : "") + std::string("{\"handle\":") + std::to_string(h.handle) + ",\"type\":" + JsonString(h.typeName) +
           ",\"name\":" + JsonString(h.objectName) + "}";
  }
  out += "]";
  if (!dump.damagedStreams().empty()) {
    out += ",\"damagedStreams\":[";
    for (size_t i = 0; i < dump.damagedStreams().size(); ++i) {
      const DamagedStream& d = dump.damagedStreams()[i];
      out += (i ? ",{" : "{") + std::string("\"type\":") + std::to_string(d.type) + ",\"name\":" +
             JsonString(StreamName(d.type)) + ",\"reason\":" + JsonString(d.reason) + "}";
    }
    out += "]";
  }
  if (auto text = dump.StreamText(kContextTextStream)) out += ",\"contextText\":" + JsonString(*text);
  out += "}\n";
  return out;
}

}  // namespace crash::dumpinfo
