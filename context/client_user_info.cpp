// Custom dump items and script-runtime text, read straight out of the client's
// memory. The client is a 32-bit process: every pointer cell and every count is
// an unsigned 32-bit little-endian value.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "context/crash_context.h"
#include "protocol/client_memory.h"

namespace crash {
namespace {

constexpr size_t kKeySlotBytes = 32;

// One read of client memory. Good only when it succeeded and delivered every
// byte asked for; otherwise `error` gets the number to report.
bool ReadExactly(Os& os, Handle process, uint32_t address, void* buffer, size_t size, DWORD& error) {
  if (size == 0) return true;  // nothing to fetch, whatever the address
  SIZE_T got = 0;
  if (!os.ReadProcessMemory(process, ClientAddress(address), buffer, size, &got)) {
    error = os.GetLastError();
    return false;
  }
  if (got != size) {
    error = kShortReadErrorCode;
    return false;
  }
  return true;
}

bool ReadUint32(Os& os, Handle process, uint32_t address, uint32_t& value, DWORD& error) {
  uint8_t bytes[4];
  if (!ReadExactly(os, process, address, bytes, sizeof bytes, error)) return false;
  value = LoadLe32(bytes);
  return true;
}

void AppendFailure(std::string& text, const char* message, DWORD error) {
  text += message;
  text += std::to_string(error);  // unsigned decimal, nothing after it
}

bool HasVersionEntry(const CustomInfoEntry* entries, uint32_t count) {
  if (!entries || count > kMaxCustomInfoCount) return false;
  static constexpr char16_t kVersion[] = u"version";
  constexpr size_t kVersionLength = sizeof kVersion / sizeof kVersion[0] - 1;
  constexpr size_t kNameUnits = sizeof(CustomInfoEntry::name) / sizeof(char16_t);
  for (uint32_t i = 0; i < count; ++i) {
    const char16_t* name = entries[i].name;
    size_t length = 0;
    while (length < kNameUnits && name[length] != 0) ++length;
    if (length == kVersionLength && std::char_traits<char16_t>::compare(name, kVersion, length) == 0) return true;
  }
  return false;
}

// The custom dump items. Each failure appends its message and number and ends
// the items; the buffers go with the scope on every path.
void ReadCustomItems(Os& os, const RegisteredClient& record, std::string& text,
                     std::map<std::string, std::string>& items) {
  const Handle process = record.clientProcess;
  DWORD error = 0;

  uint32_t count = 0;
  if (!ReadUint32(os, process, record.itemCountAddr, count, error)) {
    AppendFailure(text, "Error: read custom dump item count failed , error code : ", error);
    return;
  }
  if (count > kMaxCustomItemCount) {
    AppendFailure(text, "Error: read custom dump item count failed , error code : ", kRefusedSizeErrorCode);
    return;
  }
  if (count == 0) {
    text += "Warning: cusomt dump info item count is 0!";
    return;
  }

  uint32_t lengthsAddr = 0;
  if (!ReadUint32(os, process, record.itemValueLenAddr, lengthsAddr, error)) {
    AppendFailure(text, "\n Error: get itemValueLen addr error, error code:", error);
    return;
  }
  std::vector<uint8_t> lengthBytes(size_t{count} * 4);
  if (!ReadExactly(os, process, lengthsAddr, lengthBytes.data(), lengthBytes.size(), error)) {
    AppendFailure(text, "\n Error: get itemValueLen data error, error code:", error);
    return;
  }

  uint32_t keysAddr = 0;
  if (!ReadUint32(os, process, record.itemKeyListPtrAddr, keysAddr, error)) {
    AppendFailure(text, "\n Error: get itemKeyListPtr addr error, error code:", error);
    return;
  }
  std::vector<char> keys(size_t{count} * kKeySlotBytes);
  if (!ReadExactly(os, process, keysAddr, keys.data(), keys.size(), error)) {
    AppendFailure(text, "\n Error: get itemKeyList data error, error code:", error);
    return;
  }

  uint32_t valuesAddr = 0;
  if (!ReadUint32(os, process, record.itemValueListAddr, valuesAddr, error)) {
    AppendFailure(text, "\n Error: get itemValueList addr error, error code:", error);
    return;
  }
  // Summed in 64 bits: a 32-bit sum could wrap below the real total and let
  // the offsets below run past the buffer.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += LoadLe32(&lengthBytes[size_t{i} * 4]);
  if (total > kMaxCustomValueBytes) {
    AppendFailure(text, "\n Error: get itemValueList data error, error code:", kRefusedSizeErrorCode);
    return;
  }
  std::vector<char> values(static_cast<size_t>(total));
  if (!ReadExactly(os, process, valuesAddr, values.data(), values.size(), error)) {
    AppendFailure(text, "\n Error: get itemValueList data error, error code:", error);
    return;
  }

  size_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // A slot without a NUL gives all of its 32 bytes; nothing past the slot.
    const char* slot = &keys[size_t{i} * kKeySlotBytes];
    std::string key(slot, strnlen(slot, kKeySlotBytes));
    const size_t length = LoadLe32(&lengthBytes[size_t{i} * 4]);
    const char* span = values.data() + offset;
    // The value ends at its first NUL; the next one still starts after the
    // full declared length.
    items[std::move(key)] = std::string(span, length == 0 ? 0 : strnlen(span, length));
    offset += length;
  }
}

// The script-runtime text, appended as it stands (no separator).
void ReadScriptRuntimeInfo(Os& os, const RegisteredClient& record, std::string& text) {
  const Handle process = record.clientProcess;
  DWORD error = 0;

  uint32_t length = 0;
  if (!ReadUint32(os, process, record.pythonInfoLenAddr, length, error)) {
    AppendFailure(text, "\n get python info length error, error code:", error);
    return;
  }
  if (length == 0) return;
  if (length > kMaxPythonInfoBytes) {
    AppendFailure(text, "\n get python info length error, error code:", kRefusedSizeErrorCode);
    return;
  }
  uint32_t infoAddr = 0;
  if (!ReadUint32(os, process, record.pythonInfoAddr, infoAddr, error)) {
    AppendFailure(text, "\n get python info addr error, error code:", error);
    return;
  }
  std::vector<char> info(size_t{length} + 1, '\0');  // the last byte stays NUL
  if (!ReadExactly(os, process, infoAddr, info.data(), length, error)) {
    AppendFailure(text, "\n get python info error, error code:", error);
    return;
  }
  text.append(info.data(), strnlen(info.data(), length));
}

}  // namespace

void ReadClientUserInfo(Os& os, const RegisteredClient& record, CrashContext& context) {
  // Once seen, "version" stays on for the client's life.
  context.hasVersionEntry = record.hasVersionEntry || HasVersionEntry(record.customInfo.get(), record.customInfoCount);
  std::string& text = context.text;
  text.clear();
  if (context.hasVersionEntry) ReadCustomItems(os, record, text, context.items);
  ReadScriptRuntimeInfo(os, record, text);
  text += "Info: dmp type is out of process!";
}

std::map<std::string, std::string> ReadCurrentCustomItems(Os& os, const RegisteredClient& client) {
  std::map<std::string, std::string> items;
  if (client.customInfoCount == 0 || client.customInfoCount > kMaxCustomInfoCount) return items;
  std::vector<CustomInfoEntry> entries(client.customInfoCount);
  if (!ReadClientExactly(os, client.clientProcess, client.customInfoAddr, entries.data(),
                         entries.size() * sizeof(CustomInfoEntry)) ||
      !HasVersionEntry(entries.data(), client.customInfoCount)) {
    return items;
  }
  std::string ignored;
  ReadCustomItems(os, client, ignored, items);
  return items;
}

}  // namespace crash
