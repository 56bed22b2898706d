// One dump request of a registered client, from its signal to its finished
// report.
#include "app/dump_request_pipeline.h"

#include <mutex>
#include <string>
#include <vector>

#include "dump/dump_message_buffer.h"
#include "platform/file_places.h"
#include "report/crash_report_job.h"

namespace crash {
namespace {

void ReportCrash(void* user, ClientRecord& client, const std::u16string& dumpPath) {
  auto& server = *static_cast<CrashPipeServer*>(user);
  if (server.callbacks.onClientCrashed) server.callbacks.onClientCrashed(server.callbacks.crashedUser, client, &dumpPath);
}

// The dump the report carries: this request's main dump whenever it was
// written whole, also when its full dump was not (the client ended during that
// long copy); otherwise, as for any failed request, the last successful one.
const std::u16string& DumpToSend(const ClientRecord& client, const DumpFiles& files) {
  return files.mainWritten ? files.mainPath : client.dumpPath;
}

// The request's files that the report does not carry: the full dump, which
// never travels (the report holds no memory beyond the stacks, and the file
// can be large), whole or cut short; and a main dump that was not written.
std::vector<KeptFile> KeptDumpFiles(const DumpFiles& files) {
  std::vector<KeptFile> kept;
  if (!files.mainPath.empty() && !files.mainWritten) kept.push_back({u"incomplete dump", files.mainPath});
  if (!files.fullPath.empty()) {
    kept.push_back({files.fullWritten ? u"full dump" : u"incomplete full dump", files.fullPath});
  }
  return kept;
}

// Dumps are written one at a time: requests of several clients run on
// several workers, and the system's dump writer may be called by one thread
// at a time only.
std::mutex& DumpWriterLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

// Two jobs that start in the same second name their archive and context file
// alike; run side by side, the later one would replace or append to the
// earlier one's files while those are still being packed or sent.
std::mutex& ReportJobLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void RecordCrashContext(ClientRecord& client, CrashContext context) {
  client.contextText = std::move(context.text);
  for (auto& [name, value] : context.items) client.customItems[name] = std::move(value);
  if (context.hasVersionEntry) client.hasVersionEntry = 1;
}

DumpFiles WriteDumpForClient(Os& os, const std::u16string& dumpDirectory, ClientRecord& client,
                             OnClientCrashed callback, void* userValue) {
  DumpOutcome outcome;
  {
    std::lock_guard guard(DumpWriterLock());
    outcome = GenerateDumpFiles(os, dumpDirectory, client, client.contextText);
  }
  if (outcome.ok) {
    client.dumpPath = outcome.files.mainPath;
    if (callback) callback(userValue, client, client.dumpPath);
  } else {
    DumpMessageBuffer::Instance().AppendMessage("Error: Genereate Dump File Failed!!");
  }
  os.SetEvent(client.doneEvent);
  return outcome.files;
}

void HandleDumpRequest(void*, ClientRecord& client) {
  CrashPipeServer& server = *client.owner;
  Os& os = server.os;

  client.ReadCustomInfo();  // on failure the request goes on with what the record holds
  RecordCrashContext(client, CollectCrashContext(os, client));
  // A crash in a folder the user cannot write (the root folder, a read-only
  // mount) still leaves its dump: in the user's state folder.
  const std::u16string directory = DumpFolder(os, server.dumpDirectory);
  const DumpFiles files = WriteDumpForClient(os, directory, client, ReportCrash, &server);  // releases the client

  CrashReportJob job(os);
  // The job's own log, when asked for without a path, lies beside the dumps.
  if (directory != server.dumpDirectory) job.log.path = directory + kPathSeparator + u"DumpError.log";
  job.dumpPath = DumpToSend(client, files);
  job.AddFile(job.dumpPath);
  job.keptFiles = KeptDumpFiles(files);
  job.customItems = client.customItems;
  job.contextText = client.contextText;
  std::lock_guard guard(ReportJobLock());
  job.dumpMessages = DumpMessageBuffer::Instance().MessageText();
  job.Run();
}

}  // namespace crash
