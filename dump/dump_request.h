// One dump request of a registered client turned into dump files: the server's
// request callback calls WriteDumpForClient once per request.
#pragma once

#include <string>

#include "pipe_server/client_record.h"
#include "platform/os.h"

namespace crash {

// Told of each successful dump with the main dump's path.
using OnClientCrashed = void (*)(void* user, ClientRecord& client, const std::u16string& dumpPath);

// Reads the client's exception pointers address and crashing thread id (two
// 32-bit variables in its memory), then creates and writes the main dump (and
// the full dump for a dump type with MiniDumpWithFullMemory) in
// `dumpDirectory`. On success `mainPath` is the main dump's path. True only
// when every dump asked for was written. Failures leave their lines in the
// DumpMessageBuffer; created files stay on disk. In every case
// `client.lastDumpFiles` tells which files this request created and which of
// them it wrote whole.
bool GenerateDumpFiles(Os& os, const std::u16string& dumpDirectory, ClientRecord& client, std::u16string& mainPath);

// GenerateDumpFiles, then on success records the path in `client.dumpPath` and
// calls `callback(userValue, client, path)` when a callback is given; on
// failure appends "Error: Genereate Dump File Failed!!" and leaves `dumpPath`
// alone. In every case it ends by setting `client.doneEvent`, which releases
// the client.
void WriteDumpForClient(Os& os, const std::u16string& dumpDirectory, ClientRecord& client, OnClientCrashed callback,
                        void* userValue);

}  // namespace crash
