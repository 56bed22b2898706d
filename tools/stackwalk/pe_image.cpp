/*
 * Parses a PE file held in memory into sections, function names and x64 function ranges, and uses
 * them to step from one stack frame to its caller. Load reads the file and passes the bytes to
 * Parse, which checks the headers and fills the section list first, because the later readers find
 * their data through it. Names and ranges are then sorted by start so that SymbolAt and FunctionAt
 * can search them by halves. UnwindPeFrame finds the range around the program counter, reads its
 * unwind codes through PeImage::Read and undoes the prolog they describe.
 */
#include "tools/stackwalk/pe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace crash::stackwalk {
namespace {

// Module files larger than this are not read (no real module comes close).
constexpr uint64_t kMaxFileSize = 1ull << 30;
constexpr uint16_t kMachineAmd64 = 0x8664, kMachineI386 = 0x14c;
constexpr uint16_t kMagicPe32Plus = 0x20b, kMagicPe32 = 0x10b;
constexpr uint32_t kSectionExecutable = 0x20000000, kSectionCode = 0x20;
constexpr size_t kCoffHeader = 20, kSectionHeader = 40, kCoffSymbol = 18;
constexpr uint32_t kExportDirectory = 0, kExceptionDirectory = 3;
// The optional header's fields: PE32+ (x86-64), and where PE32 (x86) differs.
constexpr size_t kOptSizeOfImage = 56, kOptNumberOfRvaAndSizes = 108, kOptDataDirectories = 112;
constexpr size_t kOptImageBase = 24, kOpt32ImageBase = 28, kOpt32NumberOfRvaAndSizes = 92, kOpt32DataDirectories = 96;
// COFF symbols: function type, external and static storage.
constexpr uint16_t kTypeFunction = 0x20;
constexpr uint8_t kClassExternal = 2, kClassStatic = 3;

// Joins single bytes, so the pointer needs no alignment; the caller must have checked that the
// bytes exist.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
// overflow a signed int.
uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// Bytes [offset, offset + size) of the file, or null when they are not all there.
const uint8_t* At(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
  // Compares the size with what remains after the offset; adding the two could wrap and let a huge
  // size through.
  if (offset > bytes.size() || size > bytes.size() - offset) return nullptr;
  return bytes.data() + offset;
}

}  // namespace

std::optional<PeImage> PeImage::Load(const std::string& path) {
  // Only a regular file: a dump may name a FIFO or a device.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat status;
  std::vector<uint8_t> bytes;
  // The type and size are taken from the open descriptor, so they describe the very file being
  // read, and the limit applies before the buffer is allocated.
  bool whole = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
               static_cast<uint64_t>(status.st_size) <= kMaxFileSize;
  if (whole) {
    bytes.resize(static_cast<size_t>(status.st_size));
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      // A read may return fewer bytes than asked, hence the loop. Zero means the file ended before
      // its reported size, and such a file is refused instead of being parsed with a zero-filled
      // tail.
      if (n <= 0) {
        whole = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  return Parse(std::move(bytes));
}

std::optional<PeImage> PeImage::Parse(std::vector<uint8_t> bytes) {
  PeImage image;
  image.bytes_ = std::move(bytes);
  // Refers to the member, not the emptied argument, so pointers taken from it lead into storage
  // the image owns.
  const auto& b = image.bytes_;
  // 64 bytes just cover the last field used, the 4-byte PE offset at 0x3c.
  const uint8_t* dos = At(b, 0, 64);
  if (!dos || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const uint32_t peOffset = U32(dos + 0x3c);
  const uint8_t* pe = At(b, peOffset, 4 + kCoffHeader);
  if (!pe || std::memcmp(pe, "PE\0\0", 4) != 0) return std::nullopt;
  const uint8_t* coff = pe + 4;
  if (U16(coff) != kMachineAmd64 && U16(coff) != kMachineI386) return std::nullopt;
  image.x86_ = U16(coff) == kMachineI386;
  const uint16_t sectionCount = U16(coff + 2);
  image.timeDateStamp_ = U32(coff + 4);
  const uint32_t symbolPointer = U32(coff + 8), symbolCount = U32(coff + 12);
  const uint16_t optionalSize = U16(coff + 16);
  const uint64_t optionalOffset = uint64_t{peOffset} + 4 + kCoffHeader;
  const uint8_t* opt = At(b, optionalOffset, optionalSize);
  const size_t directoriesAt = image.x86_ ? kOpt32DataDirectories : kOptDataDirectories;
  // Once the optional header reaches the directories, the fixed fields read below are inside it:
  // the last one ends at 92 + 4 = 96 for PE32 and at 108 + 4 = 112 for PE32+.
  if (!opt || optionalSize < directoriesAt || U16(opt) != (image.x86_ ? kMagicPe32 : kMagicPe32Plus)) return std::nullopt;
  image.sizeOfImage_ = U32(opt + kOptSizeOfImage);
  image.imageBase_ = image.x86_ ? U32(opt + kOpt32ImageBase) : (U32(opt + kOptImageBase) | uint64_t{U32(opt + kOptImageBase + 4)} << 32);
  // The stated count is cut to what the header has room for. A PE32+ optional header of 240 bytes
  // holds (240 - 112) / 8 = 16 entries, whatever count it claims.
  const uint32_t directoryCount = std::min<uint32_t>(
      U32(opt + (image.x86_ ? kOpt32NumberOfRvaAndSizes : kOptNumberOfRvaAndSizes)),
      static_cast<uint32_t>((optionalSize - directoriesAt) / 8));
  auto directory = [&](uint32_t index, uint32_t* rva, uint32_t* size) {
    if (index >= directoryCount) return false;
    *rva = U32(opt + directoriesAt + 8 * index);
    *size = U32(opt + directoriesAt + 8 * index + 4);
    return *rva != 0 && *size != 0;
  };
  const uint8_t* sections = At(b, optionalOffset + optionalSize, uint64_t{sectionCount} * kSectionHeader);
  if (!sections) return std::nullopt;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = sections + i * kSectionHeader;
    // The file stores the virtual size (at 8) before the virtual address (at 12); they are passed
    // here in the other order.
    image.sections_.push_back({U32(s + 12), U32(s + 8), U32(s + 16), U32(s + 20), U32(s + 36),
                               image.SectionName(s, symbolPointer, symbolCount)});
  }
  // Needs the complete section list, because a symbol's address is relative to its section.
  if (symbolPointer != 0 && symbolCount != 0) image.ReadCoffSymbols(symbolPointer, symbolCount);
  uint32_t rva = 0, size = 0;
  // Exports are a substitute, read when the symbol table gave no function at all; the two sources
  // are not mixed.
  if (image.functions_.empty() && directory(kExportDirectory, &rva, &size)) image.ReadExports(rva, size);
  std::sort(image.functions_.begin(), image.functions_.end(),
            [](const Function& x, const Function& y) { return x.rva < y.rva; });
  if (directory(kExceptionDirectory, &rva, &size)) image.ReadRuntimeFunctions(rva, size);
  return image;
}

std::string PeImage::SectionName(const uint8_t* header, uint32_t symbolPointer, uint32_t symbolCount) const {
  // A name that fills all 8 bytes has no terminator, so the length is bounded. A long name that
  // cannot be resolved below is returned in its raw "/123" form.
  std::string name(reinterpret_cast<const char*>(header), strnlen(reinterpret_cast<const char*>(header), 8));
  // "/123": the name lies at that offset of the string table after the symbols.
  if (name.size() < 2 || name[0] != '/' || symbolPointer == 0) return name;
  uint32_t offset = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return name;
    // At most seven digits follow the slash, so the largest offset is 9999999 and cannot overflow.
    offset = offset * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  const uint64_t stringsAt = symbolPointer + uint64_t{symbolCount} * kCoffSymbol;
  const uint8_t* head = At(bytes_, stringsAt, 4);
  const uint32_t stringsSize = head ? U32(head) : 0;
  const uint8_t* strings = stringsSize >= 4 ? At(bytes_, stringsAt, stringsSize) : nullptr;
  // The table's size field counts its own 4 bytes, so a name cannot start below offset 4.
  if (!strings || offset < 4 || offset >= stringsSize) return name;
  const char* text = reinterpret_cast<const char*>(strings + offset);
  return std::string(text, strnlen(text, stringsSize - offset));
}

std::vector<std::string> PeImage::SectionNames() const {
  std::vector<std::string> names;
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

// The first section of that name decides, even if its bytes are out of range. The result points
// into bytes_ and is valid only while the image keeps them.
std::optional<PeImage::SectionData> PeImage::SectionNamed(const std::string& name) const {
  for (const Section& s : sections_) {
    if (s.name != name) continue;
    // The virtual size is the section's own; the raw size is rounded up to the
    // file's alignment (when the virtual size is 0, the raw size is all there is).
    const uint32_t size = s.virtualSize ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
    // With virtual size 0x1234 and raw size 0x1400 the caller gets 0x1234 bytes, without the
    // padding.
    const uint8_t* bytes = At(bytes_, s.rawOffset, size);
    if (!bytes) return std::nullopt;
    return SectionData{s.virtualAddress, bytes, size};
  }
  return std::nullopt;
}

// A symbol's name as the compiler meant it: x86 C compilers prefix every
// C name with "_" (and C++ ones their "_Z" names too); stdcall and fastcall
// names end in "@<bytes of arguments>", fastcall ones begin with "@".
std::string PeImage::PlainName(std::string name) const {
  if (!x86_) return name;
  // Must be tested before the prefix is removed. "__ZN3fooEv" becomes "_ZN3fooEv" and keeps any
  // "@", while "_foo@8" becomes "foo" and "@bar@4" becomes "bar".
  const bool mangled = name.rfind("__Z", 0) == 0;
  if (!name.empty() && (name[0] == '_' || name[0] == '@')) name.erase(0, 1);
  if (mangled) return name;
  // The suffix goes only if digits alone follow the last "@", so "foo@plt" stays whole; an "@" in
  // first place is kept so that the name does not end up empty.
  const size_t at = name.rfind('@');
  if (at != std::string::npos && at > 0 && at + 1 < name.size() &&
      name.find_first_not_of("0123456789", at + 1) == std::string::npos) {
    name.resize(at);
  }
  return name;
}

void PeImage::ReadCoffSymbols(uint32_t pointer, uint32_t count) {
  // Checking the whole table once covers each record read in the loop.
  const uint8_t* table = At(bytes_, pointer, uint64_t{count} * kCoffSymbol);
  if (!table) return;
  // The string table follows the symbols: its size (itself included), then the names.
  const uint64_t stringsAt = pointer + uint64_t{count} * kCoffSymbol;
  const uint8_t* stringsHead = At(bytes_, stringsAt, 4);
  const uint32_t stringsSize = stringsHead ? U32(stringsHead) : 0;
  const uint8_t* strings = stringsSize >= 4 ? At(bytes_, stringsAt, stringsSize) : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = table + uint64_t{i} * kCoffSymbol;
    const uint8_t auxiliary = s[17];
    // Section numbers count from 1. Zero and negative numbers mark symbols without a section, such
    // as undefined or absolute ones, and must not reach the index below.
    const int16_t section = static_cast<int16_t>(U16(s + 12));
    const uint16_t type = U16(s + 14);
    const uint8_t storage = s[16];
    if (type == kTypeFunction && (storage == kClassExternal || storage == kClassStatic) && section > 0 &&
        static_cast<size_t>(section) <= sections_.size()) {
      std::string name;
      // Four zero bytes mean that the next four are an offset into the string table; otherwise the
      // name itself is stored here, up to 8 bytes long.
      if (U32(s) == 0) {
        const uint32_t offset = U32(s + 4);
        if (strings && offset >= 4 && offset < stringsSize) {
          const char* text = reinterpret_cast<const char*>(strings + offset);
          name.assign(text, strnlen(text, stringsSize - offset));
        }
      } else {
        name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
      }
      // A symbol at 0x230 in a section at 0x1000 gets RVA 0x1230.
      if (!name.empty()) functions_.push_back({sections_[section - 1].virtualAddress + U32(s + 8), PlainName(name)});
    }
    // Adds to the loop's own step: a symbol at index 5 with two auxiliary records is followed by
    // index 8.
    i += auxiliary;  // auxiliary records hold no symbol
  }
}

// Joins three arrays: entry i of the names pairs with entry i of the ordinals, and that ordinal is
// the index into the function addresses. If an array cannot be read, the names collected so far
// stay.
void PeImage::ReadExports(uint32_t rva, uint32_t size) {
  uint8_t head[40];
  if (size < sizeof head || !Read(rva, head, sizeof head)) return;
  const uint32_t functionCount = U32(head + 20), nameCount = U32(head + 24);
  const uint32_t functions = U32(head + 28), names = U32(head + 32), ordinals = U32(head + 36);
  // The cap bounds the work when the file states an enormous count.
  for (uint32_t i = 0; i < nameCount && i < 65536; ++i) {
    uint32_t nameRva = 0, target = 0;
    uint8_t ordinal[2];
    if (!ReadU32(names + 4 * i, &nameRva) || !Read(ordinals + 2 * i, ordinal, 2)) return;
    const uint16_t index = U16(ordinal);
    if (index >= functionCount || !ReadU32(functions + 4 * index, &target)) continue;
    if (target >= rva && target - rva < size) continue;  // a forwarder: a name, not code
    std::string name;
    char c = 0;
    // Stops at the terminator, at 512 characters or at the first unreadable byte, keeping what was
    // read.
    for (uint32_t at = nameRva; name.size() < 512 && Read(at, &c, 1) && c != 0; ++at) name.push_back(c);
    if (!name.empty()) functions_.push_back({target, name});
  }
}

void PeImage::ReadRuntimeFunctions(uint32_t rva, uint32_t size) {
  // The cap of 4194304 entries keeps `at` near 50 million, so at + 12 cannot wrap.
  for (uint32_t at = 0; at + 12 <= size && at / 12 < (1u << 22); at += 12) {
    uint8_t entry[12];
    if (!Read(rva + at, entry, sizeof entry)) break;
    const RuntimeFunction f{U32(entry), U32(entry + 4), U32(entry + 8)};
    // Drops empty and reversed ranges, which could not contain an address.
    if (f.begin < f.end) runtimeFunctions_.push_back(f);
  }
  std::sort(runtimeFunctions_.begin(), runtimeFunctions_.end(),
            [](const RuntimeFunction& x, const RuntimeFunction& y) { return x.begin < y.begin; });
}

// Copies from the one section that contains `rva`; a range running past its file bytes fails as a
// whole. With a section at 0x1000, virtual size 0x800 and raw size 0x200, address 0x1100 is
// readable, 0x1300 is not, and 4 bytes at 0x11FE fail because 2 remain.
bool PeImage::Read(uint32_t rva, void* out, size_t size) const {
  for (const Section& s : sections_) {
    if (rva < s.virtualAddress || rva - s.virtualAddress >= std::max(s.virtualSize, s.rawSize)) continue;
    const uint64_t inSection = rva - s.virtualAddress;
    if (inSection > s.rawSize || size > s.rawSize - inSection) return false;
    const uint8_t* p = At(bytes_, uint64_t{s.rawOffset} + inSection, size);
    if (!p) return false;
    std::memcpy(out, p, size);
    return true;
  }
  return false;
}

bool PeImage::ReadU32(uint32_t rva, uint32_t* out) const {
  uint8_t bytes[4];
  if (!Read(rva, bytes, 4)) return false;
  *out = U32(bytes);
  return true;
}

bool PeImage::Executable(uint32_t rva) const {
  for (const Section& s : sections_) {
    if ((s.characteristics & (kSectionExecutable | kSectionCode)) && rva >= s.virtualAddress &&
        rva - s.virtualAddress < std::max(s.virtualSize, s.rawSize)) {
      return true;
    }
  }
  return false;
}

// Picks the last function starting at or before `rva`. With starts 0x1000 and 0x1040, address
// 0x1050 gives the second one and offset 0x10. No function's end is known here, so the offset may
// be large; the section test keeps data addresses from being given a function's name.
std::optional<PeImage::Symbol> PeImage::SymbolAt(uint32_t rva) const {
  if (!Executable(rva)) return std::nullopt;
  auto it = std::upper_bound(functions_.begin(), functions_.end(), rva,
                             [](uint32_t a, const Function& f) { return a < f.rva; });
  if (it == functions_.begin()) return std::nullopt;
  --it;
  return Symbol{it->name, rva - it->rva};
}

// Unlike SymbolAt this knows where a function ends: the end is exclusive, and an address in a gap
// between ranges gives nullopt.
std::optional<PeImage::RuntimeFunction> PeImage::FunctionAt(uint32_t rva) const {
  auto it = std::upper_bound(runtimeFunctions_.begin(), runtimeFunctions_.end(), rva,
                             [](uint32_t a, const RuntimeFunction& f) { return a < f.begin; });
  if (it == runtimeFunctions_.begin()) return std::nullopt;
  --it;
  if (rva >= it->end) return std::nullopt;
  return *it;
}

namespace {

// Windows x64 register numbers (rax rcx rdx rbx rsp rbp rsi rdi r8..r15) as
// DWARF numbers.
constexpr int kDwarfOf[16] = {0, 2, 1, 3, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kRsp = 7, kRip = 16;
// Unwind operations.
enum : uint8_t {
  kPushNonvol = 0, kAllocLarge = 1, kAllocSmall = 2, kSetFpreg = 3, kSaveNonvol = 4, kSaveNonvolFar = 5,
  kEpilog = 6, kSpareCode = 7, kSaveXmm128 = 8, kSaveXmm128Far = 9, kPushMachframe = 10,
};
constexpr uint8_t kFlagChainInfo = 4;
// Chained entries can point back at each other, so the walk needs a limit.
constexpr int kMaxChain = 32;

}  // namespace

// Works on a copy and writes `*registers` on success alone, so a failed step leaves the caller's
// set as it was. On success rip holds the return address and rsp the stack pointer of the calling
// frame.
bool UnwindPeFrame(const PeImage& image, uint64_t base, PeRegisters* registers,
                   const std::function<std::optional<uint64_t>(uint64_t address)>& read8) {
  PeRegisters r = *registers;
  if (!r.known[kRip] || !r.known[kRsp] || r.value[kRip] < base || r.value[kRip] - base > UINT32_MAX) return false;
  const uint32_t pcRva = static_cast<uint32_t>(r.value[kRip] - base);
  auto pop = [&](int dwarf) {
    const auto value = read8(r.value[kRsp]);
    if (!value) return false;
    r.value[dwarf] = *value;
    r.known[dwarf] = true;
    r.value[kRsp] += 8;
    return true;
  };
  // A function without an entry is a leaf that moved neither rsp nor saved registers; the loop is
  // skipped and the return address is popped straight from rsp.
  std::optional<PeImage::RuntimeFunction> function = image.FunctionAt(pcRva);
  bool chained = false;
  for (int depth = 0; function; ++depth) {
    if (depth >= kMaxChain) return false;
    uint8_t head[4];
    // The low three bits are the format version, of which 1 and 2 are accepted; the upper five are
    // the flags.
    if (!image.Read(function->unwindInfo, head, sizeof head) || (head[0] & 7) < 1 || (head[0] & 7) > 2) return false;
    const uint8_t flags = head[0] >> 3, prologSize = head[1], codeCount = head[2];
    const int frameRegister = head[3] & 15;
    const uint32_t frameOffset = static_cast<uint32_t>(head[3] >> 4) * 16;
    std::vector<uint8_t> codes(size_t{codeCount} * 2);
    if (codeCount && !image.Read(function->unwindInfo + 4, codes.data(), codes.size())) return false;
    // In the prolog only the operations done so far are undone; a chained
    // entry's function is always past its prolog.
    const uint32_t inFunction = pcRva - function->begin;
    // Codes are stored with the prolog's last operation first, so walking forward undoes them in
    // the right order.
    for (size_t i = 0; i < codeCount;) {
      const uint8_t codeOffset = codes[2 * i], op = codes[2 * i + 1] & 15, info = codes[2 * i + 1] >> 4;
      auto slot = [&](size_t n) -> uint32_t { return i + n < codeCount ? U16(&codes[2 * (i + n)]) : 0; };
      size_t slots = 1;
      switch (op) {
        case kAllocLarge: slots = info == 0 ? 2 : 3; break;
        case kSaveNonvol: case kSaveXmm128: case kEpilog: slots = 2; break;
        case kSaveNonvolFar: case kSaveXmm128Far: case kSpareCode: slots = 3; break;
        default: break;
      }
      // Checked before the operands are used, as `slot` gives 0 past the end and a cut-off code
      // would look like a zero size.
      if (i + slots > codeCount) return false;
      // A code's offset is where its instruction ends. At byte 4 of a 10-byte prolog, a code with
      // offset 2 is undone and one with offset 8 is skipped. For a chained entry the distance may
      // have wrapped, so `chained` is tested first.
      const bool notYetDone = !chained && inFunction < prologSize && codeOffset > inFunction;
      if (!notYetDone) {
        switch (op) {
          case kPushNonvol:
            if (!pop(kDwarfOf[info])) return false;
            break;
          case kAllocLarge:
            // The short form counts units of 8, so 0x20 means 256 bytes; the long form gives the
            // size in bytes over two slots.
            r.value[kRsp] += info == 0 ? slot(1) * 8 : (slot(1) | slot(2) << 16);
            break;
          case kAllocSmall:
            r.value[kRsp] += uint64_t{info} * 8 + 8;
            break;
          case kSetFpreg:
            if (!r.known[kDwarfOf[frameRegister]]) return false;
            // Recovers rsp from the frame register, which matters when the body moved rsp by an
            // amount the codes do not record.
            r.value[kRsp] = r.value[kDwarfOf[frameRegister]] - frameOffset;
            break;
          case kSaveNonvol:
          case kSaveNonvolFar: {
            const uint64_t offset = op == kSaveNonvol ? uint64_t{slot(1)} * 8 : (slot(1) | slot(2) << 16);
            // The register was stored with a move, not a push, so rsp stays where it is.
            const auto value = read8(r.value[kRsp] + offset);
            if (!value) return false;
            r.value[kDwarfOf[info]] = *value;
            r.known[kDwarfOf[info]] = true;
            break;
          }
          case kPushMachframe: {
            // An interrupt's frame: rip, cs, eflags, rsp, ss (after an error code).
            const uint64_t at = r.value[kRsp] + (info ? 8 : 0);
            const auto rip = read8(at), rsp = read8(at + 24);
            if (!rip || !rsp) return false;
            // The interrupted code's rip and rsp come from this frame, so the return address pop
            // at the end must not happen.
            r.value[kRip] = *rip;
            r.value[kRsp] = *rsp;
            *registers = r;
            return true;
          }
          default:
            break;  // saved xmm registers and epilog notes change no integer register
        }
      }
      i += slots;
    }
    if (!(flags & kFlagChainInfo)) break;
    uint8_t next[12];
    // The chained entry follows the codes, padded to an even number of slots: 3 codes take 4
    // slots, so it starts at 4 + 8 = 12.
    if (!image.Read(function->unwindInfo + 4 + ((codeCount + 1u) & ~1u) * 2, next, sizeof next)) return false;
    function = PeImage::RuntimeFunction{U32(next), U32(next + 4), U32(next + 8)};
    chained = true;
  }
  // With the prolog undone, rsp points at the return address.
  if (!pop(kRip)) return false;
  *registers = r;
  return true;
}

}  // namespace crash::stackwalk
