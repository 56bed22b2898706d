// One dump request from the client's record to the files on disk.
#include "dump/dump_request.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/dump_request_pipeline.h"
#include "dump/dump_message_buffer.h"
#include "dump/dump_writer.h"
#include "dump/handle_trace_collector.h"
#include "pipe_server/client_record.h"
#include "platform/utf.h"
#include "protocol/client_memory.h"
#include "tests/dump/dump_test_support.h"

namespace crash {
namespace {

using testing::FakeDumpOs;
using testing::LinesSince;
using testing::Narrow;
using testing::ReadWholeFile;
using testing::TempDir;

// Addresses in the fake client's memory. The exception variable and the thread id are neighbouring
// 32-bit values, as in a real client's message.
constexpr uint32_t kExceptionVar = 0x1000;
constexpr uint32_t kThreadIdVar = 0x1004;
constexpr uint32_t kAssertion = 0x2000;
// A crash is a chain of reads: the variable at 0x1000 holds 0x3000, the first four bytes there
// hold 0x3100, and the first four bytes there are the exception code.
constexpr uint32_t kPointers = 0x3000;
constexpr uint32_t kRecord = 0x3100;
constexpr uint32_t kThreadId = 0x1234;
// An arbitrary value; the SetEvent hooks only compare with it to tell the client's own event from
// any other.
Handle const kDoneEvent = reinterpret_cast<Handle>(0x7002);

// Fields not set here stay zero. An assertion address of 0 means that the client has no assertion
// record.
PipeMessage Registration(uint32_t dumpType, uint32_t assertionAddr) {
  PipeMessage m{};
  m.kind = static_cast<uint32_t>(MessageKind::Register);
  m.processId = 4321;
  m.dumpType = dumpType;
  m.exceptionInfoAddr = kExceptionVar;
  m.threadIdAddr = kThreadIdVar;
  m.assertionRecordAddr = assertionAddr;
  return m;
}

// Runs requests against a fake system with its own client memory and a temporary directory. The
// SetEvent hook and the crash callback write into the same events list, which is what lets a test
// check their order and not just that both happened.
class DumpRequestTest : public ::testing::Test {
 protected:
  DumpRequestTest() {
    os.onSetEvent = [this](Handle event) {
      events.push_back(event == kDoneEvent ? "done event set" : "other event set");
      return TRUE;
    };
    // The default client has not crashed: its exception variable is 0. Tests that need a crash
    // overwrite it.
    os.memory.Put32(kExceptionVar, 0);
    os.memory.Put32(kThreadIdVar, kThreadId);
  }

  // The record keeps using the fixture's os. A test holds it in a local variable, so it is
  // destroyed before the fixture is.
  std::unique_ptr<ClientRecord> Client(uint32_t dumpType, uint32_t assertionAddr = 0) {
    auto client = std::make_unique<ClientRecord>(nullptr, os, Registration(dumpType, assertionAddr));
    client->clientProcess = os.memory.process;
    client->doneEvent = kDoneEvent;
    return client;
  }

  // Static because the request takes a plain function and an opaque pointer; that pointer is the
  // fixture.
  static void OnCrashed(void* user, ClientRecord& client, const std::u16string& path) {
    auto* self = static_cast<DumpRequestTest*>(user);
    self->events.push_back("crashed " + Narrow(path));
    self->crashedClient = &client;
  }

  // Takes the message text and clears the events first, so that after several calls the checks
  // concern the last request alone.
  void Serve(ClientRecord& client, const std::u16string& where) {
    before = DumpMessageBuffer::Instance().MessageText();
    events.clear();
    crashedClient = nullptr;
    WriteDumpForClient(os, where, client, &DumpRequestTest::OnCrashed, this);
  }

  FakeDumpOs os;  // outlives the records, whose destructor uses it
  TempDir dir;
  std::string before;
  std::vector<std::string> events;
  ClientRecord* crashedClient = nullptr;
};

TEST_F(DumpRequestTest, ADumpWithoutExceptionSucceedsAndReleasesTheClientLast) {
  auto client = Client(MiniDumpNormal);
  client->contextText = "items and memory";
  Serve(*client, dir.wide());

  EXPECT_TRUE(LinesSince(before).empty());
  ASSERT_EQ(os.dumps.size(), 1u);
  const auto& dump = os.dumps[0];
  EXPECT_FALSE(dump.hasException);
  EXPECT_EQ(dump.processId, 4321u);
  EXPECT_EQ(dump.process, os.memory.process);
  // There is no assertion stream because the client gave address 0 for its record.
  EXPECT_EQ(dump.StreamTypes(), (std::vector<ULONG>{kThreadInfoStream, kContextTextStream}));
  ASSERT_EQ(dir.Files().size(), 1u);
  const std::u16string path = dir.wide() + kPathSeparator + Utf8ToUtf16(dir.Files()[0]);
  EXPECT_EQ(client->dumpPath, path);
  EXPECT_EQ(dump.filePath, Narrow(path));
  // The callback has already received the path when the event is set. Setting the event first
  // would let the client go on, or exit, while its dump is still being handled.
  EXPECT_EQ(events, (std::vector<std::string>{"crashed " + Narrow(path), "done event set"}));
  EXPECT_EQ(crashedClient, client.get());
  EXPECT_EQ(client->contextText, "items and memory") << "the writer works on its own copy";
}

TEST_F(DumpRequestTest, AFullMemoryCrashWritesTwoDumpsAndHandsBackTheMainPath) {
  os.memory.Put32(kExceptionVar, kPointers);
  // Two 32-bit client pointers in little-endian order: 00 31 00 00 is 0x3100, the exception
  // record, and the second one, the context, is null.
  os.memory.Put(kPointers, {0x00, 0x31, 0, 0, 0, 0, 0, 0});
  // The code is the first field of an exception record, so four bytes are enough here.
  os.memory.Put32(kRecord, 0xC0000005);
  std::vector<uint8_t> assertion(kAssertionRecordSize, 0x5A);
  os.memory.Put(kAssertion, assertion);
  auto client = Client(MiniDumpWithFullMemory, kAssertion);
  Serve(*client, dir.wide());

  EXPECT_EQ(LinesSince(before), (std::vector<std::string>{"Info: Reques Dump With Full Memory!!!",
                                                          "Info: Read Excption Code c0000005"}));
  ASSERT_EQ(os.dumps.size(), 2u);
  for (const auto& d : os.dumps) {
    ASSERT_TRUE(d.hasException);
    EXPECT_EQ(d.exception.ThreadId, kThreadId);
    const void* pointers = d.exception.ExceptionPointers;  // a packed field: read, never bound
    // The pointer stays the client's own address. ClientPointers being TRUE tells the dump
    // function to follow it in the client's memory and not in this process.
    EXPECT_EQ(pointers, ClientAddress(kPointers));
    EXPECT_EQ(d.exception.ClientPointers, TRUE);
    EXPECT_EQ(d.Find(kAssertionRecordStream)->bytes, assertion);
    const auto& text = d.Find(kContextTextStream)->bytes;
    const std::string asText(text.begin(), text.end());
    // Both dumps must carry the messages, so the lines have to be added before the context stream
    // is built.
    EXPECT_NE(asText.find("\nInfo: Reques Dump With Full Memory!!!\nInfo: Read Excption Code c0000005"),
              std::string::npos);
  }
  // A request for full memory (0x2) gives a small main dump of type 0 first. The second dump is
  // 0x6, which is full memory 0x2 together with handle data 0x4.
  EXPECT_EQ(os.dumps[0].dumpType, 0x0u);
  EXPECT_EQ(os.dumps[1].dumpType, 0x6u);
  const std::string main = Narrow(client->dumpPath);
  ASSERT_GT(main.size(), 4u);
  EXPECT_EQ(main.substr(main.size() - 4), ".dmp");
  EXPECT_EQ(os.dumps[0].filePath, main);
  // The stem is the main path without its four-character ending, so the two files can be matched
  // by name.
  EXPECT_EQ(os.dumps[1].filePath, main.substr(0, main.size() - 4) + "-full.dmp");
  EXPECT_EQ(events, (std::vector<std::string>{"crashed " + main, "done event set"}));
  EXPECT_EQ(dir.Files().size(), 2u);
}

// Every way a request fails: its lines in order, the files it leaves, and in
// every case the client released, no callback, and the old dump path kept.
TEST_F(DumpRequestTest, FailedRequests) {
  // One way to fail. filesLeft counts every file on disk, filesWritten only those with content,
  // since a file can be created and then stay empty when a later step fails.
  struct Case {
    const char* what;
    uint32_t dumpType;
    std::function<void(FakeDumpOs&)> arrange;
    bool badDirectory;
    std::vector<std::string> lines;
    size_t filesLeft;
    size_t filesWritten = 0;
  };
  // Closes the list of lines in each case, after the more specific ones.
  const std::string done = "Error: Genereate Dump File Failed!!";
  // The cases show the order of a request. Variables are read before any file exists, so a failure
  // there leaves none. The full memory line appears only once the main file has been created, so a
  // main file that cannot be created does not log it. Later failures leave the created files
  // behind.
  const std::vector<Case> cases = {
      {"exception variable unreadable", 0x2, [](FakeDumpOs& os) { os.memory.failAt.insert(kExceptionVar); }, false,
       {"Error: Get Exception Info Unsuccess!!", done}, 0},
      {"exception variable short", 0x2, [](FakeDumpOs& os) { os.memory.Put(kExceptionVar, {0, 0}); }, false,
       {"Error: Get Exception Info Unsuccess!!", done}, 0},
      {"thread id unreadable", 0x2, [](FakeDumpOs& os) { os.memory.failAt.insert(kThreadIdVar); }, false,
       {"Error: Get Thread ID Unsuccess!!", done}, 0},
      {"thread id short", 0x2, [](FakeDumpOs& os) { os.memory.Put(kThreadIdVar, {1, 2, 3}); }, false,
       {"Error: Get Thread ID Unsuccess!!", done}, 0},
      {"no UUID", 0x2, [](FakeDumpOs& os) { os.hasRpcrt4 = false; }, false,
       {"Error: Create Dump File Path Failed!!!", done}, 0},
      {"main file cannot be created", 0x2, [](FakeDumpOs&) {}, true, {"Error: Create Dump File Failed!!!", done}, 0},
      {"full file cannot be created", 0x2, [](FakeDumpOs& os) { os.failCreateSuffix.insert("-full.dmp"); }, false,
       {"Info: Reques Dump With Full Memory!!!", "Error: Create Dump With Full File Failed!!!", done}, 1},
      {"no MiniDumpWriteDump", 0x0, [](FakeDumpOs& os) { os.hasDbghelp = false; }, false,
       {"Error: Get MiniDumpWriteDump Api Failed!", done}, 1},
      {"assertion record short", 0x0,
       [](FakeDumpOs& os) { os.memory.Put(kAssertion, std::vector<uint8_t>(100, 1)); }, false,
       {"Error: Read Client Assert Info Error!", done}, 1},
      {"invalid handle without verifier", 0x2,
       [](FakeDumpOs& os) {
         os.memory.Put32(kExceptionVar, kPointers);
         os.memory.Put(kPointers, {0x00, 0x31, 0, 0, 0, 0, 0, 0});
         // This code makes the request collect handle data. The fake offers no verifier library by
         // default, so the request stops after creating both files and before writing either.
         os.memory.Put32(kRecord, kStatusInvalidHandle);
       },
       false,
       {"Info: Reques Dump With Full Memory!!!", "Info: Read Excption Code c0000008",
        "Error: Load verifier dll Failed!", "Error: Collect Handle Data Unsuccess!", done},
       2},
      {"full dump write fails", 0x2, [](FakeDumpOs& os) { os.dumpResults = {TRUE, FALSE}; }, false,
       {"Info: Reques Dump With Full Memory!!!", done}, 2, 1},
      {"main dump write fails", 0x0, [](FakeDumpOs& os) { os.dumpResults = {FALSE}; }, false, {done}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir caseDir;
    FakeDumpOs caseOs;
    // Each case starts from a copy of the fixture's memory, so a fault arranged for one case
    // cannot reach the next.
    caseOs.memory = os.memory;
    // Must come before arrange, because the short record case replaces this complete record with
    // 100 bytes.
    caseOs.memory.Put(kAssertion, std::vector<uint8_t>(kAssertionRecordSize, 1));
    std::vector<std::string> caseEvents;
    caseOs.onSetEvent = [&caseEvents](Handle event) {
      caseEvents.push_back(event == kDoneEvent ? "done event set" : "other event set");
      return TRUE;
    };
    c.arrange(caseOs);
    {
      ClientRecord client(nullptr, caseOs, Registration(c.dumpType, kAssertion));
      client.clientProcess = caseOs.memory.process;
      client.doneEvent = kDoneEvent;
      // Stands for the result of an earlier request, which a failed one must not replace.
      client.dumpPath = u"earlier.dmp";
      const std::string start = DumpMessageBuffer::Instance().MessageText();
      const std::u16string where = c.badDirectory ? caseDir.wide() + u"/missing" : caseDir.wide();
      // The fixture is passed to the callback, so a wrong call in any case would show up in its
      // events list, which is checked after the loop.
      WriteDumpForClient(caseOs, where, client, &DumpRequestTest::OnCrashed, this);
      EXPECT_EQ(LinesSince(start), c.lines);
      EXPECT_EQ(client.dumpPath, u"earlier.dmp");
      // A failed request must still release the client, exactly once, or the client would keep
      // waiting for a dump that never comes.
      EXPECT_EQ(caseEvents, std::vector<std::string>{"done event set"});
      // Cleared so that the record's destructor, which uses caseOs, finds no made-up handles left
      // in it.
      client.clientProcess = nullptr;
      client.doneEvent = nullptr;
    }
    EXPECT_EQ(caseDir.Files().size(), c.filesLeft);
    size_t written = 0;  // files the recorder wrote into; the rest stay empty
    for (const auto& name : caseDir.Files()) written += ReadWholeFile(caseDir.path() / name).empty() ? 0 : 1;
    EXPECT_EQ(written, c.filesWritten);
    // Files of failed requests are closed exactly once as well, whether or not anything was
    // written to them.
    for (const auto& [file, closes] : caseOs.closeCounts) EXPECT_EQ(closes, 1);
    EXPECT_TRUE(caseOs.deletedFiles.empty());
    for (const auto& [module, count] : caseOs.loads) EXPECT_EQ(caseOs.frees[module], count);
  }
  EXPECT_TRUE(events.empty()) << "the callback never ran";
}

// Which files a request created and wrote whole is recorded on every way out,
// so that the report can carry a main dump whose full dump failed (its client
// ended during the copy) and name what stays behind.
TEST_F(DumpRequestTest, TheFilesOfTheLastRequestAreRecordedWhetherItSucceedsOrNot) {
  // The four flags are the expected DumpFiles result: a path that is not empty means the file was
  // created, and a written flag means that its dump succeeded.
  struct Case {
    const char* what;
    uint32_t dumpType;
    std::function<void(FakeDumpOs&)> arrange;
    bool ok;
    bool mainCreated, fullCreated, mainWritten, fullWritten;
  };
  // The two writes do not depend on each other. When the main dump fails the full one is still
  // attempted and may succeed, yet the request as a whole counts as failed.
  const std::vector<Case> cases = {
      {"main dump only", 0x0, [](FakeDumpOs&) {}, true, true, false, true, false},
      {"both dumps", 0x2, [](FakeDumpOs&) {}, true, true, true, true, true},
      {"full dump write fails", 0x2, [](FakeDumpOs& os) { os.dumpResults = {TRUE, FALSE}; }, false, true, true, true,
       false},
      {"main dump write fails", 0x2, [](FakeDumpOs& os) { os.dumpResults = {FALSE, TRUE}; }, false, true, true, false,
       true},
      {"full file cannot be created", 0x2, [](FakeDumpOs& os) { os.failCreateSuffix.insert("-full.dmp"); }, false,
       true, false, false, false},
      {"exception variable unreadable", 0x2, [](FakeDumpOs& os) { os.memory.failAt.insert(kExceptionVar); }, false,
       false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir caseDir;
    FakeDumpOs caseOs;
    caseOs.memory = os.memory;
    caseOs.onSetEvent = [](Handle) { return TRUE; };
    // Runs after the defaults are in place, so a case can override them.
    c.arrange(caseOs);
    {
      ClientRecord client(nullptr, caseOs, Registration(c.dumpType, 0));
      client.clientProcess = caseOs.memory.process;
      client.doneEvent = kDoneEvent;
      const DumpFiles files = WriteDumpForClient(caseOs, caseDir.wide(), client, nullptr, nullptr);
      // The client's dumpPath is set only when the whole request succeeds, whereas the returned
      // record is filled in on failure too.
      EXPECT_EQ(!client.dumpPath.empty(), c.ok);
      EXPECT_EQ(!files.mainPath.empty(), c.mainCreated);
      EXPECT_EQ(!files.fullPath.empty(), c.fullCreated);
      EXPECT_EQ(files.mainWritten, c.mainWritten);
      EXPECT_EQ(files.fullWritten, c.fullWritten);
      if (c.mainCreated) {
        // The fake puts text into a file only for a successful dump, so an empty file is one that
        // was created but not written.
        EXPECT_EQ(ReadWholeFile(Narrow(files.mainPath)).empty(), !c.mainWritten) << Narrow(files.mainPath);
      }
      if (c.fullCreated) {
        const std::string full = Narrow(files.fullPath);
        // "-full.dmp" has 9 characters, so taking them off the length of the full path leaves the
        // stem it shares with the main path.
        EXPECT_EQ(full, Narrow(files.mainPath).substr(0, full.size() - 9) + "-full.dmp");
        EXPECT_EQ(ReadWholeFile(full).empty(), !c.fullWritten) << full;
      }
      client.clientProcess = nullptr;
      client.doneEvent = nullptr;
    }
  }
}

TEST_F(DumpRequestTest, DumpPathFollowsTheLastSuccessfulRequest) {
  auto client = Client(MiniDumpNormal);
  Serve(*client, dir.wide());
  const std::u16string first = client->dumpPath;
  ASSERT_FALSE(first.empty());
  Serve(*client, dir.wide());
  const std::u16string second = client->dumpPath;
  EXPECT_NE(second, first);
  // The results are matched to dump calls counted from the start of the test. The two requests
  // above used the first two entries, so the next call gets FALSE.
  os.dumpResults = {TRUE, TRUE, FALSE};
  Serve(*client, dir.wide());
  // The failed request leaves the path of the second one in place, neither emptied nor pointing at
  // the new file.
  EXPECT_EQ(client->dumpPath, second);
  EXPECT_EQ(LinesSince(before), std::vector<std::string>{"Error: Genereate Dump File Failed!!"});
  EXPECT_EQ(events, std::vector<std::string>{"done event set"});
  // This includes the third request's file, which was created before its write failed.
  EXPECT_EQ(dir.Files().size(), 3u) << "every request's file stays";
  client->clientProcess = nullptr;
  client->doneEvent = nullptr;
}

// The client's variables read for real, from this very process, at addresses
// below 4 GiB as a client keeps them.
TEST_F(DumpRequestTest, ReadsTheClientsVariablesFromARealProcess) {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(page);
  const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page));
  const uint32_t zero = 0, thread = 0xBEEF;
  std::memcpy(bytes, &zero, 4);
  std::memcpy(bytes + 4, &thread, 4);
  // Byte i holds i modulo 256, starting at offset 64 and so clear of the two variables at offsets
  // 0 and 4.
  for (size_t i = 0; i < kAssertionRecordSize; ++i) bytes[64 + i] = static_cast<uint8_t>(i);

  // Reads now go to a real process through its handle, while the dumps themselves are still
  // recorded by the fake.
  os.useFakeMemory = false;
  PipeMessage m = Registration(MiniDumpNormal, base + 64);
  m.exceptionInfoAddr = base;
  m.threadIdAddr = base + 4;
  m.processId = static_cast<uint32_t>(::getpid());
  ClientRecord client(nullptr, os, m);
  client.clientProcess = os.OpenProcess(GENERIC_ALL, FALSE, client.processId);
  // Only a missing implementation skips the test; any other failure to open the process is caught
  // by the assertion below.
  if (!client.clientProcess && os.GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
    ::munmap(page, 4096);
    GTEST_SKIP() << "OpenProcess is not available yet";
  }
  ASSERT_NE(client.clientProcess, nullptr);
  client.doneEvent = kDoneEvent;
  Serve(client, dir.wide());
  EXPECT_TRUE(LinesSince(before).empty());
  ASSERT_EQ(os.dumps.size(), 1u);
  // Taken from the page itself, so the stream is compared with what was really in memory; this has
  // to happen before the page is unmapped.
  std::vector<uint8_t> expected(bytes + 64, bytes + 64 + kAssertionRecordSize);
  EXPECT_EQ(os.dumps[0].Find(kAssertionRecordStream)->bytes, expected);
  EXPECT_EQ(client.dumpPath.empty(), false);

  // The variables' page gone: the request fails at its first read.
  ::munmap(page, 4096);
  // The process handle is still good and only the memory behind the addresses is gone. The
  // exception variable is read first, so its message is the one reported.
  Serve(client, dir.wide());
  EXPECT_EQ(LinesSince(before),
            (std::vector<std::string>{"Error: Get Exception Info Unsuccess!!", "Error: Genereate Dump File Failed!!"}));
  // Only the made-up event is cleared: clientProcess is a real handle here and is left in the
  // record.
  client.doneEvent = nullptr;
}

}  // namespace
}  // namespace crash
