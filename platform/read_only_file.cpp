/*
 * Moving a file hands over its handle and leaves the source closed with size 0, so only one object
 * closes it.
 */
#include "platform/read_only_file.h"

#include <utility>

namespace crash {

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept { *this = std::move(other); }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace crash
