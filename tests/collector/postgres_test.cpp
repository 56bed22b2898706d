// The collector on PostgreSQL: a temporary cluster of Debian's packages,
// started by this test program as an unprivileged user on a private socket
// folder. Real crashes are grouped there, and two collectors sharing the
// database and one data folder take uploads from parallel senders, each
// stored once.
#include <signal.h>

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/collector/collector_support.h"
#include "tests/collector/crashes_grouped.h"

namespace crash::testing {

extern std::string (*g_newPostgresDatabase)(const std::string& name);

namespace {

PostgresCluster* g_cluster = nullptr;
std::string g_skipReason;

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!PostgresCluster::Available()) {
      g_skipReason = std::string("PostgreSQL 15 is not installed (") + PostgresCluster::kBin +
                     "/initdb); scripts/install-deps.sh installs it";
      return;
    }
    cluster_ = std::make_unique<PostgresCluster>();
    std::string log;
    ASSERT_TRUE(cluster_->Start(&log)) << "the temporary PostgreSQL cluster did not start:\n" << log;
    g_cluster = cluster_.get();
    g_newPostgresDatabase = [](const std::string& name) { return g_cluster->NewDatabase(name); };
  }
  void TearDown() override {
    g_cluster = nullptr;
    cluster_.reset();
  }

 private:
  std::unique_ptr<PostgresCluster> cluster_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

class PostgresCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_cluster) GTEST_SKIP() << g_skipReason;
    work = TestFolder();
    static int next = 0;
    database = "collector_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    uri = g_cluster->NewDatabase(database);
  }
  void TearDown() override {
    if (!HasFailure() && !work.empty()) fs::remove_all(work);
  }
  std::vector<std::string> Args() const {
    return {"--database", uri, "--data", (work / "data").string()};
  }
  fs::path work;
  std::string database;
  std::string uri;
};

TEST_F(PostgresCollectorTest, RealCrashesAreGroupedByKindAndFunctions) {
  Collector collector(Args());
  ExpectRealCrashesGrouped(collector, work);
  EXPECT_EQ(g_cluster->Query(database, "SELECT MAX(version) FROM schema_migrations"), "1\n");
}

TEST_F(PostgresCollectorTest, TwoCollectorsOnOneDatabaseStoreEachOfAThousandUploadsOnce) {
  // Both start at once: their schema migrations take turns.
  auto startFirst = std::async(std::launch::async, [&] { return std::make_unique<Collector>(Args()); });
  Collector second(Args());
  const auto first = startFirst.get();
  ASSERT_FALSE(first->url().empty());
  ASSERT_FALSE(second.url().empty());
  const std::vector<const Collector*> collectors = {first.get(), &second};

  // The archive of a real crash, as the collector keeps it.
  ASSERT_EQ(CrashDemo(work / "demo", first->UploadUrl()), 128 + SIGSEGV);
  const HttpAnswer archive = Http(first->url() + "reports/1/archive");
  ASSERT_EQ(archive.status, 200);

  // 8 senders, 125 reports each, to the two collectors in turn; every tenth
  // report is sent to both at the same moment.
  constexpr int kSenders = 8;
  constexpr int kEach = 125;
  std::vector<std::future<std::vector<std::string>>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      std::vector<std::string> failures;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "sender-" + std::to_string(s) + "-" + std::to_string(i);
        const Collector& to = *collectors[static_cast<size_t>((s + i) % 2)];
        const Collector& other = *collectors[static_cast<size_t>((s + i + 1) % 2)];
        auto again = i % 10 == 0 ? std::async(std::launch::async, [&] { return Upload(other.UploadUrl(), archive.body, id); })
                                 : std::future<HttpAnswer>();
        const HttpAnswer answer = Upload(to.UploadUrl(), archive.body, id);
        if (answer.status != 200) failures.push_back(id + ": " + std::to_string(answer.status) + " " + answer.body);
        if (again.valid()) {
          const HttpAnswer repeat = again.get();
          if (repeat.status != 200) failures.push_back(id + " (twice): " + std::to_string(repeat.status));
        }
      }
      return failures;
    }));
  }
  for (auto& sender : senders) EXPECT_EQ(sender.get(), std::vector<std::string>{});

  const int expected = kSenders * kEach + 1;  // and the crash's own report
  EXPECT_EQ(g_cluster->Query(database, "SELECT COUNT(*), COUNT(DISTINCT report_id) FROM reports"),
            std::to_string(expected) + "|" + std::to_string(expected) + "\n");
  // One group, counted by both collectors: all are the same crash.
  EXPECT_EQ(g_cluster->Query(database, "SELECT report_count FROM crash_groups"), std::to_string(expected) + "\n");
  const json groups = GetJson(second.url() + "api/groups");
  ASSERT_EQ(groups["groups"].size(), 1u);
  EXPECT_EQ(groups["groups"][0]["count"], expected);
  // No folder of a repeat is left behind in the shared data folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "data" / "reports"), fs::directory_iterator()), expected);
}

}  // namespace
}  // namespace crash::testing
