// The stack walker's reader of Windows module files on a fuzzed file: its
// symbols are looked up and its unwind data run over a stack made of the input
// itself (x86-64), or its DWARF call-frame rules and debug information looked
// up at every 16 bytes of the image (x86).
//
// Checked beyond memory safety: a symbol's offset never reaches below the
// image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "tools/stackwalk/pe_dwarf.h"
#include "tools/stackwalk/pe_image.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "pe_image_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using crash::stackwalk::PeImage;
  const auto image = PeImage::Parse(std::vector<uint8_t>(data, data + size));
  if (!image) return 0;
  constexpr uint64_t kBase = 0x140000000, kStack = 0x10000;
  // The stack is the input's bytes, read as little-endian words.
  const auto read8 = [data, size](uint64_t address) -> std::optional<uint64_t> {
    if (address < kStack || address - kStack > size || size - (address - kStack) < 8) return std::nullopt;
    uint64_t value = 0;
    std::memcpy(&value, data + (address - kStack), 8);
    return value;
  };
  for (uint32_t rva = 0; rva < image->sizeOfImage() && rva < (1u << 20); rva += 0x40) {
    if (const auto symbol = image->SymbolAt(rva); symbol && symbol->offset > rva) Fail("a symbol before the image");
    crash::stackwalk::PeRegisters registers;
    for (int i = 0; i < 17; ++i) {
      registers.value[i] = kStack + 8 * i;
      registers.known[i] = true;
    }
    registers.value[16] = kBase + rva;
    crash::stackwalk::UnwindPeFrame(*image, kBase, &registers, read8);
  }
  // An x86 image's DWARF call-frame rules, as libdw reads them from the
  // sections the file names.
  if (image->isX86()) {
    if (const auto dwarf = crash::stackwalk::PeDwarf::Open(*image)) {
      for (uint32_t rva = 0; rva < image->sizeOfImage() && rva < (1u << 20); rva += 0x10) {
        for (Dwarf_CFI* cfi : {dwarf->ehCfi(), dwarf->debugCfi()}) {
          Dwarf_Frame* frame = nullptr;
          if (!cfi || dwarf_cfi_addrframe(cfi, dwarf->LinkedAddress(rva), &frame) != 0) continue;
          Dwarf_Op* ops = nullptr;
          size_t count = 0;
          (void)dwarf_frame_cfa(frame, &ops, &count);
          for (int regno = 0; regno < 9; ++regno) {
            Dwarf_Op mem[3];
            (void)dwarf_frame_register(frame, regno, mem, &ops, &count);
          }
          std::free(frame);
        }
        // And the debug information that names the frames.
        Dwarf_Die unit;
        if (dwarf->dwarf() && dwarf_addrdie(dwarf->dwarf(), dwarf->LinkedAddress(rva), &unit)) {
          Dwarf_Die* scopes = nullptr;
          const int count = dwarf_getscopes(&unit, dwarf->LinkedAddress(rva), &scopes);
          for (int i = 0; i < count; ++i) (void)dwarf_diename(&scopes[i]);
          std::free(scopes);
          (void)dwarf_getsrc_die(&unit, dwarf->LinkedAddress(rva));
        }
      }
    }
  }
  return 0;
}
