#include "dump/dump_request.h"

#include "dump/dump_message_buffer.h"
#include "dump/dump_writer.h"

namespace crash {
namespace {

// A 32-bit variable of the client; only a complete read counts.
bool ReadClientValue(Os& os, Handle process, uint32_t address, uint32_t& value) {
  uint8_t bytes[4] = {};
  SIZE_T got = 0;
  if (!os.ReadProcessMemory(process, ClientAddress(address), bytes, sizeof bytes, &got) || got != sizeof bytes) {
    return false;
  }
  value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

}  // namespace

bool GenerateDumpFiles(Os& os, const std::u16string& dumpDirectory, ClientRecord& client, std::u16string& mainPath) {
  auto& messages = DumpMessageBuffer::Instance();
  DumpFiles& files = client.lastDumpFiles;
  files = DumpFiles{};
  uint32_t exceptionPointersAddr = 0;
  if (!ReadClientValue(os, client.clientProcess, client.exceptionInfoAddr, exceptionPointersAddr)) {
    messages.AppendMessage("Error: Get Exception Info Unsuccess!!");
    return false;
  }
  uint32_t threadId = 0;
  if (!ReadClientValue(os, client.clientProcess, client.threadIdAddr, threadId)) {
    messages.AppendMessage("Error: Get Thread ID Unsuccess!!");
    return false;
  }
  DumpWriter writer(os, dumpDirectory, client.clientProcess, client.processId, threadId, exceptionPointersAddr,
                    client.assertionRecordAddr, client.dumpType, client.contextText);
  if (!writer.CreateDumpFile(mainPath)) return false;
  files.mainPath = mainPath;
  if (client.dumpType & MiniDumpWithFullMemory) {
    messages.AppendMessage("Info: Reques Dump With Full Memory!!!");
    if (!writer.CreateFullDumpFile(files.fullPath)) {
      messages.AppendMessage("Error: Create Dump With Full File Failed!!!");
      return false;
    }
  }
  const bool written = writer.WriteDump();
  files.mainWritten = writer.MainWritten();
  files.fullWritten = writer.FullWritten();
  return written;
}

void WriteDumpForClient(Os& os, const std::u16string& dumpDirectory, ClientRecord& client, OnClientCrashed callback,
                        void* userValue) {
  std::u16string path;
  const bool ok = GenerateDumpFiles(os, dumpDirectory, client, path);
  if (ok) {
    client.dumpPath = path;
    if (callback) callback(userValue, client, path);
  } else {
    DumpMessageBuffer::Instance().AppendMessage("Error: Genereate Dump File Failed!!");
  }
  os.SetEvent(client.doneEvent);
}

}  // namespace crash
