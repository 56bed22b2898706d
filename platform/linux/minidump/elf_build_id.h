// The build id of an ELF image, the key by which a debugger finds the exact
// binary and its symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace crash::minidump {

// Reads `size` bytes at `offset` of the image; false when they are not all there.
using ImageReader = std::function<bool(uint64_t offset, void* out, size_t size)>;

// Whether the image starts with a 64-bit little-endian ELF header.
bool IsElf64(const ImageReader& read);

// The descriptor of the GNU build-id note, found through the program headers
// (`fileLayout`: offsets are file offsets) or, for an image in memory, through
// the virtual addresses relative to the first loadable segment. Section headers
// are the fallback for files. Empty when the image has none.
std::vector<uint8_t> ReadBuildId(const ImageReader& read, bool fileLayout);

}  // namespace crash::minidump
