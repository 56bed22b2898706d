/*
 * Turns the text of a process's maps file into Mapping records and tells which mapping holds an
 * address and how far its pages stay touched or untouched. ParseMaps keeps the order of the text,
 * and FindMapping's binary search relies on that order. UntouchedPages copies the private
 * anonymous mappings and caches their page map entries in a window; RunAt answers from the window
 * and has LoadWindow refill it when the address lies outside. When no entry can be read, the
 * answer is "touched", so the caller reads the memory itself.
 */
#include "platform/linux/minidump/proc_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "platform/linux/handles.h"

namespace crash::minidump {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr uint64_t kPageSize = 4096;

// Sixteen digits fill 64 bits exactly, so the length check keeps the shift from losing high bits.
// "2f" gives 2 * 16 + 15 = 47. On failure `value` is not written.
bool ParseHex(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    result = (result << 4) | static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

// Splits off the next space-separated field.
std::string_view NextField(std::string_view* rest) {
  size_t begin = rest->find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    *rest = {};
    return {};
  }
  rest->remove_prefix(begin);
  size_t end = rest->find(' ');
  std::string_view field = rest->substr(0, end);
  // The separating space stays in `rest`, and the next call skips it together with any padding.
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
  return field;
}

std::optional<Mapping> ParseLine(std::string_view line) {
  Mapping m;
  std::string_view rest = line;
  std::string_view range = NextField(&rest);
  std::string_view perms = NextField(&rest);
  std::string_view offset = NextField(&rest);
  std::string_view device = NextField(&rest);
  std::string_view inode = NextField(&rest);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || perms.size() < 4) return std::nullopt;
  if (!ParseHex(range.substr(0, dash), &m.start) || !ParseHex(range.substr(dash + 1), &m.end)) return std::nullopt;
  // An empty or reversed range is dropped here, so size() of a parsed mapping cannot wrap below
  // zero.
  if (m.end <= m.start || !ParseHex(offset, &m.offset)) return std::nullopt;
  m.readable = perms[0] == 'r';
  m.writable = perms[1] == 'w';
  m.executable = perms[2] == 'x';
  m.shared = perms[3] == 's';
  m.device = std::string(device);
  m.inode = 0;
  for (char c : inode) {
    if (c < '0' || c > '9') return std::nullopt;
    m.inode = m.inode * 10 + static_cast<uint64_t>(c - '0');
  }
  // The path is the whole remainder, not a NextField: "/opt/my app/lib.so" would otherwise be cut
  // at its first space.
  size_t pathBegin = rest.find_first_not_of(' ');
  if (pathBegin != std::string_view::npos) m.path = std::string(rest.substr(pathBegin));
  return m;
}

}  // namespace

bool Mapping::IsPrivateAnonymous() const {
  if (shared || inode != 0) return false;
  return path.empty() || path == "[heap]" || path == "[stack]" || path.starts_with("[anon:");
}

std::string Mapping::FilePath() const {
  if (path.empty() || path[0] != '/') return {};
  std::string_view view = path;
  if (view.size() > kDeletedSuffix.size() && view.ends_with(kDeletedSuffix)) view.remove_suffix(kDeletedSuffix.size());
  return std::string(view);
}

std::vector<Mapping> ParseMaps(const std::string& text) {
  std::vector<Mapping> maps;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a final newline the rest is consumed whole; otherwise the + 1 steps over the
    // newline. Either way `rest` shrinks, so the loop ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto m = ParseLine(line)) maps.push_back(std::move(*m));
  }
  return maps;
}

std::optional<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  linux_impl::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buffer[65536];
  while (content.size() < limit) {
    // Asking for no more than what is left of `limit` keeps the content within it. A longer file
    // comes back cut at `limit`, with no error.
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

const Mapping* FindMapping(const std::vector<Mapping>& maps, uint64_t address) {
  // Finds the first mapping that starts above the address, so only the one before it can hold the
  // address. With 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 lands on the second, steps back
  // to the first, and Contains turns it down. The list must be sorted by start.
  auto it = std::upper_bound(maps.begin(), maps.end(), address,
                             [](uint64_t a, const Mapping& m) { return a < m.start; });
  if (it == maps.begin()) return nullptr;
  --it;
  return it->Contains(address) ? &*it : nullptr;
}

UntouchedPages::UntouchedPages(const std::string& pagemap, const std::vector<Mapping>& maps) {
  for (const Mapping& m : maps) {
    if (m.IsPrivateAnonymous()) anonymous_.push_back(m);
  }
  // With nothing to look up, the page map stays closed and RunAt reports touched memory.
  if (anonymous_.empty()) return;
  pagemap_.Reset(::open(pagemap.c_str(), O_RDONLY | O_CLOEXEC));
}

// Reads the entries of the pages from `address` on, as many as a window holds,
// within the private anonymous mapping that holds `address`.
bool UntouchedPages::LoadWindow(uint64_t address) {
  constexpr uint64_t kWindowPages = 1 << 16;  // 512 KiB of entries, 256 MiB of memory
  const Mapping* m = FindMapping(anonymous_, address);
  if (!m) return false;
  const uint64_t first = address / kPageSize;
  // Stopping at the mapping's end keeps entries of a neighbouring mapping out of the window.
  const uint64_t count = std::min<uint64_t>(kWindowPages, (m->end - address) / kPageSize);
  window_.resize(count);
  size_t done = 0;
  const size_t want = count * sizeof(uint64_t);
  while (done < want) {
    // The page map holds one 8-byte entry per page, indexed by page number: address 0x7000 is page
    // 7, at byte 56.
    ssize_t n = ::pread(pagemap_.get(), reinterpret_cast<char*>(window_.data()) + done, want - done,
                        static_cast<off_t>(first * sizeof(uint64_t) + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // After a short read only whole entries count; the rest of the window is cut off rather than
  // left as zeros, which would pass for untouched pages.
  window_.resize(done / sizeof(uint64_t));
  windowStart_ = address;
  return !window_.empty();
}

UntouchedPages::Run UntouchedPages::RunAt(uint64_t address, uint64_t end) {
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kSwapped = uint64_t{1} << 62;
  Run touched{false, end - address};
  if (!pagemap_.valid() || address % kPageSize != 0 || end <= address) return touched;
  const Mapping* m = FindMapping(anonymous_, address);
  if (!m) {
    // Up to the next private anonymous mapping, everything counts as touched.
    auto next = std::upper_bound(anonymous_.begin(), anonymous_.end(), address,
                                 [](uint64_t a, const Mapping& x) { return a < x.start; });
    if (next != anonymous_.end() && next->start < end) touched.bytes = next->start - address;
    return touched;
  }
  end = std::min(end, m->end);
  // The first comparison must precede the subtraction, which would wrap for an address below the
  // window.
  const bool inWindow = address >= windowStart_ && (address - windowStart_) / kPageSize < window_.size() &&
                        FindMapping(anonymous_, windowStart_) == m;
  if (!inWindow && !LoadWindow(address)) return touched;
  size_t i = static_cast<size_t>((address - windowStart_) / kPageSize);
  const bool untouched = (window_[i] & (kPresent | kSwapped)) == 0;
  uint64_t at = address;
  // The run also ends where the window does, so it may be shorter than the real one; a caller goes
  // on from address + bytes. Entries untouched, untouched, present give {true, 8192}.
  while (at < end && i < window_.size() && ((window_[i] & (kPresent | kSwapped)) == 0) == untouched) {
    at += kPageSize;
    ++i;
  }
  return {untouched, at - address};
}

}  // namespace crash::minidump
