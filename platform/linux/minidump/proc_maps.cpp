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
  if (m.end <= m.start || !ParseHex(offset, &m.offset)) return std::nullopt;
  m.readable = perms[0] == 'r';
  m.writable = perms[1] == 'w';
  m.executable = perms[2] == 'x';
  m.device = std::string(device);
  m.inode = 0;
  for (char c : inode) {
    if (c < '0' || c > '9') return std::nullopt;
    m.inode = m.inode * 10 + static_cast<uint64_t>(c - '0');
  }
  size_t pathBegin = rest.find_first_not_of(' ');
  if (pathBegin != std::string_view::npos) m.path = std::string(rest.substr(pathBegin));
  return m;
}

}  // namespace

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
  auto it = std::upper_bound(maps.begin(), maps.end(), address,
                             [](uint64_t a, const Mapping& m) { return a < m.start; });
  if (it == maps.begin()) return nullptr;
  --it;
  return it->Contains(address) ? &*it : nullptr;
}

}  // namespace crash::minidump
