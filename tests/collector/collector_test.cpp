// The collector as it runs: a real process on loopback with its SQLite
// database, real crashes sent by the real crash server, uploads through real
// libcurl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/collector/collector_support.h"
#include "tests/collector/crashes_grouped.h"
#ifdef X86_WALK_FIXTURE
#include "tests/stackwalk/x86_crash.h"
#endif

namespace crash::testing {
namespace {

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { work = TestFolder(); }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }
  std::vector<std::string> Data() const { return {"--data", (work / "data").string()}; }
  std::string SmallReport() {
    return MakeZip(work / "small.zip", {{"win-1.dmp", "b'MDMP' + bytes(60)"}, {"app.log", "b'started\\n'"}});
  }
  int64_t Reports(const Collector& collector) {
    int64_t count = 0;
    const json groups = GetJson(collector.url() + "api/groups");
    for (const json& group : groups["groups"]) count += group["count"].get<int64_t>();
    return count;
  }
  fs::path work;
};

TEST_F(CollectorTest, RealCrashesAreGroupedByKindAndFunctions) {
  Collector collector(Data());
  ExpectRealCrashesGrouped(collector, work);
  // Its schema and records outlive it: a second start shows the same groups.
  EXPECT_EQ(collector.Stop(), 0);
  Collector again(Data());
  EXPECT_EQ(GetJson(again.url() + "api/groups")["groups"].size(), 2u);
}

// One build of the two-builds application crashes in `mode` from `dir`.
int CrashBuild(const std::string& app, const fs::path& dir, const std::string& uploadUrl, const std::string& mode) {
  fs::create_directories(dir);
  ChildProcess child({"/bin/sh", "-c", "cd '" + dir.string() + "' && exec \"$0\" \"$@\"", app, CRASH_SERVER,
                      uploadUrl, mode});
  while (!child.ReadLine(60000).empty()) {
  }
  return child.Wait(60000);
}

// The binary's build id in hex, as `readelf -n` prints it.
std::string BuildIdOf(const fs::path& binary) {
  const std::string notes = RunCommand("readelf -n '" + binary.string() + "'");
  const size_t at = notes.find("Build ID: ");
  if (at == std::string::npos) return "";
  const size_t start = at + 10;
  return notes.substr(start, notes.find_first_of("\r\n", start) - start);
}

bool HasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two builds of one bug: build a runs where it was built (its symbols at the
// path its dump records); build b runs as a stripped copy whose symbols are
// only in the --symbols folder. Each crashes with the null write and with
// abort(): two groups of two, named by the application's functions.
TEST_F(CollectorTest, TwoBuildsOfOneBugFormOneGroupNamedByItsFunctions) {
  const fs::path strippedB = work / "b" / "two_builds_app_b";
  fs::create_directories(strippedB.parent_path());
  fs::copy_file(TWO_BUILDS_APP_B, strippedB);
  int status = -1;
  RunCommand("strip --strip-all '" + strippedB.string() + "'", &status);
  ASSERT_EQ(status, 0);
  const std::string buildId = BuildIdOf(TWO_BUILDS_APP_B);
  ASSERT_EQ(BuildIdOf(strippedB), buildId);
  ASSERT_GT(buildId.size(), 2u);
  const fs::path symbolFile = work / "symbols" / ".build-id" / buildId.substr(0, 2) / (buildId.substr(2) + ".debug");
  fs::create_directories(symbolFile.parent_path());
  fs::copy_file(TWO_BUILDS_APP_B, symbolFile);

  Collector collector({"--data", (work / "data").string(), "--symbols", (work / "nothing").string(), "--symbols",
                       (work / "symbols").string()});
  ASSERT_FALSE(collector.url().empty()) << "the collector did not start";
  EXPECT_EQ(CrashBuild(TWO_BUILDS_APP_A, work / "a-segv", collector.UploadUrl("?version=1"), "segv"), 128 + SIGSEGV);
  EXPECT_EQ(CrashBuild(strippedB, work / "b-segv", collector.UploadUrl("?version=2"), "segv"), 128 + SIGSEGV);
  EXPECT_EQ(CrashBuild(TWO_BUILDS_APP_A, work / "a-abort", collector.UploadUrl("?version=1"), "abort"), 128 + SIGABRT);
  EXPECT_EQ(CrashBuild(strippedB, work / "b-abort", collector.UploadUrl("?version=2"), "abort"), 128 + SIGABRT);

  const json groups = GetJson(collector.url() + "api/groups")["groups"];
  ASSERT_EQ(groups.size(), 2u) << groups;
  json segv, aborted;
  for (const json& group : groups) (group["exception"] == "SIGSEGV" ? segv : aborted) = group;
  ASSERT_EQ(segv["count"], 2) << groups;
  ASSERT_EQ(aborted["count"], 2) << groups;
  EXPECT_EQ(segv["versions"], json({"1", "2"}));
  // The null write's own function first, then its callers; no offsets.
  const std::string segvName = segv["signature"];
  EXPECT_EQ(segvName.rfind("SIGSEGV in int store_field<int>(Record<int>*, int) < parse_record(char const*) < main", 0),
            0u)
      << segvName;
  // abort() and what it calls stay out: the application's function that gave up leads.
  const std::string abortName = aborted["signature"];
  EXPECT_EQ(abortName.rfind("SIGABRT in give_up(char const*) < parse_record(char const*) < main", 0), 0u) << abortName;

  // The two reports of the null write crashed at different offsets, and the
  // report shows the crashing thread's frames with their sources.
  const json reports = GetJson(collector.url() + "api/groups/" + segv["id"].dump())["reports"];
  ASSERT_EQ(reports.size(), 2u);
  std::vector<std::string> offsets;
  for (const json& listed : reports) {
    const json report = GetJson(collector.url() + "api/reports/" + listed["id"].dump());
    const json& details = report["details"];
    offsets.push_back(details["offset"]);
    ASSERT_GE(details["frames"].size(), 3u) << details;
    const json& top = details["frames"][0];
    EXPECT_EQ(top["index"], 0);
    EXPECT_EQ(top["how"], "context");
    EXPECT_TRUE(HasText(top["module"], "two_builds_app_")) << top;
    EXPECT_EQ(top["function"], "int store_field<int>(Record<int>*, int)") << top;
    EXPECT_TRUE(HasText(top.value("file", ""), "two_builds_app.cpp")) << top;
    EXPECT_GT(top.value("line", 0), 0) << top;
    EXPECT_EQ(details["frames"][1]["function"], "parse_record(char const*)") << details["frames"];
    EXPECT_EQ(details["frames"][1]["how"], "cfi") << details["frames"];

    // The page: the frames' table, its markup escaped like every text there.
    const HttpAnswer page = Http(collector.url() + "reports/" + listed["id"].dump());
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(HasText(page.body, "<table id=\"frames\">")) << page.body;
    EXPECT_TRUE(HasText(page.body, "<td>int store_field&lt;int&gt;(Record&lt;int&gt;*, int)</td>")) << page.body;
    EXPECT_FALSE(HasText(page.body, "store_field<int>")) << page.body;
    EXPECT_TRUE(HasText(page.body, "two_builds_app.cpp:")) << page.body;
  }
  EXPECT_NE(offsets[0], offsets[1]) << "the two builds should crash at different offsets";
  EXPECT_EQ(collector.Stop(), 0);

  // Without the symbol folder nothing names the stripped build's frames: its
  // group is its module and offset, as before frames were named.
  Collector plain({"--data", (work / "plain").string()});
  ASSERT_FALSE(plain.url().empty());
  EXPECT_EQ(CrashBuild(strippedB, work / "b-plain", plain.UploadUrl(), "segv"), 128 + SIGSEGV);
  const json plainGroups = GetJson(plain.url() + "api/groups")["groups"];
  ASSERT_EQ(plainGroups.size(), 1u);
  EXPECT_EQ(plainGroups[0]["signature"].get<std::string>().rfind("SIGSEGV two_builds_app_b+0x", 0), 0u)
      << plainGroups;
  EXPECT_EQ(plainGroups[0]["functions"], "") << plainGroups;
}

// 32-bit Windows crashes: the same crash with its module at two load
// addresses is one group, signed by the functions of its stack (walked with
// the module found in the symbol-store folder), and the report says x86.
TEST_F(CollectorTest, X86CrashesAreGroupedByTheirFunctionsAndShowTheirCpu) {
#ifndef X86_WALK_FIXTURE
  GTEST_SKIP() << "no i686-w64-mingw32 toolchain";
#else
  X86FixtureCrash fixture;
  std::string error;
  ASSERT_TRUE(fixture.Load(X86_WALK_FIXTURE, X86_NM, &error)) << error;
  const std::string name = "x86fix.exe";
  char key[32];
  std::snprintf(key, sizeof key, "%08X%x", fixture.stamp(), fixture.size());
  fs::create_directories(work / "symbols" / name / key);
  fs::copy_file(X86_WALK_FIXTURE, work / "symbols" / name / key / name);
  Collector collector({"--data", (work / "data").string(), "--symbols", (work / "symbols").string()});
  ASSERT_FALSE(collector.url().empty()) << "the collector did not start";
  for (uint32_t base : {0x00400000u, 0x10000000u}) {
    const auto bytes = fixture.Crash(base, "C:\\Program Files\\x86fix\\" + name).Bytes();
    const fs::path dump = work / ("x86-" + std::to_string(base) + ".dmp");
    WriteFile(dump, std::string(bytes.begin(), bytes.end()));
    const std::string zip = MakeZip(work / "x86.zip", {{"x86fix.dmp", "open(" + json(dump.string()).dump() + ", 'rb').read()"}});
    ASSERT_EQ(Upload(collector.UploadUrl(), zip).status, 200);
  }
  const json groups = GetJson(collector.url() + "api/groups")["groups"];
  ASSERT_EQ(groups.size(), 1u) << groups;
  EXPECT_EQ(groups[0]["count"], 2) << groups;
  const std::string signature = groups[0]["signature"];
  EXPECT_EQ(signature.rfind("EXCEPTION_ACCESS_VIOLATION in crash < walk::middle(int) < outer", 0), 0u) << signature;
  const json reports = GetJson(collector.url() + "api/groups/" + groups[0]["id"].dump())["reports"];
  ASSERT_EQ(reports.size(), 2u);
  const json report = GetJson(collector.url() + "api/reports/" + reports[0]["id"].dump());
  EXPECT_EQ(report["cpu"], "x86, 2 processors") << report;
  EXPECT_EQ(report["details"]["frames"][1]["function"], "walk::middle(int)") << report["details"]["frames"];
  const HttpAnswer page = Http(collector.url() + "reports/" + reports[0]["id"].dump());
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(HasText(page.body, "<td>x86, 2 processors</td>")) << page.body;
  EXPECT_EQ(collector.Stop(), 0);
#endif
}

// A real 32-bit Windows crash (dumped by dbghelp under 32-bit wine), its
// program in the symbol folder: its group is signed by its functions.
TEST_F(CollectorTest, ARealX86CrashIsSignedByItsFunctions) {
  const fs::path sample = X86_SAMPLE_DIR;
  fs::create_directories(work / "symbols");
  fs::copy_file(sample / "x86crash.exe", work / "symbols" / "x86crash.exe");
  Collector collector({"--data", (work / "data").string(), "--symbols", (work / "symbols").string()});
  ASSERT_FALSE(collector.url().empty()) << "the collector did not start";
  const std::string zip =
      MakeZip(work / "real.zip", {{"x86crash.dmp", "open(" + json((sample / "x86crash.dmp").string()).dump() + ", 'rb').read()"}});
  ASSERT_EQ(Upload(collector.UploadUrl(), zip).status, 200);
  const json groups = GetJson(collector.url() + "api/groups")["groups"];
  ASSERT_EQ(groups.size(), 1u) << groups;
  const std::string signature = groups[0]["signature"];
  EXPECT_EQ(signature.rfind("EXCEPTION_ACCESS_VIOLATION in store_value < render_frame < update_scene", 0), 0u)
      << signature;
  const json reports = GetJson(collector.url() + "api/groups/" + groups[0]["id"].dump())["reports"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(GetJson(collector.url() + "api/reports/" + reports[0]["id"].dump())["cpu"], "x86, 2 processors");
  EXPECT_EQ(collector.Stop(), 0);
}

TEST_F(CollectorTest, ARepeatedReportIdIsStoredOnceAndAnsweredAsStored) {
  Collector collector(Data());
  const std::string zip = SmallReport();
  EXPECT_EQ(Upload(collector.UploadUrl(), zip, "report-7").status, 200);
  EXPECT_EQ(Upload(collector.UploadUrl("/again"), zip, "report-7").status, 200);
  EXPECT_EQ(Reports(collector), 1);
  // Without an id every upload is a report of its own.
  EXPECT_EQ(Upload(collector.UploadUrl(), zip).status, 200);
  EXPECT_EQ(Upload(collector.UploadUrl(), zip).status, 200);
  EXPECT_EQ(Reports(collector), 3);
  EXPECT_EQ(Upload(collector.UploadUrl(), zip, std::string(129, 'x')).status, 400);
  // Only the stored reports' folders are left in the data folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "data" / "reports"), fs::directory_iterator()), 3);
}

TEST_F(CollectorTest, WithATokenOnlyUploadsThatCarryItAreTaken) {
  std::vector<std::string> args = Data();
  args.insert(args.end(), {"--upload-token", "s3cret"});
  Collector collector(args);
  const std::string zip = SmallReport();
  EXPECT_EQ(Upload(collector.UploadUrl(), zip).status, 403);
  EXPECT_EQ(Upload(collector.UploadUrl("?token=wrong"), zip).status, 403);
  EXPECT_EQ(Reports(collector), 0);
  EXPECT_EQ(Upload(collector.UploadUrl("?token=s3cret&version=3"), zip).status, 200);
  EXPECT_EQ(Reports(collector), 1);
}

TEST_F(CollectorTest, HostileArchivesAreKeptAsUnreadableReportsWithoutHarm) {
  Collector collector(Data());
  const std::string realDump = "b'MDMP' + bytes(28) + b'\\xff' * 200";  // a header pointing nowhere
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"bomb", MakeZip(work / "bomb.zip", {{"win-1.dmp", "bytes(256 << 20)"}})},
      {"up", MakeZip(work / "up.zip", {{"win-1.dmp", "b'MDMP'"}, {"../../escaped.txt", "b'x'"}})},
      {"truncated", SmallReport().substr(0, 100)},
      {"damaged-dump", MakeZip(work / "damaged.zip", {{"win-1.dmp", realDump}})},
      {"no-dump", MakeZip(work / "nodump.zip", {{"app.log", "b'just a log'"}})},
  };
  for (const auto& [what, zip] : archives) EXPECT_EQ(Upload(collector.UploadUrl(), zip, what).status, 200) << what;

  const json groups = GetJson(collector.url() + "api/groups");
  ASSERT_EQ(groups["groups"].size(), 1u) << groups;
  EXPECT_EQ(groups["groups"][0]["signature"], "unreadable report");
  EXPECT_EQ(groups["groups"][0]["count"], 5);
  const json group = GetJson(collector.url() + "api/groups/" + groups["groups"][0]["id"].dump());
  std::map<std::string, std::string> problems;
  for (const json& report : group["reports"]) problems[report["reportId"]] = report["problem"];
  EXPECT_NE(problems["bomb"].find("times its compressed size"), std::string::npos) << problems["bomb"];
  EXPECT_NE(problems["up"].find("would leave the report's folder"), std::string::npos) << problems["up"];
  EXPECT_EQ(problems["truncated"], "the archive is not a readable zip file");
  EXPECT_EQ(problems["damaged-dump"].rfind("the dump cannot be read: ", 0), 0u) << problems["damaged-dump"];
  EXPECT_EQ(problems["no-dump"], "the archive holds no dump");

  // Nothing escaped, the bomb's bytes are gone, each archive is kept as sent.
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    EXPECT_NE(entry.path().filename(), "escaped.txt") << entry.path();
  }
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(work / "data" / "reports")) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  EXPECT_LT(bytes, 2u << 20);
  const json report = GetJson(collector.url() + "api/reports/" + group["reports"][0]["id"].dump());
  EXPECT_EQ(Http(collector.url() + "reports/" + report["id"].dump() + "/archive").status, 200);
  EXPECT_EQ(Http(collector.url() + "reports/" + report["id"].dump()).status, 200);
}

TEST_F(CollectorTest, AReportThatCannotBeStoredIsAnswered500AndLeavesNoRecord) {
  Collector collector(Data());
  // The reports' folder becomes a file: no report folder can be made.
  fs::rename(work / "data" / "reports", work / "data" / "reports.aside");
  WriteFile(work / "data" / "reports", "in the way");
  EXPECT_EQ(Upload(collector.UploadUrl(), SmallReport(), "lost-1").status, 500);
  EXPECT_EQ(GetJson(collector.url() + "api/groups")["groups"].size(), 0u);
  // Once the folder is back, the sender's retry is stored.
  fs::remove(work / "data" / "reports");
  fs::rename(work / "data" / "reports.aside", work / "data" / "reports");
  EXPECT_EQ(Upload(collector.UploadUrl(), SmallReport(), "lost-1").status, 200);
  EXPECT_EQ(Reports(collector), 1);
}

TEST_F(CollectorTest, RetentionRemovesTheOldestReportsFilesAndTheGroupsKeepTheirCounts) {
  std::vector<std::string> args = Data();
  args.insert(args.end(), {"--max-bytes", "1"});
  Collector collector(args);
  EXPECT_EQ(Upload(collector.UploadUrl(), SmallReport(), "old-1").status, 200);
  EXPECT_EQ(Upload(collector.UploadUrl(), SmallReport(), "old-2").status, 200);
  EXPECT_TRUE(fs::is_empty(work / "data" / "reports"));
  EXPECT_EQ(Reports(collector), 2);
  const json groups = GetJson(collector.url() + "api/groups");
  const json group = GetJson(collector.url() + "api/groups/" + groups["groups"][0]["id"].dump());
  const std::string id = group["reports"][0]["id"].dump();
  EXPECT_TRUE(GetJson(collector.url() + "api/reports/" + id)["filesRemoved"].get<bool>());
  EXPECT_EQ(Http(collector.url() + "reports/" + id + "/archive").status, 404);
  EXPECT_NE(Http(collector.url() + "reports/" + id).body.find("(removed)"), std::string::npos);
}

TEST_F(CollectorTest, BadOptionsAndAnUnusableDataFolderStopItAtOnce) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--listen", "nowhere"}, {"--database", "mysql://x"}, {"--keep-days", "0"}, {"--data"}}) {
    std::string command = std::string(CRASH_COLLECTOR);
    for (const auto& arg : args) command += " '" + arg + "'";
    int status = -1;
    RunCommand(command + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2) << command;
  }
  WriteFile(work / "file", "not a folder");
  int status = -1;
  RunCommand(std::string(CRASH_COLLECTOR) + " --listen 127.0.0.1:0 --data '" + (work / "file").string() +
                 "' 2>/dev/null",
             &status);
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace crash::testing
