// The minidump writer, through a MiniDumpWriteDump that records each call.
#include "dump/dump_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dump/dump_message_buffer.h"
#include "dump/handle_trace_collector.h"
#include "protocol/client_memory.h"
#include "tests/dump/dump_test_support.h"

namespace crash {
namespace {

using testing::FakeDumpOs;
using testing::LinesSince;
using testing::MakeHandleRecord;
using testing::ReadWholeFile;
using testing::TempDir;

// The addresses lie far enough apart that the regions put there do not overlap. Nothing is ever
// put at kContextRecord, so a fake read there fails.
constexpr uint32_t kExceptionPointers = 0x10000;
constexpr uint32_t kExceptionRecord = 0x20000;
constexpr uint32_t kContextRecord = 0x28000;
constexpr uint32_t kAssertionRecord = 0x30000;
constexpr DWORD kProcessId = 4242;
constexpr DWORD kThreadId = 77;

// Gives 3, 10, 17 and so on, modulo 256. As 7 and 256 share no factor, the pattern repeats only
// after 256 bytes, so a copy shifted by a few bytes does not compare equal.
std::vector<uint8_t> AssertionBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

class DumpWriterTest : public ::testing::Test {
 protected:
  // The client crashed with `code`: its EXCEPTION_POINTERS and exception record.
  void Crash(uint32_t code) {
    // The 32-bit layout, whatever this test is built for: the record's address in bytes 0 to 3,
    // the context's in bytes 4 to 7, low byte first. 0x20000 becomes 00 00 02 00.
    std::vector<uint8_t> pointers(8);
    for (int i = 0; i < 4; ++i) {
      pointers[i] = static_cast<uint8_t>(kExceptionRecord >> (8 * i));
      pointers[4 + i] = static_cast<uint8_t>(kContextRecord >> (8 * i));
    }
    os.memory.Put(kExceptionPointers, pointers);
    // Only the first field, the code, is present; a longer read at this address comes back short
    // with 4 bytes.
    os.memory.Put32(kExceptionRecord, code);
  }

  // One request as the server makes it: the files, then the dumps.
  bool Run(DWORD dumpType, uint32_t exceptionPointers, uint32_t assertionRecord, const std::string& context) {
    // Taken before the writer exists, so LinesSince(before) covers everything the request logs,
    // including its construction and destruction.
    before = DumpMessageBuffer::Instance().MessageText();
    {
      // The inner scope ends the writer before Run returns, so the files and libraries it holds
      // are already released when ExpectCleanEnd counts closes and frees.
      DumpWriter writer(os, dir.wide(), os.memory.process, kProcessId, kThreadId, exceptionPointers,
                        assertionRecord, dumpType, context);
      if (!writer.CreateDumpFile(mainPath)) return false;
      // The second file is made only when the client's type has the full-memory bit; otherwise
      // `fullPath` keeps what it held before.
      if ((dumpType & MiniDumpWithFullMemory) && !writer.CreateFullDumpFile(fullPath)) return false;
      result = writer.WriteDump();
    }
    return result;
  }

  // Files stay, each closed exactly once; libraries freed as often as loaded.
  void ExpectCleanEnd() {
    // Covers every file created since the fixture began, so one call at the end of a test judges
    // all its runs together.
    for (const auto& [file, closes] : os.closeCounts) EXPECT_EQ(closes, 1) << os.createdFiles[file];
    EXPECT_TRUE(os.deletedFiles.empty());
    // Indexing `frees` yields 0 for a module that was never freed, which then differs from its
    // load count and fails the check.
    for (const auto& [module, count] : os.loads) EXPECT_EQ(os.frees[module], count);
  }

  std::string MainFile() { return ReadWholeFile(testing::Narrow(mainPath)); }
  std::string FullFile() { return ReadWholeFile(testing::Narrow(fullPath)); }

  // Members are destroyed in reverse order, so `os` closes files left open before `dir` deletes
  // the directory they are in.
  TempDir dir;
  FakeDumpOs os;
  std::string before;
  std::u16string mainPath, fullPath;
  bool result = false;
};

// Without the full-memory bit (0x2) the client's type is used unchanged for a single dump. With
// it, the main dump drops that bit and the full dump keeps it and gains handle data (0x4). So 0x2
// gives 0x0 and 0x6, and 0x2 | 0x4 | 0x800 = 0x806 gives 0x804 and 0x806.
TEST_F(DumpWriterTest, DumpTypesOfTheMainAndTheFullDump) {
  struct Case {
    DWORD clientType;
    std::vector<DWORD> written;  // in call order; the main dump comes first
  };
  const Case cases[] = {
      {MiniDumpNormal, {0x0}},
      {MiniDumpWithHandleData, {0x4}},
      {0x100, {0x100}},
      {MiniDumpWithFullMemory, {0x0, 0x6}},
      {MiniDumpWithFullMemory | MiniDumpWithHandleData | 0x800, {0x804, 0x806}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientType);
    // Each case counts its calls from zero, and no path from the case before can satisfy a check.
    os.dumps.clear();
    mainPath.clear();
    fullPath.clear();
    ASSERT_TRUE(Run(c.clientType, 0, 0, ""));
    ASSERT_EQ(os.dumps.size(), c.written.size());
    for (size_t i = 0; i < c.written.size(); ++i) {
      const auto& d = os.dumps[i];
      EXPECT_EQ(d.dumpType, c.written[i]);
      EXPECT_EQ(d.process, os.memory.process);
      EXPECT_EQ(d.processId, kProcessId);
      EXPECT_FALSE(d.callbackGiven);
    }
    EXPECT_EQ(os.dumps[0].filePath, testing::Narrow(mainPath));
    // The mark holds the type in decimal, so 0x804 reads "dump type 2052". It shows that the type
    // reached the intended file and not just the recorder.
    EXPECT_EQ(MainFile(), "dump type " + std::to_string(c.written[0]) + "\n");
    if (c.written.size() == 2) {
      EXPECT_EQ(os.dumps[1].filePath, testing::Narrow(fullPath));
      EXPECT_EQ(FullFile(), "dump type " + std::to_string(c.written[1]) + "\n");
    }
  }
  // Three cases leave one file and two leave two: 3 + 2 * 2 = 7. A name used twice in the shared
  // directory would make it fewer.
  EXPECT_EQ(dir.Files().size(), 7u);
  ExpectCleanEnd();
}

TEST_F(DumpWriterTest, AllFourStreamsInOrderOnTheMainDumpAndThreeOnTheFull) {
  Crash(kStatusInvalidHandle);
  os.memory.Put(kAssertionRecord, AssertionBytes(kAssertionRecordSize));
  os.hasVerifier = true;
  // The bad reference comes last and names handle 0x44, so the earlier 0x44 record belongs to its
  // history while the one for 0x48 must be dropped. The tags tell which records survived.
  os.verifierRecords = {MakeHandleRecord(0x44, 1, 0xA1), MakeHandleRecord(0x48, 1, 0xA2),
                        MakeHandleRecord(0x44, kOperationDbBadRef, 0xA3)};
  ASSERT_TRUE(Run(MiniDumpWithFullMemory, kExceptionPointers, kAssertionRecord, "context of the crash"));
  EXPECT_EQ(LinesSince(before), std::vector<std::string>{"Info: Read Excption Code c0000008"});
  ASSERT_EQ(os.dumps.size(), 2u);
  const auto& main = os.dumps[0];
  const auto& full = os.dumps[1];
  // The handle trace goes to the main dump alone; the full dump has the other three in the same
  // order.
  EXPECT_EQ(full.StreamTypes(), (std::vector<ULONG>{kThreadInfoStream, kAssertionRecordStream, kContextTextStream}));
  EXPECT_EQ(main.StreamTypes(), (std::vector<ULONG>{kThreadInfoStream, kAssertionRecordStream, kContextTextStream,
                                                    kHandleOperationListStream}));

  // The context comes first, then the whole message buffer, including what earlier tests in this
  // process left and the line this run added. No separator stands between them, since each message
  // brings its own leading line break. One zero byte ends the text.
  const std::string text = "context of the crash" + before + "\nInfo: Read Excption Code c0000008";
  std::vector<uint8_t> textBytes(text.begin(), text.end());
  textBytes.push_back(0);
  for (const auto* d : {&full, &main}) {
    EXPECT_EQ(d->streams[0].bytes, std::vector<uint8_t>(12, 0));
    EXPECT_EQ(d->streams[1].bytes, AssertionBytes(kAssertionRecordSize));
    EXPECT_EQ(d->streams[2].bytes, textBytes);
    ASSERT_TRUE(d->hasException);
    EXPECT_EQ(d->exception.ThreadId, kThreadId);
    const void* pointers = d->exception.ExceptionPointers;  // a packed field: read, never bound
    EXPECT_EQ(pointers, ClientAddress(kExceptionPointers));
    // TRUE says that the pointers are addresses in the client's process, not in the one that
    // writes the dump.
    EXPECT_EQ(d->exception.ClientPointers, TRUE);
  }
  // The block: header (16, 288, 2, 0) and the two records of handle 0x44.
  const auto& block = main.streams[3].bytes;
  // 16 bytes of header and two records of 288 make 592. In the header, 0x20 0x01 is 288 with the
  // low byte first, and the 2 after it is the number of records.
  ASSERT_EQ(block.size(), 16u + 2 * 288);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 16),
            (std::vector<uint8_t>{16, 0, 0, 0, 0x20, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  // Offset 20 of a record is touched by neither the handle nor the type, so it still carries the
  // tag. 0xA1 before 0xA3 shows that delivery order is kept.
  EXPECT_EQ(block[16 + 20], 0xA1);
  EXPECT_EQ(block[16 + 288 + 20], 0xA3);
  // One enumeration serves the request, although two dumps are written.
  ASSERT_EQ(os.enumerations.size(), 1u);
  ExpectCleanEnd();
}

TEST_F(DumpWriterTest, WithoutExceptionNeitherExceptionInformationNorHandleTrace) {
  // The verifier is made available so that its absence from the loads shows that nobody asked for
  // it, not that it was missing.
  os.hasVerifier = true;
  ASSERT_TRUE(Run(MiniDumpWithFullMemory, 0, 0, "ctx"));
  EXPECT_TRUE(LinesSince(before).empty()) << "no exception code is read";
  ASSERT_EQ(os.dumps.size(), 2u);
  for (const auto& d : os.dumps) {
    EXPECT_FALSE(d.hasException);
    // The assertion record's address is 0 too, so its stream is left out as well; thread
    // information and text remain.
    EXPECT_EQ(d.StreamTypes(), (std::vector<ULONG>{kThreadInfoStream, kContextTextStream}));
  }
  EXPECT_TRUE(os.enumerations.empty());
  EXPECT_EQ(os.loads.count(testing::kFakeVerifier), 0u);
  ExpectCleanEnd();
}

TEST_F(DumpWriterTest, HandleTraceOnlyWhenTheClientDoesNotAskForHandleDataAndTheCrashIsAnInvalidHandle) {
  struct Case {
    const char* what;
    DWORD dumpType;
    uint32_t code;
    std::vector<std::string> lines;
    bool enumerated;
  };
  // The first case has the right crash code but asks for handle data, so the code is not even read
  // and no line appears. The second reads the code and stops there because it is a different one.
  // Only the third goes on to the verifier.
  const Case cases[] = {
      {"handle data asked for", MiniDumpWithHandleData, kStatusInvalidHandle, {}, false},
      {"access violation", MiniDumpNormal, 0xC0000005, {"Info: Read Excption Code c0000005"}, false},
      {"invalid handle", MiniDumpNormal, kStatusInvalidHandle, {"Info: Read Excption Code c0000008"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os.dumps.clear();
    os.enumerations.clear();
    // Loads and frees are cleared together; dropping only one of them would upset the balance that
    // ExpectCleanEnd compares. The close counts stay, so the files of all three cases are checked
    // at the end.
    os.loads.clear();
    os.frees.clear();
    Crash(c.code);
    os.hasVerifier = true;
    // A single bad reference is enough for a block with an entry, so a missing stream can only
    // come from the decision under test.
    os.verifierRecords = {MakeHandleRecord(0x10, kOperationDbBadRef, 1)};
    ASSERT_TRUE(Run(c.dumpType, kExceptionPointers, 0, ""));
    EXPECT_EQ(LinesSince(before), c.lines);
    EXPECT_EQ(os.enumerations.size(), c.enumerated ? 1u : 0u);
    EXPECT_EQ(os.loads.count(testing::kFakeVerifier), c.enumerated ? 1u : 0u);
    ASSERT_EQ(os.dumps.size(), 1u);
    EXPECT_EQ(os.dumps[0].Find(kHandleOperationListStream) != nullptr, c.enumerated);
    EXPECT_TRUE(os.dumps[0].hasException);
  }
  ExpectCleanEnd();
}

// An invalid-handle crash whose trace has no bad reference still gets the
// 16-byte header with no entries; an enumeration that fails gets no stream.
TEST_F(DumpWriterTest, HeaderOnlyBlockIsStillAStreamButAFailedEnumerationIsNone) {
  Crash(kStatusInvalidHandle);
  os.hasVerifier = true;
  os.verifierRecords = {MakeHandleRecord(0x10, 1, 1), MakeHandleRecord(0x10, 2, 2)};
  ASSERT_TRUE(Run(MiniDumpNormal, kExceptionPointers, 0, ""));
  ASSERT_EQ(os.dumps.size(), 1u);
  const auto* list = os.dumps[0].Find(kHandleOperationListStream);
  ASSERT_NE(list, nullptr);
  // Same header as for a filled block, with 0 as the number of records at byte 8.
  EXPECT_EQ(list->bytes, (std::vector<uint8_t>{16, 0, 0, 0, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  os.dumps.clear();
  // The fake still delivers both records and only then reports failure, so what was collected by
  // then must be discarded. The request itself succeeds, unlike one where verifier.dll cannot be
  // loaded, which writes no dump at all.
  os.verifierResult = 5;
  ASSERT_TRUE(Run(MiniDumpNormal, kExceptionPointers, 0, ""));
  ASSERT_EQ(os.dumps.size(), 1u);
  EXPECT_EQ(os.dumps[0].Find(kHandleOperationListStream), nullptr);
  ExpectCleanEnd();
}

// Every failure before the first MiniDumpWriteDump call: its lines in order, a
// false result, no dump written, both files left on disk empty.
TEST_F(DumpWriterTest, FailuresBeforeWritingLeaveEmptyFiles) {
  struct Case {
    const char* what;
    std::function<void(FakeDumpOs&)> arrange;
    uint32_t exceptionPointers;
    uint32_t assertionRecord;
    std::vector<std::string> lines;
  };
  // The two assertion cases differ in how the read ends. An address in `failAt` makes it fail; a
  // region one byte too small makes it succeed with a short count, which has its own message. For
  // the unreadable exception pointers it is enough that nothing was put at their address.
  const std::vector<Case> cases = {
      {"no dbghelp.dll", [](FakeDumpOs& os) { os.hasDbghelp = false; }, 0, 0,
       {"Error: Get MiniDumpWriteDump Api Failed!"}},
      {"no MiniDumpWriteDump", [](FakeDumpOs& os) { os.hasMiniDumpWriteDump = false; }, 0, 0,
       {"Error: Get MiniDumpWriteDump Api Failed!"}},
      {"assertion record unreadable", [](FakeDumpOs& os) { os.memory.failAt.insert(kAssertionRecord); }, 0,
       kAssertionRecord, {"Error: Read Target ProcessMemory Failed(which can cause empty dmp!)"}},
      {"assertion record short",
       [](FakeDumpOs& os) { os.memory.Put(kAssertionRecord, AssertionBytes(kAssertionRecordSize - 1)); }, 0,
       kAssertionRecord, {"Error: Read Client Assert Info Error!"}},
      {"exception pointers unreadable", [](FakeDumpOs&) {}, kExceptionPointers, 0,
       {"Error: Read Exception Code Failed!", "Error: Collect Handle Data Unsuccess!"}},
      {"no verifier.dll on an invalid-handle crash",
       [](FakeDumpOs& os) {
         // Points to kExceptionRecord, 0x20000 with the low byte first, followed by a null context
         // address. Crash() cannot be used because it fills the memory of the fixture's `os`, not
         // that of this case.
         os.memory.Put(kExceptionPointers, {0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0});
         os.memory.Put32(kExceptionRecord, kStatusInvalidHandle);
       },
       kExceptionPointers, 0,
       {"Info: Read Excption Code c0000008", "Error: Load verifier dll Failed!",
        "Error: Collect Handle Data Unsuccess!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the scope of `caseOs`, so the directory outlives the files opened in it.
    TempDir caseDir;
    {
      // A new instance per case keeps one case's switched-off module from leaking into the next.
      // It becomes `FakeDumpOs::current` and hides the fixture's `os` until the scope ends.
      FakeDumpOs caseOs;
      c.arrange(caseOs);
      const std::string start = DumpMessageBuffer::Instance().MessageText();
      std::u16string main, full;
      {
        DumpWriter writer(caseOs, caseDir.wide(), caseOs.memory.process, kProcessId, kThreadId, c.exceptionPointers,
                          c.assertionRecord, MiniDumpWithFullMemory, "ctx");
        // Both files are created before the failure occurs, which is why they are on disk although
        // no dump was written.
        ASSERT_TRUE(writer.CreateDumpFile(main));
        ASSERT_TRUE(writer.CreateFullDumpFile(full));
        EXPECT_FALSE(writer.WriteDump());
      }
      EXPECT_EQ(LinesSince(start), c.lines);
      EXPECT_TRUE(caseOs.dumps.empty());
      EXPECT_EQ(ReadWholeFile(testing::Narrow(main)), "");
      EXPECT_EQ(ReadWholeFile(testing::Narrow(full)), "");
      // Confirms that both files exist; ReadWholeFile returns "" for a missing one too, so the two
      // checks above would not notice.
      EXPECT_EQ(caseDir.Files().size(), 2u);
      for (const auto& [file, closes] : caseOs.closeCounts) EXPECT_EQ(closes, 1);
      for (const auto& [module, count] : caseOs.loads) EXPECT_EQ(caseOs.frees[module], count);
    }
  }
}

// Each dump is written whatever became of the other; the writer tells which
// of them it wrote whole.
TEST_F(DumpWriterTest, EachDumpIsWrittenWhateverBecameOfTheOther) {
  struct Case {
    std::vector<BOOL> results;  // main, full
    bool ok;
    const char* mainContent;
    const char* fullContent;
  };
  // The client's type is MiniDumpWithFullMemory throughout, so the main dump has type 0 and the
  // full one type 6. A failed call leaves no mark, hence the empty contents.
  const Case cases[] = {
      {{TRUE, FALSE}, false, "dump type 0\n", ""},
      {{FALSE, TRUE}, false, "", "dump type 6\n"},
      {{FALSE, FALSE}, false, "", ""},
      {{TRUE, TRUE}, true, "dump type 0\n", "dump type 6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.results));
    // The fake picks a result by the number of recorded dumps. Without this, the second case would
    // start at index 2, past the end of its two results, and both calls would return TRUE.
    os.dumps.clear();
    os.dumpResults = c.results;
    bool mainWritten = false, fullWritten = false;
    before = DumpMessageBuffer::Instance().MessageText();
    {
      DumpWriter writer(os, dir.wide(), os.memory.process, kProcessId, kThreadId, 0, 0, MiniDumpWithFullMemory, "");
      ASSERT_TRUE(writer.CreateDumpFile(mainPath));
      ASSERT_TRUE(writer.CreateFullDumpFile(fullPath));
      EXPECT_FALSE(writer.MainWritten() || writer.FullWritten()) << "nothing is written before WriteDump";
      // True only when both dumps were written; a caller that wants to keep a single good one has
      // to ask MainWritten and FullWritten.
      EXPECT_EQ(writer.WriteDump(), c.ok);
      // Copied out here because the writer is gone when the checks below run.
      mainWritten = writer.MainWritten();
      fullWritten = writer.FullWritten();
    }
    EXPECT_EQ(mainWritten, c.results[0] == TRUE);
    EXPECT_EQ(fullWritten, c.results[1] == TRUE);
    EXPECT_TRUE(LinesSince(before).empty()) << "a failed write adds no line";
    // Two calls even when the first one failed: the second dump does not depend on the first.
    ASSERT_EQ(os.dumps.size(), 2u);
    EXPECT_EQ(MainFile(), c.mainContent);
    EXPECT_EQ(FullFile(), c.fullContent);
  }
  ExpectCleanEnd();
}

TEST_F(DumpWriterTest, NothingIsWrittenWithoutTheFilesAskedFor) {
  before = DumpMessageBuffer::Instance().MessageText();
  {
    DumpWriter noFiles(os, dir.wide(), nullptr, kProcessId, kThreadId, 0, 0, MiniDumpNormal, "ctx");
    // No file was created at all, so there is nothing to write to.
    EXPECT_FALSE(noFiles.WriteDump());
  }
  {
    DumpWriter noFullFile(os, dir.wide(), nullptr, kProcessId, kThreadId, 0, 0, MiniDumpWithFullMemory, "ctx");
    ASSERT_TRUE(noFullFile.CreateDumpFile(mainPath));
    // The main file is ready but the full one that the type calls for is not. The writer then
    // refuses the whole request instead of writing the main dump alone.
    EXPECT_FALSE(noFullFile.WriteDump());
  }
  EXPECT_TRUE(LinesSince(before).empty());
  EXPECT_TRUE(os.dumps.empty());
  EXPECT_EQ(MainFile(), "");
  EXPECT_EQ(os.loads.count(testing::kFakeDbghelp), 0u) << "dbghelp.dll is not loaded before it is needed";
  ExpectCleanEnd();
}

TEST_F(DumpWriterTest, MiniDumpWriteDumpIsLookedUpOnceAndRetriedAfterAFailure) {
  DumpWriter writer(os, dir.wide(), nullptr, kProcessId, kThreadId, 0, 0, MiniDumpNormal, "");
  os.hasDbghelp = false;
  // A failed lookup must not be remembered: the same writer succeeds below, once the module can be
  // loaded.
  EXPECT_EQ(writer.ResolveMiniDumpWriteDump(), nullptr);
  os.hasDbghelp = true;
  MiniDumpWriteDumpFn first = writer.ResolveMiniDumpWriteDump();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(writer.ResolveMiniDumpWriteDump(), first);
  // The fake counts only successful loads, so 1 means that the repeated lookup reused the first
  // result without loading the module again.
  EXPECT_EQ(os.loads[testing::kFakeDbghelp], 1);
}

// With no context text and nothing in the message buffer there is no text
// stream. The buffer is process-wide, so this runs in a fresh process.
TEST(DumpWriterFreshProcessTest, NoTextStreamWhenTextAndBufferAreEmpty) {
  // This style runs the test program anew for the child. The default one may only fork, and the
  // child would then inherit the messages that earlier tests left in the buffer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!DumpMessageBuffer::Instance().MessageText().empty()) std::_Exit(3);
        TempDir dir;
        FakeDumpOs os;
        std::u16string path;
        bool ok;
        {
          DumpWriter writer(os, dir.wide(), nullptr, kProcessId, kThreadId, 0, 0, MiniDumpNormal, "");
          ok = writer.CreateDumpFile(path) && writer.WriteDump();
        }
        const bool onlyThreadInfo = os.dumps.size() == 1 && os.dumps[0].StreamTypes() ==
                                                                std::vector<ULONG>{kThreadInfoStream};
        std::_Exit(ok && onlyThreadInfo ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace crash
