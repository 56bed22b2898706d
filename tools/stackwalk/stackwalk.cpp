#include "tools/stackwalk/stackwalk.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/debuginfod.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "tools/stackwalk/cfi_expression.h"
#include "tools/stackwalk/pe_dwarf.h"
#include "tools/stackwalk/pe_image.h"

namespace crash::stackwalk {

using dumpinfo::MinidumpReader;
using dumpinfo::ModuleInfo;

namespace {

// Memory is read in aligned pieces of this size, and at most this many are
// kept: a walk reads a few pages of stack and code again and again, and a
// dump's ranges (up to gigabytes in a full dump, or in a sparse hostile file)
// are never read whole.
constexpr uint64_t kPieceBytes = 4096;
constexpr size_t kPiecesKept = 256;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !demangled) return name;
  std::string out = demangled;
  std::free(demangled);
  return out;
}

// The process memory the dump holds.
class DumpMemory {
 public:
  explicit DumpMemory(const MinidumpReader& dump) : dump_(dump) {}

  std::optional<uint64_t> Read(uint64_t address, size_t size) {
    if (size == 0 || size > 8) return std::nullopt;
    uint8_t bytes[8] = {};
    if (!ReadBytes(address, bytes, size)) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t{bytes[i]} << (8 * i);
    return value;
  }

  bool ReadBytes(uint64_t address, uint8_t* out, size_t size) {
    const dumpinfo::MemoryRange* r = dump_.FindMemory(address, size);
    if (!r) return false;
    const uint64_t offset = address - r->start;
    const uint64_t pieceStart = offset - offset % kPieceBytes;
    if (offset + size > pieceStart + kPieceBytes) return dump_.ReadRange(*r, offset, size, out);  // across two pieces
    const std::vector<uint8_t>* piece = Piece(*r, pieceStart);
    if (!piece) return false;
    std::memcpy(out, piece->data() + (offset - pieceStart), size);
    return true;
  }

 private:
  // The piece of `r` at `pieceStart`, read on first use; keyed by its place in
  // the file, which names the same bytes whichever range led to them.
  const std::vector<uint8_t>* Piece(const dumpinfo::MemoryRange& r, uint64_t pieceStart) {
    const uint64_t key = r.fileOffset + pieceStart;
    if (auto it = pieces_.find(key); it != pieces_.end()) return &it->second;
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(kPieceBytes, r.size - pieceStart)));
    if (!dump_.ReadRange(r, pieceStart, bytes.size(), bytes.data())) return nullptr;
    if (pieces_.size() >= kPiecesKept) {  // the oldest goes
      pieces_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    return &pieces_.emplace(key, std::move(bytes)).first->second;
  }

  const MinidumpReader& dump_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> pieces_;
  std::deque<uint64_t> order_;
};

// An ELF file's build id; empty when it has none or is no ELF file.
std::vector<uint8_t> FileBuildId(int fd) {
  std::vector<uint8_t> id;
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (!elf) return id;
  const void* bytes = nullptr;
  const ssize_t size = dwelf_elf_gnu_build_id(elf, &bytes);
  if (size > 0) id.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  elf_end(elf);
  return id;
}

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The file at `path` when its build id is `buildId`. Only a regular file:
// a dump may name a FIFO or a device, which must not block or feed the walk.
std::optional<Fd> OpenMatching(const std::string& path, const std::vector<uint8_t>& buildId) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status;
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (FileBuildId(fd.get()) != buildId) return std::nullopt;
  return fd;
}

// ".build-id/xx/rest" under a symbol folder.
std::string BuildIdPath(const std::string& folder, const std::vector<uint8_t>& buildId, const char* suffix) {
  const std::string hex = dumpinfo::HexBytes(buildId);
  return folder + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + suffix;
}

struct Range {
  uint64_t start = 0, end = 0;
};

// What the walker knows of one of the dump's modules.
struct Module {
  const ModuleInfo* info = nullptr;
  std::string name;
  std::string file;  // the file reported to libdwfl, empty without one
  std::string found;  // how it was found
  Dwfl_Module* dwfl = nullptr;
  std::vector<Range> executable;  // where its code is mapped
  Elf* elf = nullptr;  // owned by libdwfl
  GElf_Addr bias = 0;
  std::optional<PeImage> pe;  // a Windows module's file
  std::shared_ptr<PeDwarf> peDwarf;  // the DWARF sections a GCC-built Windows module carries
};

// Where a CPU keeps what a walk follows, as DWARF numbers its registers, and
// how wide its stack words are.
struct Abi {
  int pc, sp, fp;
  size_t word;
};
constexpr Abi kAmd64Abi{kRip, kRsp, kRbp, 8};
constexpr Abi kX86Abi{kEip, kEsp, kEbp, 4};

}  // namespace

const char* FrameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kContext: return "context";
    case FrameKind::kCfi: return "cfi";
    case FrameKind::kFramePointer: return "frame pointer";
    case FrameKind::kScan: return "scan";
  }
  return "";
}

std::string FrameName(const Frame& frame) {
  if (!frame.function.empty()) return frame.inlined ? frame.function : frame.function + "+" + Hex(frame.functionOffset);
  if (!frame.module.empty()) return frame.module + "+" + Hex(frame.offset);
  return Hex(frame.pc);
}

class StackWalker::Impl {
 public:
  Impl(const MinidumpReader& dump, SymbolOptions options)
      : dump_(dump), options_(std::move(options)), memory_(dump),
        abi_(dump.cpu() == dumpinfo::Cpu::kX86 ? kX86Abi : kAmd64Abi) {
    callbacks_.find_elf = dwfl_build_id_find_elf;
    callbacks_.find_debuginfo = &Impl::FindDebugInfo;
    callbacks_.section_address = dwfl_offline_section_address;
    callbacks_.debuginfo_path = &debugInfoPath_;
    dwfl_ = dwfl_begin(&callbacks_);
    if (options_.useDebuginfod && std::getenv("DEBUGINFOD_URLS") && *std::getenv("DEBUGINFOD_URLS")) {
      debuginfod_ = debuginfod_begin();
    }
    ReportModules();
  }

  ~Impl() {
    if (dwfl_) dwfl_end(dwfl_);
    if (debuginfod_) debuginfod_end(debuginfod_);
  }

  std::vector<size_t> ThreadOrder() const {
    std::vector<size_t> order;
    const auto& threads = dump_.threads();
    const auto& exception = dump_.exception();
    for (size_t i = 0; i < threads.size(); ++i) {
      if (exception && threads[i].id == exception->threadId) order.insert(order.begin(), i);
      else order.push_back(i);
    }
    return order;
  }

  std::vector<std::string> ModuleFileNotes() const {
    std::vector<std::string> notes;
    for (const Module& m : modules_) {
      std::string note = m.name + ": " + (m.file.empty() ? "no file" : m.file + " (" + m.found + ")");
      // The separate debug file, once a walk has needed it.
      const char* debugFile = nullptr;
      if (m.dwfl) dwfl_module_info(m.dwfl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &debugFile);
      if (debugFile && m.file != debugFile) note += ", debug file " + std::string(debugFile);
      notes.push_back(note);
    }
    return notes;
  }

  std::vector<Frame> Walk(size_t threadIndex) {
    std::vector<Frame> frames;
    lastCut_.clear();
    // Another CPU's registers are not read: there is nothing to start from.
    if (threadIndex >= dump_.threads().size() || options_.maxFrames == 0 || dump_.cpu() == dumpinfo::Cpu::kOther) {
      return frames;
    }
    const auto& thread = dump_.threads()[threadIndex];
    const auto& exception = dump_.exception();
    // The crashing thread stopped where the exception's context says; the
    // thread list may hold where its crash handling stood.
    const dumpinfo::Registers& context =
        exception && exception->threadId == thread.id ? exception->registers : thread.registers;
    RegisterSet registers = FromContext(context);
    bool exactPc = true;  // the first frame's pc is the interrupted instruction, no return address
    Describe(registers.value[abi_.pc], registers.value[abi_.sp], FrameKind::kContext, true, &frames);
    for (size_t physical = 1;; ++physical) {
      RegisterSet caller;
      FrameKind how;
      bool callerExact = false;
      const CfiOutcome cfi = UnwindCfi(registers, exactPc, &caller, &callerExact);
      if (cfi == CfiOutcome::kOutermost) break;
      if (cfi == CfiOutcome::kUnwound && Plausible(registers, caller, false)) {
        how = FrameKind::kCfi;
      } else if (UnwindFramePointer(registers, &caller) && Plausible(registers, caller, true)) {
        how = FrameKind::kFramePointer;
        callerExact = false;
      } else if (UnwindScan(registers, physical == 1, &caller)) {
        how = FrameKind::kScan;
        callerExact = false;
      } else {
        break;
      }
      // Said only when there is a caller past the limit: a stack of exactly
      // that many frames was walked whole.
      if (physical >= options_.maxFrames) {
        lastCut_ = "the walk stopped at its limit of " + std::to_string(options_.maxFrames) + " frames";
        break;
      }
      registers = caller;
      exactPc = callerExact;
      Describe(registers.value[abi_.pc], registers.value[abi_.sp], how, exactPc, &frames);
    }
    return frames;
  }

  const std::string& LastCut() const { return lastCut_; }

 private:
  enum class CfiOutcome { kNone, kUnwound, kOutermost };

  static RegisterSet FromContext(const dumpinfo::Registers& r) {
    RegisterSet set;
    if (r.cpu == dumpinfo::Cpu::kX86) {
      const uint64_t values[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.rip};
      for (int i = 0; i <= kEip; ++i) set.Set(i, values[i]);
      return set;
    }
    const uint64_t values[kRegisterCount] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                                             r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    for (int i = 0; i < kRegisterCount; ++i) set.Set(i, values[i]);
    return set;
  }

  const Module* ModuleAt(uint64_t address) const {
    auto it = std::upper_bound(modules_.begin(), modules_.end(), address,
                               [](uint64_t a, const Module& m) { return a < m.info->base; });
    if (it == modules_.begin()) return nullptr;
    --it;
    return address - it->info->base < it->info->size ? &*it : nullptr;
  }

  bool Executable(uint64_t address) const {
    const Module* m = ModuleAt(address);
    if (!m) return false;
    if (m->pe) return m->pe->Executable(static_cast<uint32_t>(address - m->info->base));
    if (m->executable.empty()) return true;  // without the file, the whole module may be code
    for (const Range& r : m->executable) {
      if (address >= r.start && address < r.end) return true;
    }
    return false;
  }

  // A return address found by other means than CFI must lie in code, and the
  // stack pointer must grow with each frame: no walk can loop.
  bool Plausible(const RegisterSet& callee, const RegisterSet& caller, bool needCode) const {
    if (!caller.known[abi_.pc] || !caller.known[abi_.sp] || caller.value[abi_.pc] == 0) return false;
    if (caller.value[abi_.sp] <= callee.value[abi_.sp]) return false;
    return !needCode || Executable(caller.value[abi_.pc]);
  }

  CfiOutcome UnwindCfi(const RegisterSet& registers, bool exactPc, RegisterSet* caller, bool* callerExact) {
    const uint64_t pc = registers.value[abi_.pc];
    const uint64_t lookup = exactPc ? pc : pc - 1;
    if (const Module* m = ModuleAt(lookup); m && m->pe) {
      if (!m->pe->isX86()) return UnwindPe(*m, registers, caller, callerExact);
      return UnwindPeDwarf(*m, lookup, registers, caller, callerExact);
    }
    Dwfl_Module* module = dwfl_ ? dwfl_addrmodule(dwfl_, lookup) : nullptr;
    if (!module) return CfiOutcome::kNone;
    Dwarf_Frame* frame = nullptr;
    for (auto* get : {&dwfl_module_eh_cfi, &dwfl_module_dwarf_cfi}) {
      Dwarf_Addr bias = 0;
      Dwarf_CFI* cfi = get(module, &bias);
      if (cfi && dwarf_cfi_addrframe(cfi, lookup - bias, &frame) == 0) break;
      frame = nullptr;
    }
    if (!frame) return CfiOutcome::kNone;
    const CfiOutcome outcome = ApplyFrame(frame, registers, caller, callerExact);
    std::free(frame);
    return outcome;
  }

  // A Windows module's unwind data (.pdata/.xdata).
  CfiOutcome UnwindPe(const Module& m, const RegisterSet& registers, RegisterSet* caller, bool* callerExact) {
    PeRegisters pe;
    for (int i = 0; i < kRegisterCount; ++i) {
      pe.value[i] = registers.value[i];
      pe.known[i] = registers.known[i];
    }
    const auto read8 = [this](uint64_t address) { return memory_.Read(address, 8); };
    if (!UnwindPeFrame(*m.pe, m.info->base, &pe, read8)) return CfiOutcome::kNone;
    RegisterSet result;
    for (int i = 0; i < kRegisterCount; ++i) {
      if (pe.known[i]) result.Set(i, pe.value[i]);
    }
    *caller = result;
    *callerExact = false;
    return CfiOutcome::kUnwound;
  }

  // An x86 Windows module built by GCC: its .eh_frame or .debug_frame rules,
  // looked up at the address the file links the pc to.
  CfiOutcome UnwindPeDwarf(const Module& m, uint64_t lookup, const RegisterSet& registers, RegisterSet* caller,
                           bool* callerExact) {
    if (!m.peDwarf || lookup - m.info->base > UINT32_MAX) return CfiOutcome::kNone;
    const uint64_t linked = m.peDwarf->LinkedAddress(static_cast<uint32_t>(lookup - m.info->base));
    for (Dwarf_CFI* cfi : {m.peDwarf->ehCfi(), m.peDwarf->debugCfi()}) {
      Dwarf_Frame* frame = nullptr;
      if (!cfi || dwarf_cfi_addrframe(cfi, linked, &frame) != 0) continue;
      const CfiOutcome outcome = ApplyFrame(frame, registers, caller, callerExact);
      std::free(frame);
      if (outcome != CfiOutcome::kNone) return outcome;
    }
    return CfiOutcome::kNone;
  }

  CfiOutcome ApplyFrame(Dwarf_Frame* frame, const RegisterSet& registers, RegisterSet* caller, bool* callerExact) {
    const MemoryReader read = [this](uint64_t address, size_t size) { return memory_.Read(address, size); };
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    if (dwarf_frame_cfa(frame, &ops, &count) != 0 || count == 0) return CfiOutcome::kNone;
    const auto cfa = EvaluateExpression(ops, count, registers, std::nullopt, read, abi_.word);
    if (!cfa) return CfiOutcome::kNone;
    bool signal = false;
    const int returnColumn = dwarf_frame_info(frame, nullptr, nullptr, &signal);
    if (returnColumn < 0 || returnColumn >= kRegisterCount) return CfiOutcome::kNone;
    RegisterSet result;
    for (int regno = 0; regno < kRegisterCount; ++regno) {
      Dwarf_Op mem[3];
      Dwarf_Op* rule = nullptr;
      size_t n = 0;
      if (dwarf_frame_register(frame, regno, mem, &rule, &n) != 0) continue;
      if (n == 0) {
        if (rule == nullptr && registers.known[regno]) result.Set(regno, registers.value[regno]);  // same value
        continue;  // otherwise undefined
      }
      const auto where = EvaluateExpression(rule, n, registers, cfa->value, read, abi_.word);
      if (!where) continue;
      if (where->isValue) {
        result.Set(regno, where->value);
      } else if (const auto value = memory_.Read(where->value, abi_.word)) {
        result.Set(regno, *value);
      }
    }
    // The return address column says where the caller resumes; undefined
    // marks the outermost frame.
    if (!result.known[returnColumn]) {
      Dwarf_Op mem[3];
      Dwarf_Op* rule = nullptr;
      size_t n = 0;
      if (dwarf_frame_register(frame, returnColumn, mem, &rule, &n) == 0 && n == 0 && rule == mem) {
        return CfiOutcome::kOutermost;
      }
      return CfiOutcome::kNone;
    }
    result.Set(abi_.pc, result.value[returnColumn]);
    result.Set(abi_.sp, cfa->value);  // the caller's stack pointer is the call frame address
    *caller = result;
    *callerExact = signal;
    return CfiOutcome::kUnwound;
  }

  // rbp (ebp) holds the caller's rbp, the return address above it.
  bool UnwindFramePointer(const RegisterSet& registers, RegisterSet* caller) {
    const size_t word = abi_.word;
    if (!registers.known[abi_.fp]) return false;
    const uint64_t fp = registers.value[abi_.fp];
    if (fp < registers.value[abi_.sp] || fp > UINT64_MAX - 2 * word) return false;
    const auto savedFp = memory_.Read(fp, word);
    const auto returnAddress = memory_.Read(fp + word, word);
    if (!savedFp || !returnAddress) return false;
    RegisterSet result;
    result.Set(abi_.fp, *savedFp);
    result.Set(abi_.pc, *returnAddress);
    result.Set(abi_.sp, fp + 2 * word);
    *caller = result;
    return true;
  }

  // Looks up the stack for a value that points into code, preferably just
  // after a call instruction; the caller's other registers are unknown.
  bool UnwindScan(const RegisterSet& registers, bool firstFrame, RegisterSet* caller) {
    // The first frame's own return address may lie right at the stack
    // pointer; later frames' return addresses were already taken from there.
    const size_t word = abi_.word;
    uint64_t at = registers.value[abi_.sp] + (firstFrame ? 0 : word);
    std::optional<std::pair<uint64_t, uint64_t>> fallback;  // in code, no call before it
    for (size_t i = 0; i < options_.scanWords && at <= UINT64_MAX - word; ++i, at += word) {
      const auto value = memory_.Read(at, word);
      if (!value) break;  // the end of the stack's memory
      if (!Executable(*value)) continue;
      if (AfterCall(*value)) {
        fallback = std::make_pair(at, *value);
        break;
      }
    }
    if (!fallback) return false;
    RegisterSet result;
    result.Set(abi_.pc, fallback->second);
    result.Set(abi_.sp, fallback->first + word);
    if (registers.known[abi_.fp]) result.Set(abi_.fp, registers.value[abi_.fp]);
    *caller = result;
    return true;
  }

  // The code bytes before `address`, from the dump or else the module's file.
  bool CodeBefore(uint64_t address, uint8_t* out, size_t size) {
    if (address < size) return false;
    if (memory_.ReadBytes(address - size, out, size)) return true;
    const Module* m = ModuleAt(address);
    if (m && m->pe) return m->pe->Read(static_cast<uint32_t>(address - size - m->info->base), out, size);
    if (!m || !m->elf) return false;
    size_t fileSize = 0;
    const char* image = elf_rawfile(m->elf, &fileSize);
    size_t phnum = 0;
    if (!image || elf_getphdrnum(m->elf, &phnum) != 0) return false;
    const uint64_t vaddr = address - size - m->bias;
    for (size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (!gelf_getphdr(m->elf, static_cast<int>(i), &ph) || ph.p_type != PT_LOAD) continue;
      if (vaddr < ph.p_vaddr || vaddr - ph.p_vaddr > ph.p_filesz || size > ph.p_filesz - (vaddr - ph.p_vaddr)) continue;
      const uint64_t offset = ph.p_offset + (vaddr - ph.p_vaddr);
      if (offset > fileSize || size > fileSize - offset) return false;
      std::memcpy(out, image + offset, size);
      return true;
    }
    return false;
  }

  // Whether a call instruction ends right before `address`: direct (e8 rel32)
  // or indirect (ff /2 through a register or memory). Without the code bytes
  // any address in code is taken.
  bool AfterCall(uint64_t address) {
    uint8_t b[7];
    if (!CodeBefore(address, b, sizeof b)) return true;
    auto at = [&b](int back) { return b[7 - back]; };
    if (at(5) == 0xe8) return true;
    if (at(2) == 0xff && ((at(1) & 0xf8) == 0xd0 || ((at(1) & 0xf8) == 0x10 && (at(1) & 7) != 4 && (at(1) & 7) != 5))) return true;
    if (at(3) == 0xff && ((at(2) & 0xf8) == 0x50 || at(2) == 0x14)) return true;
    if (at(4) == 0xff && at(3) == 0x54) return true;
    if (at(6) == 0xff && (at(5) == 0x15 || (at(5) & 0xf8) == 0x90)) return true;
    if (at(7) == 0xff && at(6) == 0x94) return true;
    return false;
  }

  // The frames at one pc: the functions inlined there, innermost first, then
  // the function the code belongs to. Names and lines come from the debug
  // information where it covers the pc, else the name from the symbol table.
  void Describe(uint64_t pc, uint64_t sp, FrameKind how, bool exactPc, std::vector<Frame>* out) {
    Frame frame;
    frame.pc = pc;
    frame.sp = sp;
    frame.how = how;
    // A return address may be the first byte after its function: the call
    // itself is one byte before it.
    const uint64_t lookup = exactPc || pc == 0 ? pc : pc - 1;
    const Module* m = ModuleAt(lookup);
    if (m) {
      frame.module = m->name;
      frame.offset = pc - m->info->base;
    }
    if (m && m->pe) {
      if (const auto symbol = m->pe->SymbolAt(static_cast<uint32_t>(lookup - m->info->base))) {
        frame.function = Demangle(symbol->name.c_str());
        frame.functionOffset = symbol->offset + (pc - lookup);
      }
    }
    Dwarf* peDwarf = m && m->peDwarf ? m->peDwarf->dwarf() : nullptr;
    if (!m || (!m->dwfl && !peDwarf)) {
      out->push_back(frame);
      return;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = nullptr;
    Dwarf_Die peUnit;
    if (m->dwfl) {
      GElf_Off symbolOffset = 0;
      GElf_Sym symbol;
      if (const char* name = dwfl_module_addrinfo(m->dwfl, lookup, &symbolOffset, &symbol, nullptr, nullptr, nullptr)) {
        frame.function = SymbolName(name);
        frame.functionOffset = symbolOffset + (pc - lookup);
      }
      cu = dwfl_module_addrdie(m->dwfl, lookup, &bias);
    } else {
      // A Windows module's DWARF speaks of the addresses it was linked at;
      // the bias (modulo 2^64) takes them to where the dump has it.
      bias = m->info->base - m->pe->imageBase();
      if (dwarf_addrdie(peDwarf, lookup - bias, &peUnit) != nullptr) cu = &peUnit;
    }
    Dwarf_Die* scopes = nullptr;
    const int count = cu ? dwarf_getscopes(cu, lookup - bias, &scopes) : 0;
    // Only a function's scope vouches for the line table: past the last
    // function of a unit, its last line would be taken for code it never had.
    std::vector<Dwarf_Die*> functions;
    for (int i = 0; i < count; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_inlined_subroutine) functions.push_back(&scopes[i]);
      if (tag == DW_TAG_subprogram) {
        functions.push_back(&scopes[i]);
        break;
      }
    }
    if (functions.empty()) {
      std::free(scopes);
      out->push_back(frame);
      return;
    }
    // Inlined code of a function's out-of-line copy (a compiler's partial
    // clone) may have no enclosing function in the debug information: the
    // symbol table names the frame then.
    if (dwarf_tag(functions.back()) != DW_TAG_subprogram) functions.push_back(nullptr);
    if (Dwfl_Line* line = m->dwfl ? dwfl_module_getsrc(m->dwfl, lookup) : nullptr) {
      int number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
        frame.file = file;
        frame.line = number;
      }
    } else if (Dwarf_Line* line = m->dwfl ? nullptr : dwarf_getsrc_die(cu, lookup - bias)) {
      int number = 0;
      const char* file = dwarf_linesrc(line, nullptr, nullptr);
      if (file && dwarf_lineno(line, &number) == 0) {
        frame.file = file;
        frame.line = number;
      }
    }
    Dwarf_Files* files = nullptr;
    size_t fileCount = 0;
    if (dwarf_getsrcfiles(cu, &files, &fileCount) != 0) files = nullptr;
    for (size_t i = 0; i < functions.size(); ++i) {
      Frame f = frame;
      f.inlined = i + 1 < functions.size();
      if (!functions[i]) {
        out->push_back(f);  // the symbol table's name and offset
        break;
      }
      const std::string name = DieName(functions[i]);
      // A function with internal linkage may have no linkage name in the
      // debug information, only its plain name; the symbol table then still
      // names it qualified ("ns::(anonymous namespace)::f(int)"), and that
      // name is kept when it is the same function's.
      const bool symbolNamesIt = !f.inlined && !HasLinkageName(functions[i]) && NamesSameFunction(f.function, name);
      if (!name.empty() && !symbolNamesIt) f.function = name;
      if (f.inlined) {
        f.functionOffset = 0;
      } else if (Dwarf_Addr entry = 0; !name.empty() && dwarf_entrypc(functions[i], &entry) == 0 && pc >= entry + bias) {
        f.functionOffset = pc - (entry + bias);
      }
      out->push_back(f);
      // The next (outer) function stands where this one was inlined.
      Dwarf_Attribute attribute;
      Dwarf_Word fileIndex = 0, lineNumber = 0;
      if (f.inlined && files && dwarf_formudata(dwarf_attr(functions[i], DW_AT_call_file, &attribute), &fileIndex) == 0 &&
          dwarf_formudata(dwarf_attr(functions[i], DW_AT_call_line, &attribute), &lineNumber) == 0 && fileIndex < fileCount) {
        const char* file = dwarf_filesrc(files, fileIndex, nullptr, nullptr);
        frame.file = file ? file : "";
        frame.line = static_cast<int>(lineNumber);
      } else {
        frame.file.clear();
        frame.line = 0;
      }
    }
    std::free(scopes);
  }

  // A symbol's name without its version ("@@GLIBC_2.34"), demangled.
  static std::string SymbolName(const char* name) {
    std::string plain = name;
    if (const size_t at = plain.find('@'); at != std::string::npos && at > 0) plain.resize(at);
    return Demangle(plain.c_str());
  }

  static bool HasLinkageName(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
      if (dwarf_attr_integrate(die, name, &attribute)) return true;
    }
    return false;
  }

  // Whether the symbol table's demangled `qualified` ("a::b::f(int)") names
  // the function whose plain name is `plain` ("f").
  static bool NamesSameFunction(const std::string& qualified, const std::string& plain) {
    if (plain.empty() || qualified.empty()) return false;
    if (qualified == plain || qualified.rfind(plain + "(", 0) == 0) return true;
    const std::string member = "::" + plain;
    for (size_t at = qualified.find(member); at != std::string::npos; at = qualified.find(member, at + 1)) {
      const size_t end = at + member.size();
      if (end == qualified.size() || qualified[end] == '(' || qualified[end] == '<') return true;
    }
    return false;
  }

  // A function's name in the debug information: the demangled linkage name
  // (qualified, as the symbol table gives it), else the plain name.
  static std::string DieName(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
      if (const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, name, &attribute))) return Demangle(linkage);
    }
    const char* plain = dwarf_diename(die);
    return plain ? plain : "";
  }

  // The modules' files, found by build id only, reported to libdwfl at the
  // dump's bases.
  void ReportModules() {
    for (const ModuleInfo& info : dump_.modules()) {
      Module m;
      m.info = &info;
      m.name = BaseName(info.path);
      if (info.size > 0 && info.base <= UINT64_MAX - info.size) modules_.push_back(std::move(m));
    }
    std::sort(modules_.begin(), modules_.end(), [](const Module& a, const Module& b) { return a.info->base < b.info->base; });
    // Overlapping modules would make the address lookup ambiguous: the later
    // one gives way.
    std::vector<Module> kept;
    for (Module& m : modules_) {
      if (!kept.empty() && m.info->base - kept.back().info->base < kept.back().info->size) continue;
      kept.push_back(std::move(m));
    }
    modules_ = std::move(kept);
    if (!dwfl_) return;
    dwfl_report_begin(dwfl_);
    for (Module& m : modules_) {
      if (m.info->buildId.empty()) continue;
      std::optional<Fd> fd = FindFile(*m.info, &m.file, &m.found);
      if (!fd) continue;
      Dwfl_Module* module = dwfl_report_elf(dwfl_, m.name.c_str(), m.file.c_str(), fd->get(), m.info->base, false);
      if (!module) {
        m.file.clear();
        continue;
      }
      fd->release();  // libdwfl owns it now
      // The debug-information callback finds the walker through the module.
      void** userdata = nullptr;
      dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      *userdata = this;
      m.dwfl = module;
    }
    dwfl_report_end(dwfl_, nullptr, nullptr);
    for (Module& m : modules_) {
      if (!m.dwfl && m.info->buildId.empty()) m.pe = FindPeFile(*m.info, &m.file, &m.found);
      if (m.pe && m.pe->isX86()) m.peDwarf = PeDwarf::Open(*m.pe);
    }
    for (Module& m : modules_) {
      if (!m.dwfl) continue;
      m.elf = dwfl_module_getelf(m.dwfl, &m.bias);
      size_t phnum = 0;
      if (!m.elf || elf_getphdrnum(m.elf, &phnum) != 0) continue;
      for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(m.elf, static_cast<int>(i), &ph) && ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
          m.executable.push_back({m.bias + ph.p_vaddr, m.bias + ph.p_vaddr + ph.p_memsz});
        }
      }
    }
  }

  // A Windows module's file, known by the time stamp and image size its
  // record keeps: at the recorded path (a path on wine's drive Z: is a host
  // path), or in a symbol folder as DIR/name/<stamp><size>/name (the layout
  // of Windows symbol stores) or DIR/name.
  std::optional<PeImage> FindPeFile(const ModuleInfo& info, std::string* path, std::string* found) {
    std::vector<std::pair<std::string, const char*>> candidates{{info.path, "recorded path"}};
    if (info.path.size() > 2 && (info.path.compare(0, 2, "Z:") == 0 || info.path.compare(0, 2, "z:") == 0)) {
      std::string host = info.path.substr(2);
      std::replace(host.begin(), host.end(), '\\', '/');
      candidates.emplace_back(host, "recorded path");
    }
    const std::string name = BaseName(info.path);
    char key[32];
    std::snprintf(key, sizeof key, "%08X%x", info.timeDateStamp, info.size);
    for (const std::string& folder : options_.symbolDirectories) {
      candidates.emplace_back(folder + "/" + name + "/" + key + "/" + name, "symbol folder");
      candidates.emplace_back(folder + "/" + name, "symbol folder");
    }
    for (const auto& [candidate, how] : candidates) {
      if (name.empty() || candidate.empty()) continue;
      auto image = PeImage::Load(candidate);
      if (image && image->timeDateStamp() == info.timeDateStamp && image->sizeOfImage() == info.size) {
        *path = candidate;
        *found = how;
        return image;
      }
    }
    return std::nullopt;
  }

  // The module's binary: at the recorded path, in a symbol folder, from
  // debuginfod; else its debug file alone (symbols and lines, no unwind data).
  std::optional<Fd> FindFile(const ModuleInfo& info, std::string* path, std::string* found) {
    if (auto fd = OpenMatching(info.path, info.buildId)) {
      *path = info.path;
      *found = "recorded path";
      return fd;
    }
    for (const std::string& folder : options_.symbolDirectories) {
      const std::string candidate = BuildIdPath(folder, info.buildId, "");
      if (auto fd = OpenMatching(candidate, info.buildId)) {
        *path = candidate;
        *found = "symbol folder";
        return fd;
      }
    }
    if (debuginfod_) {
      char* fetched = nullptr;
      const int fd = debuginfod_find_executable(debuginfod_, info.buildId.data(), static_cast<int>(info.buildId.size()), &fetched);
      if (fd >= 0) {
        *path = fetched ? fetched : info.path;
        *found = "debuginfod";
        std::free(fetched);
        return Fd(fd);
      }
      std::free(fetched);
    }
    if (auto fd = FindDebugFile(info.buildId, path, found)) return fd;
    return std::nullopt;
  }

  std::optional<Fd> FindDebugFile(const std::vector<uint8_t>& buildId, std::string* path, std::string* found) {
    for (const std::string& folder : options_.symbolDirectories) {
      const std::string candidate = BuildIdPath(folder, buildId, ".debug");
      if (auto fd = OpenMatching(candidate, buildId)) {
        *path = candidate;
        *found = "symbol folder, debug file";
        return fd;
      }
    }
    if (debuginfod_) {
      char* fetched = nullptr;
      const int fd = debuginfod_find_debuginfo(debuginfod_, buildId.data(), static_cast<int>(buildId.size()), &fetched);
      if (fd >= 0) {
        *path = fetched ? fetched : "";
        *found = "debuginfod, debug file";
        std::free(fetched);
        return Fd(fd);
      }
      std::free(fetched);
    }
    return std::nullopt;
  }

  // libdwfl asks for a module's debug information when its file has none.
  static int FindDebugInfo(Dwfl_Module* module, void** userdata, const char*, Dwarf_Addr, const char*, const char*,
                           GElf_Word, char** debugFileName) {
    auto* self = static_cast<Impl*>(*userdata);
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    if (!self || length <= 0) return -1;
    std::string path, found;
    std::optional<Fd> fd = self->FindDebugFile(std::vector<uint8_t>(bits, bits + length), &path, &found);
    if (!fd) return -1;
    *debugFileName = ::strdup(path.c_str());
    return fd->release();
  }

  const MinidumpReader& dump_;
  SymbolOptions options_;
  DumpMemory memory_;
  std::string lastCut_;
  Abi abi_;
  Dwfl_Callbacks callbacks_{};
  char* debugInfoPath_ = nullptr;
  Dwfl* dwfl_ = nullptr;
  debuginfod_client* debuginfod_ = nullptr;
  std::vector<Module> modules_;
};

StackWalker::StackWalker(const MinidumpReader& dump, SymbolOptions options)
    : impl_(std::make_unique<Impl>(dump, std::move(options))) {}
StackWalker::~StackWalker() = default;
std::vector<size_t> StackWalker::ThreadOrder() const { return impl_->ThreadOrder(); }
std::vector<Frame> StackWalker::WalkThread(size_t threadIndex) { return impl_->Walk(threadIndex); }
std::vector<std::string> StackWalker::ModuleFileNotes() const { return impl_->ModuleFileNotes(); }
const std::string& StackWalker::LastWalkCut() const { return impl_->LastCut(); }

std::vector<Frame> WalkThread(const MinidumpReader& dump, size_t threadIndex, const SymbolOptions& options) {
  return StackWalker(dump, options).WalkThread(threadIndex);
}

}  // namespace crash::stackwalk
