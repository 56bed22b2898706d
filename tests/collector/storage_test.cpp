// The storage on a real database: the same cases on SQLite (a file) and, in
// the PostgreSQL test program, on a temporary cluster.
#include <gtest/gtest.h>

#include "tests/collector/collector_support.h"
#include "tools/collector/pages.h"
#include "tools/collector/storage.h"

namespace crash::testing {

// Set by the PostgreSQL test program: a fresh database's URI per call.
std::string (*g_newPostgresDatabase)(const std::string& name) = nullptr;

namespace {

using namespace collector;

// Fixture whose parameter names the backend, "sqlite" or "postgres". A test gets its own work
// folder and a storage opened and migrated by Open(). The helpers turn storage errors into test
// failures, so the cases can compare plain results.
class StorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so work stays empty and storage null for a skipped test.
    if (GetParam() == "postgres" && !g_newPostgresDatabase) GTEST_SKIP() << "no PostgreSQL cluster (see above)";
    work = TestFolder();
    storage = Open();
    ASSERT_TRUE(storage);
  }
  void TearDown() override {
    // A failed test keeps its folder for inspection. The empty check covers a skipped test, which
    // never got a folder.
    if (!HasFailure() && !work.empty()) fs::remove_all(work);
  }
  // May be called again within a test: the SQLite path is fixed under work and the PostgreSQL URI
  // is kept in the fixture, so a second call reaches the same database and migrates it again.
  std::unique_ptr<Storage> Open() {
    std::string error;
    std::unique_ptr<Database> database;
    if (GetParam() == "sqlite") {
      database = OpenSqlite((work / "collector.db").string(), &error);
    } else {
      // Only the first call asks for a new database. The process id and the static counter keep
      // the names apart between processes and between tests of one process.
      if (uri.empty()) {
        static int next = 0;
        uri = g_newPostgresDatabase("storage_" + std::to_string(::getpid()) + "_" + std::to_string(next++));
      }
      database = OpenPostgres(uri, 2, &error);
    }
    EXPECT_TRUE(database) << error;
    // EXPECT_TRUE records the failure but goes on, so a null database has to be stopped here,
    // before Storage takes ownership of it.
    if (!database) return nullptr;
    auto opened = std::make_unique<Storage>(std::move(database));
    EXPECT_TRUE(opened->Migrate(&error)) << error;
    return opened;
  }

  // Builds a readable report without function names, so the module decides the group: "app" signs
  // as "SIGSEGV app+0x58fd". The 1000 archive bytes and 4000 unpacked bytes are what the tests
  // count as 5000 stored bytes.
  static NewReport Crash(const std::string& id, const std::string& module, int64_t received,
                         const std::string& version = "1.0", const std::string& os = "Linux 6.1.0") {
    NewReport report;
    report.reportId = id;
    report.received = received;
    report.folder = "reports/" + id;
    report.archiveBytes = 1000;
    report.processed.readable = true;
    report.processed.signature = {"SIGSEGV", module, 0x58fd, {}};
    report.processed.version = version;
    report.processed.os = os;
    report.processed.unpackedBytes = 4000;
    report.processed.details = {{"contextText", "text <b>"}};
    return report;
  }

  // Fails the test only on kFailed; kStored and kRepeat go back to the caller, which states which
  // of them it expects.
  StoreOutcome Store(const NewReport& report) {
    int64_t id = 0;
    std::string error;
    const StoreOutcome outcome = storage->Store(report, &id, &error);
    EXPECT_NE(outcome, StoreOutcome::kFailed) << error;
    return outcome;
  }

  // Asks for at most 100 groups. An error fails the test and yields an empty list, so the result
  // alone does not tell an error from an empty database.
  std::vector<GroupRecord> Groups(GroupOrder order = GroupOrder::kNewest) {
    std::string error;
    auto groups = storage->Groups(order, 100, &error);
    EXPECT_TRUE(groups) << error;
    return groups ? *groups : std::vector<GroupRecord>{};
  }

  fs::path work;
  std::string uri;
  std::unique_ptr<Storage> storage;
};

TEST_P(StorageTest, ReportsOfOneSignatureFormOneGroupWithCountsTimesVersionsAndSystems) {
  EXPECT_EQ(Store(Crash("a", "app", 100, "1.0")), StoreOutcome::kStored);
  EXPECT_EQ(Store(Crash("b", "app", 300, "1.1", "Windows NT 10.0.19045")), StoreOutcome::kStored);
  // Stored after the report received at 300 but received at 200, so lastSeen must come from the
  // largest received time, not from the last insert.
  EXPECT_EQ(Store(Crash("c", "app", 200, "1.0")), StoreOutcome::kStored);
  EXPECT_EQ(Store(Crash("d", "libother.so", 150)), StoreOutcome::kStored);

  const auto groups = Groups(GroupOrder::kMostFrequent);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].signature, "SIGSEGV app+0x58fd");
  EXPECT_EQ(groups[0].count, 3);
  EXPECT_EQ(groups[0].firstSeen, 100);
  EXPECT_EQ(groups[0].lastSeen, 300);
  EXPECT_EQ(groups[0].versions, (std::vector<std::string>{"1.0", "1.1"}));
  EXPECT_EQ(groups[0].systems, (std::vector<std::string>{"Linux 6.1.0", "Windows NT 10.0.19045"}));
  EXPECT_EQ(groups[1].count, 1);
  // The libother.so group was stored last but last seen at 150, so this order goes by received
  // time as well.
  EXPECT_EQ(Groups(GroupOrder::kNewest).front().signature, "SIGSEGV app+0x58fd");  // last seen at 300

  std::string error;
  const auto reports = storage->ReportsOfGroup(groups[0].id, 10, &error);
  ASSERT_TRUE(reports) << error;
  ASSERT_EQ(reports->size(), 3u);
  EXPECT_EQ((*reports)[0].reportId, "b");  // newest first
  const auto report = storage->Report((*reports)[0].id, &error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(report->details["contextText"], "text <b>");
  EXPECT_EQ(report->storedBytes, 5000);
  // An unknown id gives an empty result with error left empty; a caller needs both to tell a
  // missing report from a failed query.
  EXPECT_FALSE(storage->Report(999999, &error));
  EXPECT_EQ(error, "");  // not there is not an error
}

TEST_P(StorageTest, ARepeatedReportIdIsStoredOnceAndCountsOnce) {
  EXPECT_EQ(Store(Crash("same", "app", 100)), StoreOutcome::kStored);
  EXPECT_EQ(Store(Crash("same", "app", 200)), StoreOutcome::kRepeat);
  EXPECT_EQ(Store(Crash("same", "other", 200)), StoreOutcome::kRepeat);  // its group is not made either
  std::string error;
  // The optional keeps "no" apart from "could not be answered", which would be an empty value.
  EXPECT_EQ(storage->HasReport("same", &error), std::optional<bool>(true));
  EXPECT_EQ(storage->HasReport("else", &error), std::optional<bool>(false));
  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].count, 1);
  // The repeats carried 200; had they touched the group, lastSeen would have moved from 100.
  EXPECT_EQ(groups[0].lastSeen, 100);
}

TEST_P(StorageTest, MigratingAgainKeepsTheRecordsAndTheSchemaVersion) {
  EXPECT_EQ(Store(Crash("a", "app", 100)), StoreOutcome::kStored);
  const int version = storage->SchemaVersion();
  EXPECT_GE(version, 1);
  // Open() runs before the assignment destroys the old storage, so the second migration happens
  // while the first connection is still open.
  storage = Open();  // a second start on the same database
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->SchemaVersion(), version);
  EXPECT_EQ(Groups().size(), 1u);
}

TEST_P(StorageTest, RetentionPicksTheOldReportsThenTheOldestOverTheByteLimit) {
  for (int i = 0; i < 5; ++i) Store(Crash("r" + std::to_string(i), "app", 100 + i));  // 5000 bytes each
  std::string error;
  // The first argument is an exclusive cutoff: 100 and 101 are before 102, while r2, received at
  // 102, stays. A byte limit of 0 means no limit here, or all five reports would be picked.
  auto expired = storage->ReportsToExpire(102, 0, &error);
  ASSERT_TRUE(expired) << error;
  ASSERT_EQ(expired->size(), 2u);  // received at 100 and 101
  // ReportsToExpire only picks. Marking the files as removed is what takes a report out of later
  // picks and out of the byte total.
  for (const auto& report : *expired) ASSERT_TRUE(storage->MarkFilesRemoved(report.id, &error)) << error;
  // 3 reports' files, 15000 bytes, left; 11000 allowed: the oldest one goes.
  expired = storage->ReportsToExpire(0, 11000, &error);
  ASSERT_TRUE(expired) << error;
  // Dropping one report leaves 10000 bytes, which is within 11000, so picking stops there.
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].reportId, "r2");
  // A total equal to the limit is not over it.
  EXPECT_EQ(storage->ReportsToExpire(0, 15000, &error)->size(), 0u);
  EXPECT_EQ(Groups()[0].count, 5);  // the group keeps its count
}

// Each test program runs the cases on one backend, chosen when it is compiled.
INSTANTIATE_TEST_SUITE_P(Databases, StorageTest,
#ifdef COLLECTOR_POSTGRES
                         ::testing::Values("postgres")
#else
                         ::testing::Values("sqlite")
#endif
);

#ifndef COLLECTOR_POSTGRES
// These tests need no database, so they are built only without COLLECTOR_POSTGRES. An empty module
// prints as "?", and of four function names only the first three enter the signature.
TEST(Signatures, NameTheKindTheModuleTheOffsetAndTheTopFunctions) {
  EXPECT_EQ(Signature({"SIGSEGV", "crash_demo", 0x58fd, {}}), "SIGSEGV crash_demo+0x58fd");
  EXPECT_EQ(Signature({"EXCEPTION_ACCESS_VIOLATION", "", 0x10, {}}), "EXCEPTION_ACCESS_VIOLATION ?+0x10");
  // Named frames stand for the module and offset, which a rebuild moves.
  EXPECT_EQ(Signature({"SIGABRT", "libc.so.6", 0x8eb2c, {"give_up()", "app+0x1a2b", "main", "start"}}),
            "SIGABRT in give_up() < app+0x1a2b < main");
  // Both separators are understood whatever the host, since Windows paths are handled on Linux
  // too.
  EXPECT_EQ(FileNameOf("C:\\Program Files\\app\\app.exe"), "app.exe");
  EXPECT_EQ(FileNameOf("/usr/lib/libc.so.6"), "libc.so.6");
}

// The crashing thread's frames as the walker gives them (function name or
// empty; module and offset), and the names that sign the crash.
TEST(Signatures, TopFunctionNamesSkipTheCrashMachineryOnTop) {
  // An empty function stands for a frame without a symbol; what is printed when the case fails.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> frames;  // function, module
    std::vector<std::string> names;
  };
  // Together the cases fix the rules: machinery is skipped only above the first application frame,
  // at most three names are taken, and nothing after main is.
  const std::vector<Case> cases = {
      {"abort with the C library's debug names",
       {{"__pthread_kill_implementation", "libc.so.6"}, {"__pthread_kill_internal", "libc.so.6"},
        {"__GI_raise", "libc.so.6"}, {"__GI_abort", "libc.so.6"}, {"give_up()", "app"}, {"parse()", "app"},
        {"main", "app"}, {"__libc_start_call_main", "libc.so.6"}},
       {"give_up()", "parse()", "main"}},
      {"nothing below main: the same start-up code for every crash",
       {{"raise", "libc.so.6"}, {"abort", "libc.so.6"}, {"main", "app"}, {"", "libc.so.6"},
        {"__libc_start_main", "libc.so.6"}},
       {"main"}},
      {"unnamed internals above raise",
       {{"", "libc.so.6"}, {"raise", "libc.so.6"}, {"abort", "libc.so.6"}, {"", "app"}, {"main", "app"}},
       {"app+0x1003", "main"}},
      {"a crash in the signal handler of the client library",
       {{"crash::client::(anonymous namespace)::OnCrashSignal(int, siginfo_t*, void*)", "libcrash.so"},
        {"__restore_rt", "libc.so.6"}, {"f()", "app"}},
       {"f()"}},
      {"a Windows exception raised",
       {{"RaiseException", "KERNELBASE.dll"}, {"_CxxThrowException", "ucrtbase.dll"}, {"f()", "app.exe"}},
       {"f()"}},
      {"an unnamed top frame keeps its place",
       {{"", "app"}, {"g()", "app"}, {"h()", "app"}, {"main", "app"}},
       {"app+0x1000", "g()", "h()"}},
      {"machinery below an application frame is not skipped",
       {{"handler()", "app"}, {"__restore_rt", "libc.so.6"}, {"abort", "libc.so.6"}},
       {"handler()", "__restore_rt", "abort"}},
      {"nothing named: no names, the module and offset sign it", {{"", "app"}, {"", "app"}, {"", "libc.so.6"}}, {}},
      {"no frames", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<stackwalk::Frame> frames;
    for (const auto& [function, module] : c.frames) {
      stackwalk::Frame frame;
      frame.function = function;
      frame.module = module;
      // The offset encodes the position, read before the push: an unnamed frame at index 3 becomes
      // app+0x1003.
      frame.offset = 0x1000 + frames.size();
      frames.push_back(frame);
    }
    EXPECT_EQ(TopFunctionNames(frames), c.names) << c.what;
  }
}

TEST(Escaping, MarkupAndQuotesBecomeTextAndBrokenUtf8IsReplaced) {
  EXPECT_EQ(EscapeHtml("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  EXPECT_EQ(EscapeHtml("caf\xc3\xa9"), "caf\xc3\xa9");
  // The bad byte becomes U+FFFD (ef bf bd) and reading resumes at the very next byte, so the "<"
  // behind it is still escaped.
  EXPECT_EQ(EscapeHtml("bad \xff<"), "bad \xef\xbf\xbd&lt;");
  EXPECT_EQ(EscapeHtml("\xf0\x9f\x92\xa5 ok"), "\xf0\x9f\x92\xa5 ok");
  // A three-byte sequence cut after two bytes gives one replacement for each byte, not one for the
  // whole.
  EXPECT_EQ(EscapeHtml("cut \xe2\x82"), "cut \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(EscapeHtml("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
}
#endif

}  // namespace
}  // namespace crash::testing
