// Shared scaffolding of the dump tests: a ScriptedOs whose modules are fakes
// that record every MiniDumpWriteDump call, a scripted client memory, a
// temporary dump directory, and the lines a test added to the message buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dump/handle_trace_collector.h"
#include "platform/os.h"
#include "platform/testing/scripted_os.h"

namespace crash::testing {

// One recorded MiniDumpWriteDump call, with copies of everything it was given.
struct RecordedStream {
  ULONG type;
  std::vector<uint8_t> bytes;
};

struct RecordedDump {
  Handle process;
  DWORD processId;
  Handle file;
  std::string filePath;  // the path the file was created under, if known
  DWORD dumpType;
  bool hasException;
  MINIDUMP_EXCEPTION_INFORMATION exception;
  std::vector<RecordedStream> streams;
  bool callbackGiven;

  const RecordedStream* Find(ULONG type) const;
  std::vector<ULONG> StreamTypes() const;
};

// One recorded VerifierEnumerateResource call.
struct RecordedEnumeration {
  Handle process;
  ULONG flags;
  ULONG resourceType;
  std::vector<ULONG> levels;  // what the callback set each out level to
  std::vector<ULONG> results;  // what the callback returned
};

// A client address space: regions of bytes at 32-bit addresses. A read that
// starts inside a region copies what the region holds from there (a short copy
// succeeds with the count, as on Linux); one that starts outside fails with
// ERROR_PARTIAL_COPY, as does any read of an address in `failAt`.
struct FakeClientMemory {
  std::map<uint32_t, std::vector<uint8_t>> regions;
  std::set<uint32_t> failAt;
  Handle process = reinterpret_cast<Handle>(0x7001);

  void Put(uint32_t address, std::vector<uint8_t> bytes) { regions[address] = std::move(bytes); }
  void Put32(uint32_t address, uint32_t value);
  BOOL Read(Handle process, const void* address, void* buffer, SIZE_T size, SIZE_T* got);
};

// Fake handles of the fake modules.
inline Handle const kFakeDbghelp = reinterpret_cast<Handle>(0x6001);
inline Handle const kFakeRpcrt4 = reinterpret_cast<Handle>(0x6002);
inline Handle const kFakeVerifier = reinterpret_cast<Handle>(0x6003);

// An Os whose "dbghelp.dll" records its MiniDumpWriteDump calls, whose
// "verifier.dll" (when enabled) delivers `verifierRecords`, whose files are
// real (the paths they were created under are remembered) and whose client
// memory is `memory`. The fake functions reach the newest live FakeDumpOs
// through a test-global pointer.
class FakeDumpOs : public ScriptedOs {
 public:
  FakeDumpOs();
  ~FakeDumpOs() override;

  // Scripting.
  bool hasDbghelp = true;
  bool hasMiniDumpWriteDump = true;
  bool hasRpcrt4 = true;  // the real built-in one, with its real UuidCreate
  bool hasUuidCreate = true;
  bool hasVerifier = false;
  bool hasVerifierEnumerate = true;
  bool useFakeMemory = true;
  std::vector<BOOL> dumpResults;  // result of call i; TRUE past the end
  std::vector<HandleOperationRecord> verifierRecords;
  ULONG verifierResult = 0;
  std::set<std::string> failCreateSuffix;  // CreateFileW fails for paths ending so
  FakeClientMemory memory;

  // Records.
  std::vector<RecordedDump> dumps;
  std::vector<RecordedEnumeration> enumerations;
  std::map<Handle, std::string> createdFiles;  // handle -> path
  std::map<Handle, int> closeCounts;            // created file handle -> closes
  std::map<Handle, int> loads;                  // module -> loads
  std::map<Handle, int> frees;                  // module -> frees
  std::vector<std::string> deletedFiles;
  struct CreateCall {
    std::string path;
    DWORD access, share, disposition, flags;
    bool securityGiven, templateGiven;
  };
  std::vector<CreateCall> createCalls;

  // The live one the fake functions reach; a nested one hides the outer one
  // until it ends.
  static FakeDumpOs* current;

 private:
  FakeDumpOs* previous_;
};

// The lines appended to the message buffer since `before` was taken.
std::vector<std::string> LinesSince(const std::string& before);

// A fresh directory removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::u16string wide() const;
  // Names of the files inside, sorted.
  std::vector<std::string> Files() const;

 private:
  std::filesystem::path path_;
};

std::string ReadWholeFile(const std::filesystem::path& path);
std::string Narrow(const std::u16string& text);

// A 288-byte handle-operation record with the given handle and operation type;
// the remaining bytes carry `tag` so that records can be told apart.
HandleOperationRecord MakeHandleRecord(uint64_t handle, uint32_t operationType, uint8_t tag);

}  // namespace crash::testing
