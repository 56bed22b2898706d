/*
 * Finds the GNU build id of a 64-bit little-endian ELF image through a reader the caller supplies.
 * The note areas named by the program headers are tried first, then, for file layout, those named
 * by the section headers. Counts and sizes taken from the image are bounded before a buffer is
 * made from them. An empty result covers both a missing id and a failed read.
 */
#include "platform/linux/minidump/elf_build_id.h"

#include <elf.h>

#include <cstring>

namespace crash::minidump {

namespace {

constexpr uint32_t kGnuBuildIdType = 3;  // NT_GNU_BUILD_ID
constexpr size_t kMaxNoteBytes = 64 * 1024;
constexpr size_t kMaxHeaders = 512;

uint64_t Align4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

// Walks one note area and returns the GNU build id in it, if any.
std::vector<uint8_t> BuildIdInNotes(const ImageReader& read, uint64_t offset, uint64_t size) {
  if (size == 0 || size > kMaxNoteBytes) return {};
  std::vector<uint8_t> notes(size);
  if (!read(offset, notes.data(), notes.size())) return {};
  uint64_t pos = 0;
  while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr note;
    std::memcpy(&note, notes.data() + pos, sizeof note);
    uint64_t nameAt = pos + sizeof note;
    uint64_t descAt = nameAt + Align4(note.n_namesz);
    uint64_t next = descAt + Align4(note.n_descsz);
    // The first test keeps the subtraction in the second from wrapping. With a 4-byte name and a
    // 20-byte descriptor at pos 0, the name is at 12, the descriptor at 16 and the next note at
    // 36.
    if (descAt > notes.size() || note.n_descsz > notes.size() - descAt) break;
    if (note.n_type == kGnuBuildIdType && note.n_namesz == 4 && std::memcmp(notes.data() + nameAt, "GNU", 4) == 0 &&
        note.n_descsz > 0) {
      return std::vector<uint8_t>(notes.begin() + static_cast<ptrdiff_t>(descAt),
                                  notes.begin() + static_cast<ptrdiff_t>(descAt + note.n_descsz));
    }
    pos = next;
  }
  return {};
}

bool ReadHeader(const ImageReader& read, Elf64_Ehdr* header) {
  if (!read(0, header, sizeof *header)) return false;
  return std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64 &&
         header->e_ident[EI_DATA] == ELFDATA2LSB;
}

}  // namespace

bool IsElf64(const ImageReader& read) {
  Elf64_Ehdr header;
  return ReadHeader(read, &header);
}

std::vector<uint8_t> ReadBuildId(const ImageReader& read, bool fileLayout) {
  Elf64_Ehdr header;
  if (!ReadHeader(read, &header)) return {};
  if (header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum > 0 && header.e_phnum <= kMaxHeaders) {
    std::vector<Elf64_Phdr> phdrs(header.e_phnum);
    if (read(header.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr))) {
      uint64_t firstLoad = 0;
      bool haveLoad = false;
      for (const auto& ph : phdrs) {
        if (ph.p_type == PT_LOAD && !haveLoad) {
          // The address at which file offset 0 would lie. With p_vaddr 0x401000 and p_offset
          // 0x1000 it is 0x400000, so a note at 0x4002c4 is read at 0x2c4 from the image start.
          firstLoad = ph.p_vaddr - ph.p_offset;
          haveLoad = true;
        }
      }
      for (const auto& ph : phdrs) {
        if (ph.p_type != PT_NOTE) continue;
        uint64_t at = fileLayout ? ph.p_offset : ph.p_vaddr - firstLoad;
        auto id = BuildIdInNotes(read, at, fileLayout ? ph.p_filesz : ph.p_memsz);
        if (!id.empty()) return id;
      }
    }
  }
  // Section headers are located by file offset and need not be part of a loaded image, so the
  // search goes on for file layout alone.
  if (!fileLayout) return {};
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > kMaxHeaders * 8) return {};
  std::vector<Elf64_Shdr> shdrs(header.e_shnum);
  if (!read(header.e_shoff, shdrs.data(), shdrs.size() * sizeof(Elf64_Shdr))) return {};
  for (const auto& sh : shdrs) {
    if (sh.sh_type != SHT_NOTE) continue;
    auto id = BuildIdInNotes(read, sh.sh_offset, sh.sh_size);
    if (!id.empty()) return id;
  }
  return {};
}

}  // namespace crash::minidump
