// The collector as it runs: a real process on loopback with its SQLite
// database, real crashes sent by the real crash server, uploads through real
// libcurl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/collector/collector_support.h"
#include "tests/collector/crashes_grouped.h"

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

TEST_F(CollectorTest, RealCrashesAreGroupedByKindModuleAndOffset) {
  Collector collector(Data());
  ExpectRealCrashesGrouped(collector, work);
  // Its schema and records outlive it: a second start shows the same groups.
  EXPECT_EQ(collector.Stop(), 0);
  Collector again(Data());
  EXPECT_EQ(GetJson(again.url() + "api/groups")["groups"].size(), 2u);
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
