// A stand-in client: lays out the custom dump item and script-runtime
// variables below 4 GiB, as a 32-bit client would hold them, prints their
// addresses and waits until its standard input closes.
//
//   context_client_helper PYTHON_TEXT [KEY=VALUE ...]
//
// "\0" in a value stands for a NUL byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Arena {
  uint8_t* base;
  size_t used = 0;

  uint32_t Place(const void* bytes, size_t size) {
    // Rounds up to a multiple of 16, so 17 becomes 32 and the integers placed later are aligned.
    used = (used + 15) & ~size_t{15};
    // An empty vector may return a null data pointer, so nothing is copied for size 0. The caller
    // still gets an address.
    if (size > 0) std::memcpy(base + used, bytes, size);
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + used));
    used += size;
    return address;
  }
  uint32_t PlaceUint32(uint32_t value) { return Place(&value, sizeof value); }  // little-endian host
};

// Program arguments cannot contain a NUL byte, so the two characters backslash and 0 stand in for
// it: a\0b shrinks from four characters to three bytes. Other backslashes are kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
      out += '\0';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  constexpr size_t kArenaSize = 1 << 20;
  // MAP_32BIT keeps the mapping at a low address on x86-64, so the cast to 32 bits in Place loses
  // nothing.
  void* memory = ::mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (memory == MAP_FAILED) return 3;
  Arena arena{static_cast<uint8_t*>(memory)};

  std::vector<uint8_t> lengths;
  std::vector<char> keys;
  std::string values;
  for (int i = 2; i < argc; ++i) {
    const std::string item = argv[i];
    const size_t eq = item.find('=');
    // A key of at most 31 characters leaves a NUL at the end of its slot. The split is at the
    // first equals sign, so the value may contain more of them.
    if (eq == std::string::npos || eq > 31) return 2;
    char slot[32] = {};
    std::memcpy(slot, item.data(), eq);
    keys.insert(keys.end(), slot, slot + sizeof slot);
    const std::string value = Unescape(item.substr(eq + 1));
    const auto length = static_cast<uint32_t>(value.size());
    lengths.insert(lengths.end(), reinterpret_cast<const uint8_t*>(&length),
                   reinterpret_cast<const uint8_t*>(&length) + 4);
    // Values are joined without separators, and their starts follow from the lengths.
    values += value;
  }
  const std::string python = argv[1];

  // The arrays are placed first because the variables below store their addresses.
  const uint32_t lengthArray = arena.Place(lengths.data(), lengths.size());
  const uint32_t keyList = arena.Place(keys.data(), keys.size());
  const uint32_t valueList = arena.Place(values.data(), values.size());
  const uint32_t pythonText = arena.Place(python.data(), python.size());

  const uint32_t itemCountAddr = arena.PlaceUint32(static_cast<uint32_t>(argc - 2));
  const uint32_t itemValueLenAddr = arena.PlaceUint32(lengthArray);
  const uint32_t itemKeyListPtrAddr = arena.PlaceUint32(keyList);
  const uint32_t itemValueListAddr = arena.PlaceUint32(valueList);
  const uint32_t pythonInfoLenAddr = arena.PlaceUint32(static_cast<uint32_t>(python.size()));
  const uint32_t pythonInfoAddr = arena.PlaceUint32(pythonText);

  std::printf("%u %u %u %u %u %u\n", pythonInfoAddr, pythonInfoLenAddr, itemValueListAddr, itemKeyListPtrAddr,
              itemValueLenAddr, itemCountAddr);
  // Output to a pipe is buffered, so without the flush a parent could wait for the addresses while
  // this process waits for input.
  std::fflush(stdout);

  char byte;
  // Input bytes are discarded. The memory stays readable until end of input or a read error ends
  // the loop.
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
