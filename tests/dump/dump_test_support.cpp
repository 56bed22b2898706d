/*
 * Stands in for the system calls that the dump code makes, so that a test can script their outcome
 * and afterwards inspect what was asked for. The FakeDumpOs constructor installs one hook per
 * call; loading a faked module yields a made-up handle, and looking up a name on that handle
 * yields one of the two recording functions. Those have fixed system signatures with no place for
 * their owner, so they find it through the static `current`. File calls are recorded and then
 * passed to the real system, so marks land on disk. The remaining helpers read back message lines,
 * files and directories.
 */
#include "tests/dump/dump_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "dump/dump_message_buffer.h"
#include "platform/utf.h"

namespace crash::testing {

// Null while no FakeDumpOs is alive. The two recording functions dereference it unchecked, so they
// may be called only during an instance's lifetime.
FakeDumpOs* FakeDumpOs::current = nullptr;

// Gives the first stream of the type, or null when there is none, which tests use to check
// absence. The pointer leads into `streams` and dies with it, for instance when a test clears
// `dumps`.
const RecordedStream* RecordedDump::Find(ULONG type) const {
  for (const auto& s : streams) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

// Keeps call order and duplicates, so comparing the result checks the order of the streams too.
std::vector<ULONG> RecordedDump::StreamTypes() const {
  std::vector<ULONG> types;
  for (const auto& s : streams) types.push_back(s.type);
  return types;
}

void FakeClientMemory::Put32(uint32_t address, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  // Least significant byte first: 0xC0000008 is stored as 08 00 00 C0.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  Put(address, std::move(bytes));
}

BOOL FakeClientMemory::Read(Handle, const void* address, void* buffer, SIZE_T size, SIZE_T* got) {
  if (got) *got = 0;
  const auto where = reinterpret_cast<uintptr_t>(address);
  // The range check comes first so that the cast to 32 bits loses nothing. `failAt` is matched
  // against the start address alone; a read that merely passes over such an address still
  // succeeds.
  if (where > UINT32_MAX || failAt.count(static_cast<uint32_t>(where))) return FALSE;
  for (const auto& [start, bytes] : regions) {
    if (where >= start && where < start + bytes.size()) {
      // A read never runs on into the next region: with 8 bytes at 0x10000, a read of 8 at 0x10004
      // copies min(8, 4) = 4 and succeeds.
      const size_t n = std::min<size_t>(size, start + bytes.size() - where);
      std::memcpy(buffer, bytes.data() + (where - start), n);
      if (got) *got = n;
      return TRUE;
    }
  }
  return FALSE;
}

namespace {

// The stand-ins are called through the system's function types: on 32-bit
// Windows those are __stdcall (the callee pops its arguments), so they must be
// too, or each call leaves the caller's stack pointer off.
BOOL CRASH_STDCALL RecordingMiniDumpWriteDump(Handle process, DWORD processId, Handle file, DWORD dumpType,
                                              const MINIDUMP_EXCEPTION_INFORMATION* exceptionParam,
                                              const MINIDUMP_USER_STREAM_INFORMATION* userStreamParam,
                                              const void* callbackParam) {
  FakeDumpOs& os = *FakeDumpOs::current;
  RecordedDump call{};
  call.process = process;
  call.processId = processId;
  call.file = file;
  if (auto it = os.createdFiles.find(file); it != os.createdFiles.end()) call.filePath = it->second;
  call.dumpType = dumpType;
  call.hasException = exceptionParam != nullptr;
  if (exceptionParam) call.exception = *exceptionParam;
  call.callbackGiven = callbackParam != nullptr;
  if (userStreamParam) {
    for (ULONG i = 0; i < userStreamParam->UserStreamCount; ++i) {
      const auto& s = userStreamParam->UserStreamArray[i];
      const auto* bytes = static_cast<const uint8_t*>(s.Buffer);
      // The bytes are copied, since the caller's buffers need only live as long as the call.
      call.streams.push_back({s.Type, std::vector<uint8_t>(bytes, bytes + s.BufferSize)});
    }
  }
  // Taken before the push, so that call i gets `dumpResults[i]`. Clearing `dumps` restarts the
  // script at its first result.
  const size_t index = os.dumps.size();
  os.dumps.push_back(std::move(call));
  const BOOL result = index < os.dumpResults.size() ? os.dumpResults[index] : TRUE;
  if (result) {
    // Leave a mark in the file so that the test can see on disk which dump went where.
    if (os.createdFiles.count(file)) {
      const std::string mark = "dump type " + std::to_string(dumpType) + "\n";
      DWORD written = 0;
      // A short or failed write turns the scripted success into FALSE, but the call has been
      // recorded by then.
      if (!os.real().WriteFile(file, mark.data(), static_cast<DWORD>(mark.size()), &written, nullptr) ||
          written != mark.size()) {
        return FALSE;
      }
    }
  }
  return result;
}

ULONG CRASH_STDCALL FakeVerifierEnumerateResource(Handle process, ULONG flags, ULONG resourceType,
                                                  AVRF_RESOURCE_ENUMERATE_CALLBACK callback, void* context) {
  FakeDumpOs& os = *FakeDumpOs::current;
  RecordedEnumeration call{process, flags, resourceType, {}, {}};
  for (auto& record : os.verifierRecords) {
    // A value preset before the callback, so the recorded level shows whether the callback set it.
    ULONG level = 0xFFFFFFFFu;
    HandleOperationRecord delivered = record;  // the callback must copy, not keep, what it is shown
    // The callback's answer is only recorded; it does not stop the loop.
    call.results.push_back(callback(delivered.data(), context, &level));
    // Overwrites what the callback was shown, so a pointer kept past the call no longer leads to
    // the record's content.
    delivered.fill(0xEE);
    call.levels.push_back(level);
  }
  os.enumerations.push_back(std::move(call));
  // Returned after the delivery, so a scripted failure comes when the callback has already seen
  // the records.
  return os.verifierResult;
}

}  // namespace

// The hooks capture `this`, so the object must stay where it was built. The outer instance is
// saved before `current` is replaced.
FakeDumpOs::FakeDumpOs() : previous_(current) {
  current = this;
  onLoadLibraryW = [this](const WCHAR* name) -> Handle {
    const std::u16string n = name ? name : u"";
    Handle module = nullptr;
    if (n == u"dbghelp.dll") {
      module = hasDbghelp ? kFakeDbghelp : nullptr;
    } else if (n == u"rpcrt4.dll") {
      module = hasRpcrt4 ? real().LoadLibraryW(name) : nullptr;
    } else if (n == u"verifier.dll") {
      // Without the fake, the real system answers: Linux has no verifier.
      module = hasVerifier ? kFakeVerifier : real().LoadLibraryW(name);
    } else {
      module = real().LoadLibraryW(name);
    }
    // Failed loads are not counted, so a test can demand as many frees as loads for each module.
    if (module) {
      ++loads[module];
    } else {
      real().SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return module;
  };
  onGetProcAddress = [this](Handle module, const char* name) -> void* {
    const std::string n = name ? name : "";
    if (module == kFakeDbghelp) {
      return hasMiniDumpWriteDump && n == "MiniDumpWriteDump" ? reinterpret_cast<void*>(&RecordingMiniDumpWriteDump)
                                                              : nullptr;
    }
    if (module == kFakeVerifier) {
      return hasVerifierEnumerate && n == "VerifierEnumerateResource"
                 ? reinterpret_cast<void*>(&FakeVerifierEnumerateResource)
                 : nullptr;
    }
    if (n == "UuidCreate" && !hasUuidCreate) return nullptr;
    return real().GetProcAddress(module, name);
  };
  onFreeLibrary = [this](Handle module) -> BOOL {
    ++frees[module];
    // The made-up handles name no real module and must not reach the real FreeLibrary.
    if (module == kFakeDbghelp || module == kFakeVerifier) return TRUE;
    return real().FreeLibrary(module);
  };
  onCreateFileW = [this](const WCHAR* fileName, DWORD access, DWORD share, void* security, DWORD disposition,
                         DWORD flags, Handle templateFile) -> Handle {
    const std::string path = Utf16ToUtf8(fileName ? std::u16string_view(fileName) : std::u16string_view());
    // Recorded before the scripted failures are applied, so refused calls appear here as well.
    createCalls.push_back({path, access, share, disposition, flags, security != nullptr, templateFile != nullptr});
    for (const auto& suffix : failCreateSuffix) {
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        real().SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    }
    Handle file = real().CreateFileW(fileName, access, share, security, disposition, flags, templateFile);
    if (file != INVALID_HANDLE_VALUE) {
      // If the system hands out a closed handle's value again, both entries are replaced and the
      // count starts over for the new file.
      createdFiles[file] = path;
      closeCounts[file] = 0;
    }
    return file;
  };
  onCloseHandle = [this](Handle object) -> BOOL {
    // Counts only handles that came from the CreateFileW hook; a double close shows as 2.
    if (auto it = closeCounts.find(object); it != closeCounts.end()) ++it->second;
    return real().CloseHandle(object);
  };
  onDeleteFileW = [this](const WCHAR* fileName) -> BOOL {
    deletedFiles.push_back(Utf16ToUtf8(fileName ? std::u16string_view(fileName) : std::u16string_view()));
    return real().DeleteFileW(fileName);
  };
  onReadProcessMemory = [this](Handle process, const void* address, void* buffer, SIZE_T size,
                               SIZE_T* got) -> BOOL {
    if (!useFakeMemory) return real().ReadProcessMemory(process, address, buffer, size, got);
    const BOOL ok = memory.Read(process, address, buffer, size, got);
    if (!ok) real().SetLastError(ERROR_PARTIAL_COPY);
    return ok;
  };
}

FakeDumpOs::~FakeDumpOs() {
  // Files a test left open go now, so that no descriptor outlives the test.
  for (auto& [file, closes] : closeCounts) {
    // Calls the real system directly, so this late close is not counted as one by the tested code.
    if (closes == 0) real().CloseHandle(file);
  }
  // The outer instance must still be alive here, so nested ones have to end in reverse order of
  // construction.
  if (current == this) current = previous_;
}

// Expects each message to begin with its line break: "\nA\nB" added gives {"A", "B"}. A broken
// expectation is returned as a marker line, so the caller's comparison fails and prints it.
std::vector<std::string> LinesSince(const std::string& before) {
  const std::string now = DumpMessageBuffer::Instance().MessageText();
  std::vector<std::string> lines;
  if (now.compare(0, before.size(), before) != 0) {
    lines.push_back("<message buffer lost its earlier text>");
    return lines;
  }
  const std::string added = now.substr(before.size());
  size_t pos = 0;
  while (pos < added.size()) {
    if (added[pos] != '\n') {
      lines.push_back("<line without its leading line break>");
      return lines;
    }
    const size_t next = added.find('\n', pos + 1);
    lines.push_back(added.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    pos = next == std::string::npos ? added.size() : next;
  }
  return lines;
}

TempDir::TempDir() {
  // A new folder of its own: create_directory fails on one that exists.
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("dump-test-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  // Reached when 100 names failed, as in an unwritable temporary directory. Going on would leave
  // `path_` empty.
  std::abort();
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for file system errors, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::u16string TempDir::wide() const { return Utf8ToUtf16(path_.string()); }

std::vector<std::string> TempDir::Files() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

// A missing file also reads as "", so a test that expects an empty file has to check separately
// that it exists.
std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Narrow(const std::u16string& text) { return Utf16ToUtf8(text); }

HandleOperationRecord MakeHandleRecord(uint64_t handle, uint32_t operationType, uint8_t tag) {
  HandleOperationRecord record;
  // The tag goes in first because the handle and the type then overwrite their own bytes.
  record.fill(tag);
  for (int i = 0; i < 8; ++i) record[kHandleOperationHandleOffset + i] = static_cast<uint8_t>(handle >> (8 * i));
  for (int i = 0; i < 4; ++i) record[kHandleOperationTypeOffset + i] = static_cast<uint8_t>(operationType >> (8 * i));
  return record;
}

}  // namespace crash::testing
