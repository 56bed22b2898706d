// A Windows module file, x86-64 (PE32+) or x86 (PE32), as the stack walker
// needs it: its identity (time stamp and image size, as a dump's module record
// keeps them), the functions of its COFF symbol table and export table, its
// unwind data (x86-64: .pdata/.xdata; x86 builds of GCC carry DWARF call-frame
// information in .eh_frame and .debug_frame sections instead), its sections
// by name and its bytes at an image offset. Everything is checked
// against the file, so a damaged file gives no symbols, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crash::stackwalk {

class PeImage {
 public:
  // Parses the file's bytes; nullopt for anything but a PE32+ x86-64 or a
  // PE32 x86 image.
  static std::optional<PeImage> Parse(std::vector<uint8_t> bytes);
  static std::optional<PeImage> Load(const std::string& path);

  uint32_t timeDateStamp() const { return timeDateStamp_; }
  uint32_t sizeOfImage() const { return sizeOfImage_; }
  bool isX86() const { return x86_; }
  // The address the image was linked for: absolute addresses in its DWARF
  // sections are relative to it.
  uint64_t imageBase() const { return imageBase_; }

  struct SectionData {
    uint32_t rva = 0;
    const uint8_t* bytes = nullptr;  // what the file holds of it
    size_t size = 0;
  };
  // The section named `name` (long names resolved through the COFF string
  // table, as GNU linkers write ".debug_frame"); nullopt without one.
  std::optional<SectionData> SectionNamed(const std::string& name) const;
  std::vector<std::string> SectionNames() const;

  struct Symbol {
    std::string name;
    uint32_t offset = 0;  // from the function's start
  };
  // The function holding the image offset `rva`: the closest symbol at or
  // below it in an executable section (COFF symbols, else exports).
  std::optional<Symbol> SymbolAt(uint32_t rva) const;

  // The image's bytes at `rva` (only those the file holds); false past them.
  bool Read(uint32_t rva, void* out, size_t size) const;
  bool Executable(uint32_t rva) const;

  struct RuntimeFunction {
    uint32_t begin = 0, end = 0, unwindInfo = 0;
  };
  // The .pdata entry whose function holds `rva`.
  std::optional<RuntimeFunction> FunctionAt(uint32_t rva) const;

 private:
  struct Section {
    uint32_t virtualAddress = 0, virtualSize = 0, rawSize = 0, rawOffset = 0, characteristics = 0;
    std::string name;
  };
  struct Function {
    uint32_t rva = 0;
    std::string name;
  };
  std::string SectionName(const uint8_t* header, uint32_t symbolPointer, uint32_t symbolCount) const;
  std::string PlainName(std::string name) const;
  void ReadCoffSymbols(uint32_t pointer, uint32_t count);
  void ReadExports(uint32_t rva, uint32_t size);
  void ReadRuntimeFunctions(uint32_t rva, uint32_t size);
  bool ReadU32(uint32_t rva, uint32_t* out) const;

  std::vector<uint8_t> bytes_;
  uint32_t timeDateStamp_ = 0;
  uint32_t sizeOfImage_ = 0;
  bool x86_ = false;
  uint64_t imageBase_ = 0;
  std::vector<Section> sections_;
  std::vector<Function> functions_;  // sorted by rva
  std::vector<RuntimeFunction> runtimeFunctions_;  // sorted by begin
};

// The caller's registers from an x86-64 Windows function's unwind data.
// Registers are indexed by DWARF numbers (rax rdx rcx rbx rsi rdi rbp rsp
// r8..r15, 16 for rip). False when the unwind data is damaged or memory is
// missing. A function without a .pdata entry is a leaf: its return address
// lies at rsp.
struct PeRegisters {
  uint64_t value[17] = {};
  bool known[17] = {};
};
bool UnwindPeFrame(const PeImage& image, uint64_t base, PeRegisters* registers,
                   const std::function<std::optional<uint64_t>(uint64_t address)>& read8);

}  // namespace crash::stackwalk
