/*
 * Puts report data on disk so that a true result means it was synced, and reports a failure as
 * false with the reason in `error`. Single files are written under a temporary name, synced, then
 * renamed; archives are unpacked entry by entry with minizip, each name checked before a path is
 * built from it and the output bytes counted as they come. Both ways end by syncing the folders
 * that received names. File handles and the zip handle are owned by scope objects, so an early
 * return releases them.
 */
#include "tools/collector/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace crash::collector {
namespace {

// Sole owner of a descriptor, where a negative value means none. Copying is deleted because two
// owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so a failing close is seen.
  bool Close() {
    const int fd = fd_;
    // Cleared before the close, whatever its result, so the destructor cannot close a number that
    // may since have been reused.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted write
// is retried; a result of 0 counts as failure, which keeps the loop from spinning. Size 0 succeeds
// without a write.
bool WriteAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads errno as it stands, so it has to run before any cleanup call that could change it.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// "a/b.zip" gives "a", "b.zip" gives "." and "/b.zip" gives "/".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};

// Makes the folders of an entry's name; each one made joins `made`.
bool MakeFolders(const std::string& root, const std::string& relative, std::set<std::string>& made,
                 std::string* error) {
  // Each slash ends one folder, parents first: "a/b/c.txt" makes "a", then "a/b", and leaves
  // "c.txt" to the caller.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    const std::string folder = root + "/" + relative.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) == 0) {
      made.insert(folder);
    } else if (errno != EEXIST) {
      *error = Reason("cannot make " + folder);
      return false;
    }
  }
  return true;
}

}  // namespace

bool SyncFolder(const std::string& path, std::string* error) {
  // A descriptor opened for reading is enough for fsync; O_DIRECTORY makes the open fail on
  // anything but a folder.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    *error = Reason("cannot sync " + path);
    return false;
  }
  return true;
}

bool WriteFileDurably(const std::string& path, const std::string& bytes, std::string* error) {
  const std::string temporary = path + ".partial";
  {
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      *error = Reason("cannot create " + temporary);
      return false;
    }
    // The content must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!WriteAll(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0 || !fd.Close()) {
      *error = Reason("cannot write " + temporary);
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = Reason("cannot name " + path);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts only once the folder is synced. If this fails the result is false,
  // though the file already stands under its final name.
  return SyncFolder(FolderOf(path), error);
}

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  // Unsigned, because as a signed char a UTF-8 byte such as 0xC3 would be negative and be refused
  // as a control character.
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  size_t start = 0;
  for (;;) {
    // Checks the name part by part: "a/../b" passes "a" and fails at "..", while "a..b" is an
    // ordinary part.
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part is a doubled or trailing slash: a folder entry, not a file.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool UnpackArchive(const std::string& archive, const std::string& into, const UnpackLimits& limits,
                   std::vector<UnpackedFile>* files, std::string* error) {
  std::unique_ptr<void, ZipCloser> zip(unzOpen64(archive.c_str()));
  if (!zip) {
    *error = "the archive is not a readable zip file";
    return false;
  }
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) {
    *error = "the archive's directory cannot be read";
    return false;
  }
  // An early refusal by the count the archive declares; the loop checks again by the files really
  // unpacked.
  if (global.number_entry > limits.maxEntries) {
    *error = "the archive has " + std::to_string(global.number_entry) + " entries, more than " +
             std::to_string(limits.maxEntries);
    return false;
  }
  uint64_t total = 0;
  // The target folder is in from the start, since files without a folder of their own get their
  // names there.
  std::set<std::string> folders = {into};
  std::vector<char> buffer(1 << 16);
  for (int step = unzGoToFirstFile(zip.get()); step != UNZ_END_OF_LIST_OF_FILE; step = unzGoToNextFile(zip.get())) {
    if (step != UNZ_OK) {
      *error = "the archive's directory is damaged";
      return false;
    }
    unz_file_info64 info{};
    // The last byte stays zero, so a name cut at 511 bytes is still terminated, and at that length
    // it cannot pass IsSafeEntryName.
    char nameBuffer[512] = {};
    if (unzGetCurrentFileInfo64(zip.get(), &info, nameBuffer, sizeof nameBuffer - 1, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      *error = "an entry of the archive cannot be read";
      return false;
    }
    const std::string name(nameBuffer);
    if (!name.empty() && name.back() == '/') continue;  // a folder; made with its files
    if (!IsSafeEntryName(name)) {
      *error = "the entry name \"" + name + "\" would leave the report's folder";
      return false;
    }
    // Counts what `files` already holds, so the caller should pass it empty.
    if (files->size() >= limits.maxEntries) {
      *error = "the archive has more than " + std::to_string(limits.maxEntries) + " entries";
      return false;
    }
    if (!MakeFolders(into, name, folders, error)) return false;
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
      *error = "the entry " + name + " cannot be unpacked";
      return false;
    }
    const std::string path = into + "/" + name;
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      unzCloseCurrentFile(zip.get());
      *error = Reason("cannot create " + path);
      return false;
    }
    // The sizes in the archive's directory are the sender's word: the bytes
    // that come out are counted, and the limits hold for them.
    uint64_t size = 0;
    for (;;) {
      const int n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
      if (n == 0) break;
      if (n < 0) {
        unzCloseCurrentFile(zip.get());
        *error = "the entry " + name + " is damaged";
        return false;
      }
      size += static_cast<uint64_t>(n);
      total += static_cast<uint64_t>(n);
      // Checked before the write, so the chunk that crosses the limit never reaches the disk.
      // `total` runs over all entries.
      if (total > limits.maxTotalBytes) {
        unzCloseCurrentFile(zip.get());
        *error = "the archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes";
        return false;
      }
      // With the default limits, an entry of 1,000,000 compressed bytes is refused once its output
      // reaches 101,000,000: the division drops the remainder and must exceed 100. The lower bound
      // of 1 avoids dividing by zero when the directory gives a compressed size of 0.
      if (size > limits.ratioFloor && size / std::max<uint64_t>(info.compressed_size, 1) > limits.maxRatio) {
        unzCloseCurrentFile(zip.get());
        *error = "the entry " + name + " unpacks to more than " + std::to_string(limits.maxRatio) +
                 " times its compressed size";
        return false;
      }
      if (!WriteAll(fd.get(), buffer.data(), static_cast<size_t>(n))) {
        unzCloseCurrentFile(zip.get());
        *error = Reason("cannot write " + path);
        return false;
      }
    }
    // A damaged entry shows as a checksum error when it is closed.
    if (unzCloseCurrentFile(zip.get()) != UNZ_OK) {
      *error = "the entry " + name + " fails its checksum";
      return false;
    }
    if (::fsync(fd.get()) != 0 || !fd.Close()) {
      *error = Reason("cannot write " + path);
      return false;
    }
    // Listed only after checksum, sync and close have succeeded, with the counted size and not the
    // declared one.
    files->push_back({name, size});
  }
  // The entries' names are on disk too, in every folder that got one.
  for (const std::string& folder : folders) {
    if (!SyncFolder(folder, error)) return false;
  }
  return true;
}

}  // namespace crash::collector
