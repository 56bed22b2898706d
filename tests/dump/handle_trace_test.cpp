// Handle-trace collection, with a fake "verifier.dll" that delivers records.
#include "dump/handle_trace_collector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dump/dump_message_buffer.h"
#include "tests/dump/dump_test_support.h"

namespace crash {
namespace {

using testing::FakeDumpOs;
using testing::LinesSince;
using testing::MakeHandleRecord;

// Addresses in the fake client's memory: the word at kPointers holds kRecord, and the exception
// code is read from kRecord.
constexpr uint32_t kPointers = 0x5000;
constexpr uint32_t kRecord = 0x6000;

// Runs the collector against a fake system whose memory, verifier records and failures each test
// sets beforehand. The constructor prepares an invalid-handle exception, the case in which a trace
// is collected. Collect then runs one collector and leaves the message text from before the run
// and the raw block in members, so a test can check the log lines and the block as well as the
// parsed records.
class HandleTraceTest : public ::testing::Test {
 protected:
  HandleTraceTest() {
    os.hasVerifier = true;
    // Two little-endian 32-bit pointers: 00 60 00 00 reads as 0x6000, which is kRecord, and the
    // second reads as 0x7000.
    os.memory.Put(kPointers, {0x00, 0x60, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00});
    os.memory.Put32(kRecord, kStatusInvalidHandle);
  }

  // The records of the block, after checking its header.
  std::vector<HandleOperationRecord> Collect(bool expectOk = true) {
    // Taken before the collector runs, so that LinesSince(before) yields just this run's lines.
    before = DumpMessageBuffer::Instance().MessageText();
    HandleTraceCollector collector(os);
    EXPECT_EQ(collector.CollectHandleTrace(os.memory.process, kPointers), expectOk);
    block = collector.block();
    std::vector<HandleOperationRecord> records;
    // An empty block and a block with a header but no records both return no records; tests that
    // care must look at block too.
    if (block.empty()) return records;
    uint32_t header[4];
    EXPECT_GE(block.size(), 16u);
    std::memcpy(header, block.data(), 16);
    EXPECT_EQ(header[0], 16u);
    EXPECT_EQ(header[1], 288u);
    EXPECT_EQ(header[3], 0u);
    // Four records, for example, need 16 + 288 * 4 = 1168 bytes.
    EXPECT_EQ(block.size(), 16 + 288 * size_t{header[2]});
    // EXPECT failures don't stop the function, so the size is tested again here to keep a wrong
    // count from reading past the block.
    for (uint32_t i = 0; i < header[2] && 16 + 288 * (i + 1) <= block.size(); ++i) {
      HandleOperationRecord r;
      std::memcpy(r.data(), block.data() + 16 + 288 * i, 288);
      records.push_back(r);
    }
    return records;
  }

  FakeDumpOs os;
  std::string before;
  std::vector<uint8_t> block;
};

// Both handles have a bad reference, but B's comes last, so B's four records stay, including the
// reopening after it, and all of A's are dropped.
TEST_F(HandleTraceTest, TheLastBadReferenceDecidesAndOrderIsKept) {
  const auto openA = MakeHandleRecord(0xA0, 1, 1);
  const auto openB = MakeHandleRecord(0xB0, 1, 2);
  const auto badA = MakeHandleRecord(0xA0, kOperationDbBadRef, 3);
  const auto closeB = MakeHandleRecord(0xB0, 2, 4);
  const auto badB = MakeHandleRecord(0xB0, kOperationDbBadRef, 5);
  const auto laterA = MakeHandleRecord(0xA0, 2, 6);
  const auto reopenB = MakeHandleRecord(0xB0, 1, 7);
  os.verifierRecords = {openA, openB, badA, closeB, badB, laterA, reopenB};
  EXPECT_EQ(Collect(), (std::vector<HandleOperationRecord>{openB, closeB, badB, reopenB}));
  EXPECT_EQ(LinesSince(before), std::vector<std::string>{"Info: Read Excption Code c0000008"});

  // The enumeration was asked for the handle trace of the client process, and
  // each callback told it to go on.
  ASSERT_EQ(os.enumerations.size(), 1u);
  const auto& call = os.enumerations[0];
  EXPECT_EQ(call.process, os.memory.process);
  EXPECT_EQ(call.flags, 0u);
  EXPECT_EQ(call.resourceType, kAvrfResourceHandleTrace);
  // One entry per record delivered, seven here.
  EXPECT_EQ(call.levels, std::vector<ULONG>(7, 0));
  EXPECT_EQ(call.results, std::vector<ULONG>(7, 0));
  EXPECT_EQ(os.loads[testing::kFakeVerifier], 1);
  // The collector is local to Collect, so its destructor has already run.
  EXPECT_EQ(os.frees[testing::kFakeVerifier], 1) << "freed with the collector";
}

// All four handles share the low half 0x00000010; a 32-bit comparison would keep every record
// instead of the two with 1 in the upper half.
TEST_F(HandleTraceTest, HandlesCompareInAll64Bits) {
  const auto low = MakeHandleRecord(0x0000000000000010ull, 1, 1);
  const auto high = MakeHandleRecord(0x0000000100000010ull, 1, 2);
  const auto top = MakeHandleRecord(0x8000000000000010ull, 2, 3);
  const auto bad = MakeHandleRecord(0x0000000100000010ull, kOperationDbBadRef, 4);
  os.verifierRecords = {low, high, top, bad};
  EXPECT_EQ(Collect(), (std::vector<HandleOperationRecord>{high, bad}));
}

// With no bad reference the handle looked for is zero, so records of other handles are filtered
// out while collection still succeeds.
TEST_F(HandleTraceTest, WithoutABadReferenceOnlyHandleZeroStays) {
  os.verifierRecords = {MakeHandleRecord(0x10, 1, 1), MakeHandleRecord(0x20, 2, 2)};
  EXPECT_TRUE(Collect().empty());
  EXPECT_EQ(block.size(), 16u) << "a header with n = 0";

  const auto zero = MakeHandleRecord(0, 1, 3);
  os.verifierRecords = {MakeHandleRecord(0x10, 1, 1), zero};
  EXPECT_EQ(Collect(), std::vector<HandleOperationRecord>{zero});

  os.verifierRecords.clear();
  EXPECT_TRUE(Collect().empty());
  EXPECT_EQ(block.size(), 16u);
}

// Collection still returns true here, but the block lacks even its header, unlike a successful
// enumeration that matches nothing.
TEST_F(HandleTraceTest, AFailedEnumerationGivesAnEmptyBlock) {
  os.verifierRecords = {MakeHandleRecord(0x10, kOperationDbBadRef, 1)};
  os.verifierResult = 1;
  EXPECT_TRUE(Collect().empty());
  EXPECT_TRUE(block.empty());
}

// The codes include near misses of c0000008: its neighbour c0000009, and 8, which lacks the high
// bits. Another code is no error, so Collect expects true.
TEST_F(HandleTraceTest, OtherExceptionsAreNotTraced) {
  for (uint32_t code : {0xC0000005u, 0x0000000Bu, 0xC0000009u, 0x00000008u}) {
    os.memory.Put32(kRecord, code);
    EXPECT_TRUE(Collect().empty());
    EXPECT_TRUE(block.empty());
    char line[64];
    std::snprintf(line, sizeof line, "Info: Read Excption Code %x", code);
    EXPECT_EQ(LinesSince(before), std::vector<std::string>{line});
  }
  // os is shared by all four rounds, so one check after the loop covers them.
  EXPECT_TRUE(os.enumerations.empty());
  EXPECT_TRUE(os.loads.empty()) << "verifier.dll is not loaded";
}

// The expected lines show how far each run got: a failed read stops before the code is logged,
// while a verifier failure comes after it.
TEST_F(HandleTraceTest, FailuresAndTheirLines) {
  struct Case {
    const char* what;
    std::function<void(FakeDumpOs&)> arrange;
    std::vector<std::string> lines;
  };
  // The two short cases leave 3 and 2 bytes where a 32-bit value is needed, so a partial read must
  // count as a failure.
  const std::vector<Case> cases = {
      {"pointers unreadable", [](FakeDumpOs& os) { os.memory.failAt.insert(kPointers); },
       {"Error: Read Exception Code Failed!"}},
      {"pointers short", [](FakeDumpOs& os) { os.memory.Put(kPointers, {0x00, 0x60, 0x00}); },
       {"Error: Read Exception Code Failed!"}},
      {"record unreadable", [](FakeDumpOs& os) { os.memory.failAt.insert(kRecord); },
       {"Error: Read Exception Code Failed!"}},
      {"code short", [](FakeDumpOs& os) { os.memory.Put(kRecord, {0x08, 0x00}); },
       {"Error: Read Exception Code Failed!"}},
      {"no verifier.dll (as on Linux)", [](FakeDumpOs& os) { os.hasVerifier = false; },
       {"Info: Read Excption Code c0000008", "Error: Load verifier dll Failed!"}},
      {"no VerifierEnumerateResource", [](FakeDumpOs& os) { os.hasVerifierEnumerate = false; },
       {"Info: Read Excption Code c0000008", "Error: Get VerifierEnumerateResource Api Failed!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDumpOs caseOs;
    caseOs.hasVerifier = true;
    // Each case gets its own copy of the prepared memory, so one case's failure doesn't reach the
    // next.
    caseOs.memory = os.memory;
    c.arrange(caseOs);
    const std::string start = DumpMessageBuffer::Instance().MessageText();
    {
      // The inner scope destroys the collector before loads and frees are compared below.
      HandleTraceCollector collector(caseOs);
      EXPECT_FALSE(collector.CollectHandleTrace(caseOs.memory.process, kPointers));
      EXPECT_TRUE(collector.block().empty());
    }
    EXPECT_EQ(LinesSince(start), c.lines);
    EXPECT_TRUE(caseOs.enumerations.empty());
    // Matters when the library loads but the function is not found: the module must still be
    // freed.
    for (const auto& [module, count] : caseOs.loads) EXPECT_EQ(caseOs.frees[module], count);
  }
}

}  // namespace
}  // namespace crash
