// Reading what /proc tells about a process: its mappings and small text files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crash::minidump {

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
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
};

// Parses the text of /proc/<pid>/maps; malformed lines are skipped.
std::vector<Mapping> ParseMaps(const std::string& text);

// The whole content of a (/proc) file; nullopt with errno set when it cannot be
// opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t limit = 64 << 20);

// The mapping that contains the address, or null.
const Mapping* FindMapping(const std::vector<Mapping>& maps, uint64_t address);

}  // namespace crash::minidump
