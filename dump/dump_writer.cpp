/*
 * Creates the dump files of one request and fills them through MiniDumpWriteDump. The files must
 * be created before WriteDump, which refuses to start without the handles it needs. One UUID, made
 * on first use, names both files. WriteDump gathers user streams in a local array, reading some of
 * their data from the client process, and makes one library call per file. Failure lines go to the
 * shared DumpMessageBuffer, whose text also ends up in the dump's context stream.
 */
#include "dump/dump_writer.h"

#include <array>
#include <cstring>

#include "common/format_text.h"
#include "dump/dump_message_buffer.h"
#include "dump/handle_trace_collector.h"
#include "protocol/client_memory.h"

namespace crash {

std::u16string FormatUuidText(const UUID& uuid) {
  std::u16string text =
      FormatWideText(u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid.Data1, uuid.Data2, uuid.Data3,
                     uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5],
                     uuid.Data4[6], uuid.Data4[7]);
  // The digits (8 + 4 + 4 + 4 + 12) and four hyphens make 36 characters, so this only caps a
  // longer result.
  text.resize(std::min<size_t>(text.size(), 36));
  return text;
}

DumpWriter::DumpWriter(Os& os, std::u16string dumpDirectory, Handle process, DWORD processId, DWORD threadId,
                       uint32_t exceptionPointersAddr, uint32_t assertionRecordAddr, DWORD dumpType,
                       std::string contextText)
    : os_(os),
      process_(process),
      processId_(processId),
      threadId_(threadId),
      exceptionPointersAddr_(exceptionPointersAddr),
      assertionRecordAddr_(assertionRecordAddr),
      dumpType_(dumpType),
      dumpDirectory_(std::move(dumpDirectory)),
      contextText_(std::move(contextText)) {}

DumpWriter::~DumpWriter() {
  if (ownsMainFile_ && mainFile_ != INVALID_HANDLE_VALUE) os_.CloseHandle(mainFile_);
  if (ownsFullFile_ && fullFile_ != INVALID_HANDLE_VALUE) os_.CloseHandle(fullFile_);
  if (dbghelpModule_) os_.FreeLibrary(dbghelpModule_);
  if (rpcrt4Module_) os_.FreeLibrary(rpcrt4Module_);
}

MiniDumpWriteDumpFn DumpWriter::ResolveMiniDumpWriteDump() {
  std::lock_guard entryGuard(entryLock_);
  if (!miniDumpWriteDump_) {
    Handle module;
    {
      std::lock_guard moduleGuard(moduleLock_);
      // The module is kept even if the lookup below fails, so a retry repeats only GetProcAddress
      // and one FreeLibrary stays enough.
      if (!dbghelpModule_) dbghelpModule_ = os_.LoadLibraryW(u"dbghelp.dll");
      module = dbghelpModule_;
    }
    if (module) {
      miniDumpWriteDump_ = reinterpret_cast<MiniDumpWriteDumpFn>(os_.GetProcAddress(module, "MiniDumpWriteDump"));
    }
  }
  return miniDumpWriteDump_;
}

bool DumpWriter::MakeDumpPath(std::u16string& path) {
  // Later calls reuse the UUID, which gives the full dump the main dump's name stem.
  if (!uuidMade_) {
    UuidCreateFn create;
    {
      std::lock_guard moduleGuard(moduleLock_);
      if (!uuidCreate_) {
        if (!rpcrt4Module_) rpcrt4Module_ = os_.LoadLibraryW(u"rpcrt4.dll");
        if (rpcrt4Module_) uuidCreate_ = reinterpret_cast<UuidCreateFn>(os_.GetProcAddress(rpcrt4Module_, "UuidCreate"));
      }
      create = uuidCreate_;
    }
    if (!create) return false;
    // The status is not examined: a "local only" UUID is still unique on this machine.
    create(&uuid_);
    uuidMade_ = true;
  }
  path = dumpDirectory_;
  path += kPathSeparator;
  path += u"win-";
  path += FormatUuidText(uuid_);
  path += u".dmp";
  return true;
}

namespace {

Handle CreateNewDumpFile(Os& os, const std::u16string& path) {
  // CREATE_NEW fails if the name exists, so no earlier dump is overwritten; share mode 0 keeps
  // others out while the handle is open.
  return os.CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool DumpWriter::CreateDumpFile(std::u16string& path) {
  auto& messages = DumpMessageBuffer::Instance();
  if (mainFile_ != INVALID_HANDLE_VALUE) {
    messages.AppendMessage("Info: Dump File has already Create!!!");
    return false;
  }
  std::u16string mainPath;
  if (!MakeDumpPath(mainPath)) {
    messages.AppendMessage("Error: Create Dump File Path Failed!!!");
    return false;
  }
  Handle file = CreateNewDumpFile(os_, mainPath);
  if (file == INVALID_HANDLE_VALUE) {
    messages.AppendMessage("Error: Create Dump File Failed!!!");
    return false;
  }
  // Members and `path` change only after success, so a failed call can be repeated.
  mainFile_ = file;
  ownsMainFile_ = true;
  path = mainPath;
  return true;
}

bool DumpWriter::CreateFullDumpFile(std::u16string& path) {
  if (!(dumpType_ & MiniDumpWithFullMemory) || fullFile_ != INVALID_HANDLE_VALUE) return false;
  std::u16string fullPath;
  if (!MakeDumpPath(fullPath)) return false;
  // Replaces the four characters of ".dmp" that MakeDumpPath puts last: "win-X.dmp" becomes
  // "win-X-full.dmp".
  fullPath.replace(fullPath.size() - 4, 4, u"-full.dmp");
  Handle file = CreateNewDumpFile(os_, fullPath);
  if (file == INVALID_HANDLE_VALUE) return false;
  fullFile_ = file;
  ownsFullFile_ = true;
  path = fullPath;
  return true;
}

bool DumpWriter::WriteDump() {
  auto& messages = DumpMessageBuffer::Instance();
  const bool full = (dumpType_ & MiniDumpWithFullMemory) != 0;
  if (mainFile_ == INVALID_HANDLE_VALUE) return false;
  // Without the full file a full-memory request stops here, before the main dump is written too.
  if (full && fullFile_ == INVALID_HANDLE_VALUE) return false;

  MiniDumpWriteDumpFn writeDump = ResolveMiniDumpWriteDump();
  if (!writeDump) {
    messages.AppendMessage("Error: Get MiniDumpWriteDump Api Failed!");
    return false;
  }

  // TRUE marks the pointer as an address in the client, so MiniDumpWriteDump reads the exception
  // data from that process.
  MINIDUMP_EXCEPTION_INFORMATION exceptionInfo{threadId_, ClientAddress(exceptionPointersAddr_), TRUE};
  const MINIDUMP_EXCEPTION_INFORMATION* exceptionParam = exceptionPointersAddr_ ? &exceptionInfo : nullptr;

  // One slot for each addStream call below. addStream checks no bound, so another stream needs a
  // larger array.
  std::array<MINIDUMP_USER_STREAM, 4> streams{};
  MINIDUMP_USER_STREAM_INFORMATION streamInfo{0, streams.data()};
  auto addStream = [&](ULONG type, size_t size, const void* buffer) {
    // Only the buffer's address is stored, so each buffer must stay alive and unmoved until the
    // last writeDump call returns.
    streams[streamInfo.UserStreamCount++] = MINIDUMP_USER_STREAM{type, static_cast<ULONG>(size), buffer};
  };

  // Validity mask 0: neither thread id is given.
  const std::array<uint8_t, kThreadInfoSize> threadInfo{};
  addStream(kThreadInfoStream, threadInfo.size(), threadInfo.data());

  std::array<uint8_t, kAssertionRecordSize> assertionRecord{};
  if (assertionRecordAddr_ != 0) {
    SIZE_T got = 0;
    if (!os_.ReadProcessMemory(process_, ClientAddress(assertionRecordAddr_), assertionRecord.data(),
                               assertionRecord.size(), &got)) {
      messages.AppendMessage("Error: Read Target ProcessMemory Failed(which can cause empty dmp!)");
      return false;
    }
    if (got < assertionRecord.size()) {
      messages.AppendMessage("Error: Read Client Assert Info Error!");
      return false;
    }
    addStream(kAssertionRecordStream, assertionRecord.size(), assertionRecord.data());
  }

  HandleTraceCollector collector(os_);
  // Not needed when the dump type itself asks for handle data, and impossible without an exception
  // to examine.
  if (exceptionPointersAddr_ != 0 && !(dumpType_ & MiniDumpWithHandleData)) {
    if (!collector.CollectHandleTrace(process_, exceptionPointersAddr_)) {
      messages.AppendMessage("Error: Collect Handle Data Unsuccess!");
      return false;
    }
  }

  // Runs after the collector so that its messages, such as the exception code line, reach the
  // dump. The text must not change once the next line has taken its c_str().
  contextText_ += messages.MessageText();
  if (!contextText_.empty()) addStream(kContextTextStream, contextText_.size() + 1, contextText_.c_str());

  // The full dump carries the streams so far; the handle trace is the main
  // dump's alone.
  MINIDUMP_USER_STREAM_INFORMATION fullStreamInfo{streamInfo.UserStreamCount, streams.data()};
  const auto& block = collector.block();
  // Raises only streamInfo's count: with thread info, assertion and context text present, the full
  // dump keeps 3 streams and the main dump gets 4.
  if (!block.empty()) addStream(kHandleOperationListStream, block.size(), block.data());

  // The main dump comes first: it takes milliseconds, the full copy of a large
  // process seconds. A client that ends during that copy (killed, or its
  // process gone) has its main dump whole all the same.
  mainWritten_ = writeDump(process_, processId_, mainFile_, dumpType_ & ~MiniDumpWithFullMemory, exceptionParam,
                           &streamInfo, nullptr) != 0;
  if (full) {
    // Runs even if the main dump failed. For a dumpType_ of 0x2 (full memory) the main call got
    // 0x0 and this one gets 0x6, with handle data added.
    fullWritten_ = writeDump(process_, processId_, fullFile_, dumpType_ | MiniDumpWithHandleData, exceptionParam,
                             &fullStreamInfo, nullptr) != 0;
  }
  return mainWritten_ && (!full || fullWritten_);
}

}  // namespace crash
