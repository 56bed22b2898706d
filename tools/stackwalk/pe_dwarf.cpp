/*
 * Wraps the DWARF sections of a PE image in a small ELF file built in a byte vector, then opens
 * that vector with libelf and libdw. MakeElf lays the parts out front to back, noting each offset
 * as it goes, and fills in the ELF header last. PeDwarf::Open picks the 32-bit or 64-bit layout
 * and keeps the vector beside the handles that read from it; the destructor releases those handles
 * from the outermost user inwards.
 */
#include "tools/stackwalk/pe_dwarf.h"

#include <elf.h>
#include <gelf.h>

#include <cstring>
#include <set>
#include <string>

namespace crash::stackwalk {
namespace {

// The sections handed on: call-frame information, and the debug information
// a function's name and line come from.
bool Wanted(const std::string& name) { return name == ".eh_frame" || name.rfind(".debug_", 0) == 0; }

template <typename T>
void Append(std::vector<char>* out, const T& value) {
  const char* bytes = reinterpret_cast<const char*>(&value);
  out->insert(out->end(), bytes, bytes + sizeof value);
}

void Align(std::vector<char>* out, size_t alignment) {
  while (out->size() % alignment) out->push_back(0);
}

// An ELF executable image of the class of the PE file's CPU, holding the
// sections at their linked addresses: header, section bytes, names, headers.
template <typename Ehdr, typename Shdr>
std::vector<char> MakeElf(const PeImage& image, uint16_t machine, unsigned char elfClass) {
  struct Placed {
    std::string name;
    PeImage::SectionData data;
  };
  std::vector<Placed> sections;
  std::set<std::string> seen;
  for (const std::string& name : image.SectionNames()) {
    // A repeated name is taken once: SectionNamed returns the first section of that name, so a
    // second pass would copy the same bytes again.
    if (!Wanted(name) || !seen.insert(name).second) continue;
    if (auto data = image.SectionNamed(name)) sections.push_back({name, *data});
  }
  if (sections.empty()) return {};
  // Room for the header, which is written at the end, when the offset of the section headers is
  // known.
  std::vector<char> out(sizeof(Ehdr), 0);
  std::vector<size_t> offsets;
  for (const Placed& s : sections) {
    Align(&out, 8);
    offsets.push_back(out.size());
    out.insert(out.end(), reinterpret_cast<const char*>(s.data.bytes), reinterpret_cast<const char*>(s.data.bytes) + s.data.size);
  }
  // Offset 0 must be the empty name, which the null section uses. If .eh_frame comes first its
  // name is at 1, and the next one at 1 + 10 = 11.
  std::string names(1, '\0');
  std::vector<size_t> nameAt;
  for (const Placed& s : sections) {
    nameAt.push_back(names.size());
    names += s.name + '\0';
  }
  const size_t namesAt = names.size();
  names += std::string(".shstrtab") + '\0';
  const size_t namesOffset = out.size();
  out.insert(out.end(), names.begin(), names.end());
  Align(&out, 8);
  const size_t headersAt = out.size();
  Append(&out, Shdr{});  // the null section
  for (size_t i = 0; i < sections.size(); ++i) {
    Shdr h{};
    h.sh_name = static_cast<uint32_t>(nameAt[i]);
    h.sh_type = SHT_PROGBITS;
    const bool loaded = sections[i].name == ".eh_frame";
    h.sh_flags = loaded ? SHF_ALLOC : 0;
    // .eh_frame can encode pointers relative to their own position, so it needs its linked address
    // for them to resolve.
    h.sh_addr = loaded ? static_cast<decltype(h.sh_addr)>(image.imageBase() + sections[i].data.rva) : 0;
    h.sh_offset = offsets[i];
    h.sh_size = sections[i].data.size;
    h.sh_addralign = 1;
    Append(&out, h);
  }
  Shdr strtab{};
  strtab.sh_name = static_cast<uint32_t>(namesAt);
  strtab.sh_type = SHT_STRTAB;
  strtab.sh_offset = namesOffset;
  strtab.sh_size = names.size();
  strtab.sh_addralign = 1;
  Append(&out, strtab);

  Ehdr e{};
  std::memcpy(e.e_ident, ELFMAG, SELFMAG);
  e.e_ident[EI_CLASS] = elfClass;
  e.e_ident[EI_DATA] = ELFDATA2LSB;
  e.e_ident[EI_VERSION] = EV_CURRENT;
  e.e_type = ET_EXEC;
  e.e_machine = machine;
  e.e_version = EV_CURRENT;
  e.e_ehsize = sizeof(Ehdr);
  e.e_shoff = headersAt;
  e.e_shentsize = sizeof(Shdr);
  // The extra two are the null section and the name table. With three copied sections, those are 1
  // to 3, the name table is 4 and the count is 5.
  e.e_shnum = static_cast<uint16_t>(sections.size() + 2);
  e.e_shstrndx = static_cast<uint16_t>(sections.size() + 1);
  std::memcpy(out.data(), &e, sizeof e);
  return out;
}

}  // namespace

std::unique_ptr<PeDwarf> PeDwarf::Open(const PeImage& image) {
  std::unique_ptr<PeDwarf> result(new PeDwarf());
  result->imageBase_ = image.imageBase();
  result->elfImage_ = image.isX86() ? MakeElf<Elf32_Ehdr, Elf32_Shdr>(image, EM_386, ELFCLASS32)
                                    : MakeElf<Elf64_Ehdr, Elf64_Shdr>(image, EM_X86_64, ELFCLASS64);
  if (result->elfImage_.empty()) return nullptr;
  // libelf requires this call before any other use of the library.
  elf_version(EV_CURRENT);
  // libelf reads the vector in place, so it must not be resized or freed while elf_ is open.
  result->elf_ = elf_memory(result->elfImage_.data(), result->elfImage_.size());
  if (!result->elf_) return nullptr;
  result->ehCfi_ = dwarf_getcfi_elf(result->elf_);
  result->dwarf_ = dwarf_begin_elf(result->elf_, DWARF_C_READ, nullptr);
  if (result->dwarf_) result->debugCfi_ = dwarf_getcfi(result->dwarf_);
  // Either source is enough. On the early returns the destructor closes whatever was opened, as
  // the handles start out null.
  if (!result->ehCfi_ && !result->dwarf_) return nullptr;
  return result;
}

PeDwarf::~PeDwarf() {
  if (ehCfi_) dwarf_cfi_end(ehCfi_);
  if (dwarf_) dwarf_end(dwarf_);  // ends its own .debug_frame table
  if (elf_) elf_end(elf_);
}

}  // namespace crash::stackwalk
