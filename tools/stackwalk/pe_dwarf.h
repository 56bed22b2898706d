// The DWARF sections a Windows module built by GCC carries (mingw-w64 x86
// builds: .eh_frame always, .debug_frame and .debug_info/.debug_line with
// -g), handed to elfutils' libdw as an ELF image made in memory.
//
// Why libdw and not a call-frame reader of our own or LLVM's DWARF library:
// libdw is already the walker's reader of ELF modules' call-frame information
// (the same code applies the rules of both kinds of module), it is fuzzed
// upstream and reports damaged input as errors, and it adds no dependency.
// LLVM 14's DebugInfoDWARF reads COFF+DWARF directly but would add a large
// library whose error paths on hostile input end in fatal errors, to a tool
// that walks every upload. The ELF image only names the sections and places
// them at the addresses the PE file links them to (its image base plus their
// RVA); the bytes are the file's, bounds-checked by PeImage.
#pragma once

#include <elfutils/libdw.h>
#include <libelf.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/stackwalk/pe_image.h"

namespace crash::stackwalk {

class PeDwarf {
 public:
  // Nullptr when the image carries neither call-frame nor debug information.
  static std::unique_ptr<PeDwarf> Open(const PeImage& image);
  ~PeDwarf();
  PeDwarf(const PeDwarf&) = delete;
  PeDwarf& operator=(const PeDwarf&) = delete;

  // The address in the DWARF data of image offset `rva`.
  uint64_t LinkedAddress(uint32_t rva) const { return imageBase_ + rva; }
  // .eh_frame's and .debug_frame's tables; null where the file has none.
  Dwarf_CFI* ehCfi() const { return ehCfi_; }
  Dwarf_CFI* debugCfi() const { return debugCfi_; }
  // The debug information (.debug_info and the sections it refers to); null
  // without.
  Dwarf* dwarf() const { return dwarf_; }

 private:
  PeDwarf() = default;

  std::vector<char> elfImage_;  // the ELF image libelf reads; lives as long as elf_
  Elf* elf_ = nullptr;
  Dwarf* dwarf_ = nullptr;
  Dwarf_CFI* ehCfi_ = nullptr;
  Dwarf_CFI* debugCfi_ = nullptr;
  uint64_t imageBase_ = 0;
};

}  // namespace crash::stackwalk
