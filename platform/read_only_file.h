// A regular file opened for reading at any offset, by its UTF-8 path: what a
// reader of untrusted files needs, and nothing that could change the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace crash {

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile() { Close(); }
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path`; false with the reason in `*error` ("cannot open PATH: why",
  // or "not a regular file" for a device, a pipe or a folder).
  bool Open(const std::string& path, std::string* error);
  void Close();

  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Exactly `size` bytes at `offset`; false when they are not all there.
  bool ReadAt(uint64_t offset, void* out, size_t size) const;

 private:
  intptr_t handle_ = -1;  // the descriptor, or the system's handle; -1: closed
  uint64_t size_ = 0;
};

}  // namespace crash
