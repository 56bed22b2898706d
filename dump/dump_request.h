// One dump request of a registered client turned into dump files.
#pragma once

#include <string>

#include "platform/os.h"
#include "protocol/registered_client.h"

namespace crash {

// The files one dump request created, and which of them hold a whole dump.
struct DumpFiles {
  std::u16string mainPath;  // empty: not created
  std::u16string fullPath;  // empty: not asked for, or not created
  bool mainWritten = false;
  bool fullWritten = false;
};

struct DumpOutcome {
  bool ok = false;  // every dump asked for was written
  DumpFiles files;  // in every case: which files were created and written whole
};

// Reads the client's exception pointers address and crashing thread id (two
// 32-bit variables in its memory), then creates and writes the main dump (and
// the full dump for a dump type with MiniDumpWithFullMemory) in
// `dumpDirectory`, with `contextText` as the dump's crash context. Failures
// leave their lines in the DumpMessageBuffer; created files stay on disk.
DumpOutcome GenerateDumpFiles(Os& os, const std::u16string& dumpDirectory, const RegisteredClient& client,
                              const std::string& contextText);

}  // namespace crash
