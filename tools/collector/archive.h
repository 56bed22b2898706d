// The report's files on disk: the archive as it arrived, written durably, and
// its entries unpacked within bounds into the report's own folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crash::collector {

// Writes `bytes` as `path` (owner-only), synced to disk, by way of a
// temporary name in the same folder; the folder is synced too. False with
// the reason.
bool WriteFileDurably(const std::string& path, const std::string& bytes, std::string* error);
// Syncs a folder's entries (names created or removed in it) to disk.
bool SyncFolder(const std::string& path, std::string* error);

struct UnpackLimits {
  size_t maxEntries = 256;
  uint64_t maxTotalBytes = uint64_t{4} << 30;  // a full-memory dump may be large
  // An entry may grow past its compressed size this many times, once it is
  // larger than `ratioFloor`: small files and ordinary dumps compress well,
  // gigabytes from a few kilobytes are a bomb. The total bound is the last
  // word either way.
  uint64_t maxRatio = 100;
  uint64_t ratioFloor = uint64_t{64} << 20;
};

struct UnpackedFile {
  std::string name;  // as in the archive, known to stay inside the folder
  uint64_t size = 0;
};

// Unpacks the zip archive at `archive` into the existing folder `into`,
// every file and folder synced. A name that would leave the folder (absolute, "..", a
// drive letter, a backslash), too many entries, or more bytes than the limits
// allow stop it: false with the reason; files written so far stay (the
// caller removes the folder).
bool UnpackArchive(const std::string& archive, const std::string& into, const UnpackLimits& limits,
                   std::vector<UnpackedFile>* files, std::string* error);

// Whether an entry's name stays inside the folder it is unpacked into.
bool IsSafeEntryName(const std::string& name);

}  // namespace crash::collector
