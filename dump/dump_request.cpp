/*
 * Turns one client's crash into dump files: it reads two 32-bit values from the client's memory,
 * hands them to a DumpWriter, creates the files and then writes them. A step that fails before the
 * write ends the request at once, and the outcome returned holds what was set up to then.
 */
#include "dump/dump_request.h"

#include "dump/dump_message_buffer.h"
#include "dump/dump_writer.h"
#include "protocol/client_memory.h"

namespace crash {

DumpOutcome GenerateDumpFiles(Os& os, const std::u16string& dumpDirectory, const RegisteredClient& client,
                              const std::string& contextText) {
  auto& messages = DumpMessageBuffer::Instance();
  DumpOutcome outcome;
  DumpFiles& files = outcome.files;
  uint32_t exceptionPointersAddr = 0;
  if (!ReadClientU32(os, client.clientProcess, client.exceptionInfoAddr, exceptionPointersAddr)) {
    messages.AppendMessage("Error: Get Exception Info Unsuccess!!");
    return outcome;
  }
  uint32_t threadId = 0;
  if (!ReadClientU32(os, client.clientProcess, client.threadIdAddr, threadId)) {
    messages.AppendMessage("Error: Get Thread ID Unsuccess!!");
    return outcome;
  }
  DumpWriter writer(os, dumpDirectory, client.clientProcess, client.processId, threadId, exceptionPointersAddr,
                    client.assertionRecordAddr, client.dumpType, contextText);
  std::u16string mainPath;
  if (!writer.CreateDumpFile(mainPath)) return outcome;
  // Recorded as soon as the file is created, so the caller still gets this path when a later step
  // fails.
  files.mainPath = mainPath;
  if (client.dumpType & MiniDumpWithFullMemory) {
    messages.AppendMessage("Info: Reques Dump With Full Memory!!!");
    if (!writer.CreateFullDumpFile(files.fullPath)) {
      messages.AppendMessage("Error: Create Dump With Full File Failed!!!");
      return outcome;
    }
  }
  outcome.ok = writer.WriteDump();
  // Read whatever WriteDump returned, so each file's own result is reported even when `ok` is
  // false.
  files.mainWritten = writer.MainWritten();
  files.fullWritten = writer.FullWritten();
  return outcome;
}

}  // namespace crash
