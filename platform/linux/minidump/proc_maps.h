// Reading what /proc tells about a process: its mappings and small text files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/handles.h"

namespace crash::minidump {

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  bool shared = false;
  uint64_t offset = 0;
  uint64_t inode = 0;
  std::string device;
  // As the kernel prints it, " (deleted)" included.
  std::string path;

  uint64_t size() const { return end - start; }
  bool Contains(uint64_t address) const { return address >= start && address < end; }
  // The path of the mapped file without the kernel's " (deleted)" note; empty for
  // anonymous and special mappings.
  std::string FilePath() const;
  // Mappings that exist in the address space but cannot be read through
  // process_vm_readv however their permissions look.
  bool IsSpecialUnreadable() const { return path == "[vvar]" || path == "[vsyscall]" || path == "[vvar_vclock]"; }
  // Private memory backed by no file (heap, stacks, anonymous mappings): a page
  // of it that was never touched reads as zeros. A file mapping's untouched page
  // reads as the file, a shared one's as whatever another process put there.
  bool IsPrivateAnonymous() const;
};

// Parses the text of /proc/<pid>/maps; malformed lines are skipped.
std::vector<Mapping> ParseMaps(const std::string& text);

// The whole content of a (/proc) file; nullopt with errno set when it cannot be
// opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t limit = 64 << 20);

// The mapping that contains the address, or null.
const Mapping* FindMapping(const std::vector<Mapping>& maps, uint64_t address);

// Which pages of a process's private anonymous memory were never touched:
// neither present nor swapped out, as /proc/<pid>/pagemap tells. Those read as
// zeros, so a copy of the memory need not read or store them. Every other page
// counts as touched, and so does everything when the page map cannot be read.
class UntouchedPages {
 public:
  // `pagemap`: the process's /proc/<pid>/pagemap (or that of one of its tasks).
  UntouchedPages(const std::string& pagemap, const std::vector<Mapping>& maps);
  // From the page-aligned `address` on, up to `end`: whether the pages are
  // untouched, and how many bytes on they stay as the first one is.
  struct Run {
    bool untouched = false;
    uint64_t bytes = 0;
  };
  Run RunAt(uint64_t address, uint64_t end);

 private:
  bool LoadWindow(uint64_t address);

  linux_impl::Fd pagemap_;
  std::vector<Mapping> anonymous_;  // the private anonymous mappings, in order
  uint64_t windowStart_ = 0;        // address of the first cached entry
  std::vector<uint64_t> window_;    // cached page map entries
};

}  // namespace crash::minidump
