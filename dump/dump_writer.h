// Creates and writes the minidump files of one dump request: always a main
// dump and, for a full-memory client, a full dump beside it. One writer serves
// one request on one thread and is destroyed when the request ends; its
// destructor closes the files it created (never deleting them) and frees the
// libraries it loaded.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/os.h"

namespace crash {

// User stream types of every dump.
constexpr ULONG kThreadInfoStream = 0x47670001;
constexpr ULONG kAssertionRecordStream = 0x47670002;
constexpr ULONG kContextTextStream = 0x10000;
constexpr size_t kThreadInfoSize = 12;
constexpr size_t kAssertionRecordSize = 776;

// The 36-character lower-case text of a UUID (8-4-4-4-12, no braces).
std::u16string FormatUuidText(const UUID& uuid);

class DumpWriter {
 public:
  // Addresses are the client's 32-bit addresses, 0 meaning none. Loads nothing
  // and creates no file.
  DumpWriter(Os& os, std::u16string dumpDirectory, Handle process, DWORD processId, DWORD threadId,
             uint32_t exceptionPointersAddr, uint32_t assertionRecordAddr, DWORD dumpType, std::string contextText);
  ~DumpWriter();
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  // Creates "<dir>/win-<uuid>.dmp"; on success sets `path` to it.
  bool CreateDumpFile(std::u16string& path);
  // Creates "<dir>/win-<uuid>-full.dmp" (same UUID) for a full-memory client.
  bool CreateFullDumpFile(std::u16string& path);
  // Writes the main dump and then the full dump (if asked for), each whatever
  // became of the other; true only if every dump asked for was written.
  bool WriteDump();
  // Whether WriteDump wrote the main dump, and the full dump, whole.
  bool MainWritten() const { return mainWritten_; }
  bool FullWritten() const { return fullWritten_; }

  // The main dump path; false only if no UUID could be made.
  bool MakeDumpPath(std::u16string& path);
  // MiniDumpWriteDump of "dbghelp.dll", looked up once; null on failure (a
  // later call tries again).
  MiniDumpWriteDumpFn ResolveMiniDumpWriteDump();

 private:
  Os& os_;
  Handle dbghelpModule_ = nullptr;
  MiniDumpWriteDumpFn miniDumpWriteDump_ = nullptr;
  Handle rpcrt4Module_ = nullptr;
  UuidCreateFn uuidCreate_ = nullptr;
  Handle process_;
  DWORD processId_;
  DWORD threadId_;
  uint32_t exceptionPointersAddr_;
  uint32_t assertionRecordAddr_;
  DWORD dumpType_;
  std::u16string dumpDirectory_;
  std::string contextText_;
  UUID uuid_{};
  bool uuidMade_ = false;
  Handle mainFile_ = INVALID_HANDLE_VALUE;
  Handle fullFile_ = INVALID_HANDLE_VALUE;
  bool ownsMainFile_ = false;
  bool ownsFullFile_ = false;
  bool mainWritten_ = false;
  bool fullWritten_ = false;
  std::mutex moduleLock_;  // guards the loading of the two libraries
  std::mutex entryLock_;   // guards the lookup of MiniDumpWriteDump; taken before moduleLock_
};

}  // namespace crash
