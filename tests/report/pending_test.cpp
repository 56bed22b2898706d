// Reports that could not be delivered: kept in the user's state folder, sent
// again by later jobs against the real receiver, once, with their files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "report/pending_queue.h"
#include "report/pending_timer.h"
#include "report/report_uploader.h"
#include "report_fixture.h"
#include "tests/support/free_port.h"

namespace crash::testing {
namespace {

using Items = std::map<std::string, std::string>;
namespace fs = std::filesystem;

class Pending : public ReportFixture {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    port = FreeLoopbackPort();
    url = "http://127.0.0.1:" + std::to_string(port) + "/crash/report";
    // The job's clock, moved on by the test instead of by sleeping.
    os.onGetLocalTimeNow = [this](std::tm* local) {
      const std::time_t seconds = now;
      return ::localtime_r(&seconds, local) ? TRUE : FALSE;
    };
  }

  // A receiver on the URL's port that stores into `folder` (made when missing).
  std::unique_ptr<Receiver> StartReceiver(const std::string& folder, int status = 200, long delayMs = 0) {
    fs::create_directories(folder);
    return std::make_unique<Receiver>(folder, std::vector<std::string>{"--port", std::to_string(port), "--status",
                                                                       std::to_string(status), "--delay-ms",
                                                                       std::to_string(delayMs)});
  }

  Items Settings(const std::string& logFile, Items extra = {}) {
    Items items = {{"url", url}, {"logFilePath", logFile}, {"debug", dir / "job.log"}};
    items.insert(extra.begin(), extra.end());
    return items;
  }

  // A whole report job for `dump` and `logFile`; the job's log text.
  std::string RunJob(const std::string& dump, const std::string& logFile, Items extra = {}, bool* result = nullptr) {
    fs::remove(dir / "job.log");
    {
      auto job = MakeJob(dump, Settings(logFile, std::move(extra)));
      ::testing::internal::CaptureStdout();
      const bool delivered = job->Run();
      ::testing::internal::GetCapturedStdout();
      if (result) *result = delivered;
    }
    return ReadBytes(dir / "job.log").value_or("");
  }

  // Only the pending pass of a job, as a job for this URL runs it first.
  std::string SendPending(const std::string& logName = "pass.log", Items extra = {}) {
    fs::remove(dir / logName);
    {
      auto job = MakeJob("", {});
      job->customItems = Settings("", std::move(extra));
      job->customItems["debug"] = dir / logName;
      EXPECT_TRUE(job->ReadSettings());
      job->SendPendingReports(url);
    }
    return ReadBytes(dir / logName).value_or("<no log>");
  }

  std::string QueueDir() const { return StateDir() + "pending/"; }

  // The ids of the pending reports, sorted; each has its archive beside it.
  std::vector<std::string> PendingIds() const {
    std::vector<std::string> ids;
    for (const std::string& name : ListDir(QueueDir())) {
      if (name.size() > 7 && name.substr(name.size() - 7) == ".report") {
        ids.push_back(name.substr(0, name.size() - 7));
        EXPECT_TRUE(Exists(QueueDir() + ids.back() + ".zip")) << name;
      }
    }
    return ids;
  }

  std::string Record(const std::string& id) const { return ReadBytes(QueueDir() + id + ".report").value_or(""); }

  // The report id a stored report was sent with.
  std::string StoredId(const std::string& headersPath) const {
    const std::string headers = ReadBytes(headersPath).value_or("");
    const std::string key = "X-Crash-Report-Id: ";
    const size_t at = headers.find(key);
    if (at == std::string::npos) return "";
    return headers.substr(at + key.size(), headers.find('\n', at) - at - key.size());
  }

  std::vector<std::string> EntryNames(const std::string& archive) const {
    const ZipListing listing = InspectZip(archive);
    EXPECT_TRUE(listing.readable) << listing.output;
    std::vector<std::string> names;
    for (const ZipEntry& entry : listing.entries) names.push_back(entry.name);
    return names;
  }

  int port = 0;
  std::string url;
  std::time_t now = 1800000000;
};

struct DownThenUpRow {
  const char* name;
  bool withMigration;
};

class PendingDownThenUp : public Pending, public ::testing::WithParamInterface<DownThenUpRow> {};

// The collector is down for the first report and up for the second: both
// arrive once, the first with its original files, which are deleted then
// (where the migration put them, when there is one).
TEST_P(PendingDownThenUp, BothReportsArriveOnceAndTheFirstOnesFilesGo) {
  const bool migrate = GetParam().withMigration;
  const std::string migrated = dir / "migrated";
  const Items extra = migrate ? Items{{"logMigrateDir", migrated}} : Items{};
  WriteBytes(dir / "win-1.dmp", "first dump");
  WriteBytes(dir / "first.log", "first log");
  bool delivered = true;
  const std::string firstLog = RunJob(dir / "win-1.dmp", dir / "first.log", extra, &delivered);
  EXPECT_FALSE(delivered);
  EXPECT_NE(firstLog.find("Error: dump file upload failed, urlRetCode:7\n"), std::string::npos) << firstLog;
  EXPECT_EQ(firstLog.find("pending"), std::string::npos) << firstLog;
  const std::vector<std::string> ids = PendingIds();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  const std::string record = Record(id);
  EXPECT_NE(record.find("\nurl=" + url + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nattempts=1\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nnext=" + std::to_string(now + 60) + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nerror=urlRetCode:7\n"), std::string::npos) << record;
  const std::string dumpNow = migrate ? migrated + "/win-1.dmp" : dir / "win-1.dmp";
  const std::string logNow = migrate ? migrated + "/first.log" : dir / "first.log";
  const std::string dumpBytes = "first dump" + ReportText();
  EXPECT_NE(record.find("\nfile=" + std::to_string(dumpBytes.size()) + " " + dumpNow + "\n"), std::string::npos)
      << record;
  EXPECT_NE(record.find("\nfile=9 " + logNow + "\n"), std::string::npos) << record;
  EXPECT_EQ(ReadBytes(dumpNow), dumpBytes);

  now += 61;
  const std::string store = dir / "received";
  const auto receiver = StartReceiver(store);
  WriteBytes(dir / "win-2.dmp", "second dump");
  WriteBytes(dir / "second.log", "second log");
  const std::string secondLog = RunJob(dir / "win-2.dmp", dir / "second.log", extra, &delivered);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(secondLog.rfind("Info: resending pending report " + id + " (attempt 2)\n"
                            "Info: dump file upload success\n"
                            "Info: pending report " + id + " delivered\n"
                            "Info: Begin to compress file!\n", 0),
            0u)
      << secondLog;

  EXPECT_EQ(ListDir(store), (std::vector<std::string>{"report-1.headers", "report-1.zip", "report-2.headers",
                                                      "report-2.zip"}));
  EXPECT_EQ(StoredId(store + "/report-1.headers"), id);
  const std::string secondId = StoredId(store + "/report-2.headers");
  EXPECT_EQ(secondId.size(), 36u);
  EXPECT_NE(secondId, id);
  EXPECT_EQ(EntryNames(store + "/report-1.zip"), (std::vector<std::string>{"win-1.dmp", "first.log"}));
  EXPECT_EQ(EntryNames(store + "/report-2.zip"), (std::vector<std::string>{"win-2.dmp", "second.log"}));
  EXPECT_FALSE(Exists(dumpNow));
  EXPECT_FALSE(Exists(logNow));
  EXPECT_FALSE(Exists(dir / "win-2.dmp"));
  EXPECT_TRUE(PendingIds().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PendingDownThenUp,
                         ::testing::Values(DownThenUpRow{"InPlace", false}, DownThenUpRow{"Migrated", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A collector that answers 500 three times and then 200: the retries wait
// 1 min, 2 min, then 4 min, and the report is delivered once, under the id of
// its first attempt.
TEST_F(Pending, AFailingCollectorIsTriedAgainAfterADoublingWait) {
  WriteBytes(dir / "win-1.dmp", "dump");
  WriteBytes(dir / "app.log", "app log");
  const std::string failing = dir / "failing";
  auto receiver = StartReceiver(failing, 500);
  RunJob(dir / "win-1.dmp", dir / "app.log");
  ASSERT_EQ(PendingIds().size(), 1u);
  const std::string id = PendingIds()[0];
  EXPECT_EQ(StoredId(failing + "/report-1.headers"), id);
  EXPECT_NE(Record(id).find("\nerror=response_code:500\n"), std::string::npos) << Record(id);

  int64_t wait = 60;
  for (int attempt = 2; attempt <= 3; ++attempt, wait *= 2) {
    SCOPED_TRACE(attempt);
    now += wait - 1;
    EXPECT_EQ(SendPending(), "<no log>") << "not due before the wait is over";
    now += 1;
    EXPECT_EQ(SendPending(),
              "Info: resending pending report " + id + " (attempt " + std::to_string(attempt) + ")\n"
              "Error: dump file upload failed, response_code:500\n"
              "Error: url: " + url + "\n"
              "Info: pending report " + id + " not delivered, next attempt in " + std::to_string(wait * 2) + " s\n");
    EXPECT_NE(Record(id).find("\nattempts=" + std::to_string(attempt) + "\n"), std::string::npos) << Record(id);
    EXPECT_NE(Record(id).find("\nnext=" + std::to_string(now + wait * 2) + "\n"), std::string::npos) << Record(id);
  }

  receiver.reset();
  const std::string store = dir / "received";
  receiver = StartReceiver(store);
  now += wait - 1;
  EXPECT_EQ(SendPending(), "<no log>");
  now += 1;
  EXPECT_EQ(SendPending(),
            "Info: resending pending report " + id + " (attempt 4)\n"
            "Info: dump file upload success\n"
            "Info: pending report " + id + " delivered\n");
  EXPECT_EQ(ListDir(store), (std::vector<std::string>{"report-1.headers", "report-1.zip"}));
  EXPECT_EQ(StoredId(store + "/report-1.headers"), id);
  EXPECT_EQ(ReadBytes(store + "/report-1.zip"), ReadBytes(failing + "/report-1.zip")) << "the same archive";
  EXPECT_FALSE(Exists(dir / "win-1.dmp"));
  EXPECT_FALSE(Exists(dir / "app.log"));
  EXPECT_TRUE(PendingIds().empty());
  EXPECT_EQ(SendPending(), "<no log>");
}

// A collector that answers late holds the job back only for the few seconds
// that all retries together may take: the retry that would have had its answer
// after 8 s times out instead (urlRetCode 28), and is tried again later. It
// reached the collector all the same, which then answers the repeat with 200.
TEST_F(Pending, ASlowCollectorDelaysTheJobOnlyForTheRetriesOwnTime) {
  WriteBytes(dir / "win-1.dmp", "dump");
  RunJob(dir / "win-1.dmp", "");
  ASSERT_EQ(PendingIds().size(), 1u);
  const std::string id = PendingIds()[0];
  now += 60;
  const std::string store = dir / "received";
  {
    const auto slow = StartReceiver(store, 200, 8000);
    const std::string log = SendPending();
    EXPECT_NE(log.find("Error: dump file upload failed, urlRetCode:28\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Info: pending report " + id + " not delivered, next attempt in 120 s\n"), std::string::npos)
        << log;
  }
  EXPECT_NE(Record(id).find("\nerror=urlRetCode:28\n"), std::string::npos) << Record(id);
  now += 120;
  const auto receiver = StartReceiver(store);
  EXPECT_NE(SendPending().find("Info: pending report " + id + " delivered\n"), std::string::npos);
  EXPECT_EQ(ListDir(store), (std::vector<std::string>{"report-1.headers", "report-1.zip"}));
  EXPECT_FALSE(Exists(dir / "win-1.dmp"));
}

// A next attempt further ahead than the longest wait (the clock was set back)
// does not hold the report back.
TEST_F(Pending, AnAttemptDueBeyondTheLongestWaitIsDueNow) {
  WriteBytes(dir / "win-1.dmp", "dump");
  RunJob(dir / "win-1.dmp", "");
  ASSERT_EQ(PendingIds().size(), 1u);
  const std::string id = PendingIds()[0];
  now -= 10 * 24 * 60 * 60;
  const auto receiver = StartReceiver(dir / "received");
  EXPECT_NE(SendPending().find("Info: pending report " + id + " delivered\n"), std::string::npos);
}

// A report that cannot be kept says so in the log, and its files stay where a
// failed upload leaves them; nothing half-written stays in the queue.
TEST_F(Pending, AReportThatCannotBeKeptIsNamedAndItsFilesStay) {
  WriteBytes(dir / "win-1.dmp", "dump");
  os.onCreateFileW = [this](const WCHAR* name, DWORD access, DWORD share, void* security, DWORD disposition,
                            DWORD flags, Handle templateFile) {
    if (N(name).rfind(QueueDir(), 0) == 0 && N(name).find(".report") != std::string::npos) {
      os.real().SetLastError(ERROR_DISK_FULL);
      return INVALID_HANDLE_VALUE;
    }
    return os.real().CreateFileW(name, access, share, security, disposition, flags, templateFile);
  };
  const std::string log = RunJob(dir / "win-1.dmp", "");
  const std::string named = "cannot be kept for a later attempt in " + QueueDir() + ": ";
  EXPECT_NE(log.find(named), std::string::npos) << log;
  EXPECT_NE(log.find("(112)\nError: report "), std::string::npos) << log;
  const std::string last = "file stays on disk, not sent: " + dir / "win-1.dmp" + "\n";
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), last.size())), last) << log;
  EXPECT_EQ(ListDir(QueueDir()), std::vector<std::string>{"queue.lock"}) << "neither the archive nor a temporary file";
  EXPECT_EQ(ReadBytes(dir / "win-1.dmp"), "dump" + ReportText());
}

struct NotKeptRow {
  const char* name;
  const char* why;  // what the first line says after "for a later attempt"
};

void PrintTo(const NotKeptRow& row, std::ostream* out) { *out << row.name; }

class PendingNotKept : public Pending, public ::testing::WithParamInterface<NotKeptRow> {};

// A report that cannot be kept leaves a trace without "debug": the report log
// (DumpError.log, appended to) and the server's output name the report and
// each file that stays on disk.
TEST_P(PendingNotKept, TheReportAndItsFilesAreNamedWithoutDebug) {
  const std::string row = GetParam().name;
  WriteBytes(dir / "win-1.dmp", "dump");
  WriteBytes(dir / "app.log", "app log");
  WriteBytes(dir / "DumpError.log", "an earlier job's line\n");
  Items items = {{"url", url}, {"logFilePath", dir / "app.log"}};
  if (row == "full") {
    os.onCreateFileW = [this](const WCHAR* name, DWORD access, DWORD share, void* security, DWORD disposition,
                              DWORD flags, Handle templateFile) {
      if (N(name).rfind(QueueDir(), 0) == 0 && N(name).find(".zip") != std::string::npos) {
        os.real().SetLastError(ERROR_DISK_FULL);
        return INVALID_HANDLE_VALUE;
      }
      return os.real().CreateFileW(name, access, share, security, disposition, flags, templateFile);
    };
  } else if (row == "unwritable") {
    ASSERT_TRUE(fs::create_directories(QueueDir()));
    ASSERT_EQ(::chmod(QueueDir().c_str(), 0777), 0);
  } else if (row == "no_state_folder") {
    os.onGetUserStateFolder = [](WString*) { return FALSE; };
  } else if (row == "too_large") {
    items["pendingMaxBytes"] = "10";
  }
  auto job = MakeJob(dir / "win-1.dmp", items);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(job->Run());
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(job->reportId.size(), 36u);
  const std::string lines = "Error: report " + job->reportId + " cannot be kept for a later attempt" +
                            GetParam().why;
  const std::string files = "Error: report " + job->reportId + ": file stays on disk, not sent: " + dir / "win-1.dmp" +
                            "\nError: report " + job->reportId + ": file stays on disk, not sent: " +
                            dir / "app.log" + "\n";
  const std::string log = ReadBytes(dir / "DumpError.log").value_or("<no log>");
  for (const std::string& text : {log, output}) {
    EXPECT_NE(text.find(lines), std::string::npos) << text;
    EXPECT_NE(text.find(files), std::string::npos) << text;
  }
  EXPECT_EQ(log.rfind("an earlier job's line\n", 0), 0u) << log;
  EXPECT_TRUE(PendingIds().empty());
  EXPECT_TRUE(Exists(dir / "win-1.dmp"));
  EXPECT_TRUE(Exists(dir / "app.log"));
}

INSTANTIATE_TEST_SUITE_P(Table, PendingNotKept,
                         ::testing::Values(NotKeptRow{"full", " in "}, NotKeptRow{"unwritable", "\n"},
                                           NotKeptRow{"no_state_folder", ", there is no state folder\n"},
                                           NotKeptRow{"too_large", ", its "}),
                         [](const ::testing::TestParamInfo<NotKeptRow>& info) { return info.param.name; });

struct CapRow {
  const char* name;
  Items limits;       // the job's items
  int seeded;         // reports in the queue before the job
  size_t keptCount;   // reports in the queue after it; 0: as many as the bytes allow
};

void PrintTo(const CapRow& row, std::ostream* out) { *out << row.name; }

class PendingCap : public Pending, public ::testing::WithParamInterface<CapRow> {};

// The limits hold once the new report is in: a full queue drops its oldest to
// make room, and the job's own report is always among those kept.
TEST_P(PendingCap, TheQueueHoldsAtMostItsLimitsAfterTheNewReport) {
  const CapRow& row = GetParam();
  std::vector<std::string> seeded;
  {
    ReportLog log(os);
    PendingQueue queue(os, log);
    ASSERT_TRUE(queue.Open());
    for (int i = 0; i < row.seeded; ++i) {
      PendingReport report;
      report.id = NewReportId(os);
      report.url = url;
      report.created = now - 1000 + i;
      report.attempts = 1;
      report.nextAttempt = now + 3600;
      const std::string archive(100, 'a');
      ASSERT_EQ(queue.Add(report, reinterpret_cast<const uint8_t*>(archive.data()), archive.size()),
                static_cast<DWORD>(ERROR_SUCCESS));
      seeded.push_back(report.id);
    }
  }
  WriteBytes(dir / "win-1.dmp", "dump");
  Items items = Settings("");
  items.insert(row.limits.begin(), row.limits.end());
  auto job = MakeJob(dir / "win-1.dmp", items);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(job->Run());
  ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> ids = PendingIds();
  int64_t bytes = 0;
  for (const std::string& id : ids) bytes += static_cast<int64_t>(fs::file_size(QueueDir() + id + ".zip"));
  const int64_t maxBytes =
      row.limits.count("pendingMaxBytes") ? std::stoll(row.limits.at("pendingMaxBytes")) : int64_t{500} << 20;
  EXPECT_LE(bytes, maxBytes);
  if (row.keptCount != 0) {
    EXPECT_EQ(ids.size(), row.keptCount);
  } else {
    // As many as the bytes allow: one more seeded archive would not fit.
    EXPECT_LT(ids.size(), seeded.size() + 1);
    EXPECT_GT(bytes + 100, maxBytes) << ids.size() << " reports";
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), job->reportId), ids.end()) << "the job's own report";
  // The newest of the seeded ones stay.
  for (size_t i = 0; i < seeded.size(); ++i) {
    const bool kept = std::find(ids.begin(), ids.end(), seeded[i]) != ids.end();
    EXPECT_EQ(kept, i + ids.size() > seeded.size()) << "seeded report " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingCap,
    ::testing::Values(CapRow{"default_count_full", {}, 50, 50}, CapRow{"default_count_below", {}, 48, 49},
                      CapRow{"count_three", {{"pendingMaxCount", "3"}}, 5, 3},
                      CapRow{"count_one", {{"pendingMaxCount", "1"}}, 2, 1},
                      // 100-byte archives beside the job's own (a few hundred bytes).
                      CapRow{"bytes", {{"pendingMaxBytes", "1000"}}, 10, 0}),
    [](const ::testing::TestParamInfo<CapRow>& info) { return info.param.name; });

// The server's timer over hours of the scripted clock: each wait of the timer
// moves the clock on by its length instead of passing. `registered` are the
// items of the clients it sees; it runs until `until` (seconds from now), or
// until the queue is empty. The clock times of its passes.
class PendingOnTheTimer : public Pending {
 protected:
  std::vector<int64_t> RunTimer(std::vector<Items> registered, int64_t until,
                                const std::function<void()>& onEachWait = {}) {
    std::vector<int64_t> passes;
    const std::time_t start = now;
    Handle wake = os.real().CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    os.onWaitForSingleObject = [&](Handle object, DWORD ms) -> DWORD {
      if (object != wake) return os.real().WaitForSingleObject(object, ms);
      waits.push_back(ms);
      now += (ms + 999) / 1000;
      if (onEachWait) onEachWait();
      if (now - start <= until && !PendingIds().empty()) return WAIT_TIMEOUT;
      stop = true;
      return WAIT_OBJECT_0;
    };
    PendingTimer timer(
        os, [&] { return registered; },
        [&](const Items& items) {
          passes.push_back(now - start);
          {
            CrashReportJob job(os);
            job.customItems = items;
            job.customItems["debug"] = dir / "timer.log";
            if (!job.SendPendingReportsOnly(nullptr)) log += "<no url>";
          }  // the log is whole once the job has ended
          log += ReadBytes(dir / "timer.log").value_or("");
          return true;
        });
    timer.Run(wake, stop);
    os.onWaitForSingleObject = nullptr;
    os.real().CloseHandle(wake);
    return passes;
  }

  std::vector<DWORD> waits;
  std::string log;
};

// A client stays registered, no crash comes and nobody registers: the report
// kept while the collector was down is sent on the timer at each due time of
// its back-off (1, then 2, then 4 minutes), and delivered once the collector
// answers, at the first due time after that.
TEST_F(PendingOnTheTimer, ADueReportGoesOutAtEachStepOfItsBackoffWithoutAnyEvent) {
  WriteBytes(dir / "win-1.dmp", "dump");
  RunJob(dir / "win-1.dmp", "");
  ASSERT_EQ(PendingIds().size(), 1u);
  const std::string id = PendingIds()[0];
  const std::time_t start = now;
  std::unique_ptr<Receiver> receiver;
  const std::vector<int64_t> passes = RunTimer({Settings("")}, 24 * 60 * 60, [&] {
    if (!receiver && now - start >= 400) receiver = StartReceiver(dir / "received");
  });
  EXPECT_EQ(passes, (std::vector<int64_t>{60, 60 + 120, 60 + 120 + 240})) << log;
  EXPECT_TRUE(PendingIds().empty());
  EXPECT_EQ(StoredId(dir / "received/report-1.headers"), id);
  EXPECT_NE(log.find("Info: pending report " + id + " not delivered, next attempt in 120 s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Info: pending report " + id + " not delivered, next attempt in 240 s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Info: resending pending report " + id + " (attempt 4)\nInfo: dump file upload success\n"),
            std::string::npos)
      << log;
  // Never longer than the longest wait, never shorter than the shortest.
  for (const DWORD wait : waits) {
    EXPECT_GE(wait, PendingTimer::kShortestWaitMs);
    EXPECT_LE(wait, PendingTimer::kLongestWaitMs);
  }
}

// The timer sends only what a registered client's URL names, and nothing
// while no client is registered: for a simulated hour the report stays.
TEST_F(PendingOnTheTimer, AReportNoRegisteredClientNamesStays) {
  WriteBytes(dir / "win-1.dmp", "dump");
  RunJob(dir / "win-1.dmp", "");
  ASSERT_EQ(PendingIds().size(), 1u);
  const auto receiver = StartReceiver(dir / "received");
  Items other = Settings("");
  other["url"] = "http://127.0.0.1:1/elsewhere";
  EXPECT_TRUE(RunTimer({other}, 60 * 60).empty());
  EXPECT_TRUE(RunTimer({}, 60 * 60).empty());
  EXPECT_EQ(PendingIds().size(), 1u);
  EXPECT_TRUE(ListDir(dir / "received").empty());
  // Nothing due for a registered URL: the timer looks at the longest wait.
  for (const DWORD wait : waits) EXPECT_EQ(wait, PendingTimer::kLongestWaitMs);
}

TEST(PendingBackoff, OneMinuteDoublingUpToADay) {
  EXPECT_EQ(BackoffSeconds(1), 60);
  EXPECT_EQ(BackoffSeconds(2), 120);
  EXPECT_EQ(BackoffSeconds(5), 960);
  EXPECT_EQ(BackoffSeconds(11), 61440);
  EXPECT_EQ(BackoffSeconds(12), 86400);
  EXPECT_EQ(BackoffSeconds(1000000), 86400);
}

// The receiver stores a report id once: a repeat, in the same run or after a
// restart on the same folder, is answered 200 and not stored again; one that
// answers 500 answers a repeat so too.
TEST_F(Pending, TheReceiverStoresEachReportIdOnce) {
  const std::string store = dir / "received";
  auto send = [&](const std::string& id, const std::string& body) {
    ReportUploader uploader(os);
    return uploader.Upload(url.c_str(), body.data(), static_cast<uint32_t>(body.size()), UploadOptions{id, 0});
  };
  const std::string id = "0d3c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  {
    const auto receiver = StartReceiver(store);
    EXPECT_TRUE(send(id, "first"));
    EXPECT_TRUE(send(id, "first again"));
    EXPECT_TRUE(send("", "no id"));
    EXPECT_TRUE(send("", "no id"));
  }
  {
    const auto restarted = StartReceiver(store);
    EXPECT_TRUE(send(id, "first once more"));
    EXPECT_TRUE(send("1d3c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", "another"));
  }
  EXPECT_EQ(ReadBytes(store + "/report-1.zip"), "first");
  EXPECT_EQ(ReadBytes(store + "/report-2.zip"), "no id");
  EXPECT_EQ(ReadBytes(store + "/report-3.zip"), "no id");
  EXPECT_EQ(ReadBytes(store + "/report-4.zip"), "another");
  EXPECT_EQ(ListDir(store).size(), 8u);
  {
    const auto failing = StartReceiver(store, 500);
    EXPECT_FALSE(send(id, "first, to a failing service"));
  }
  EXPECT_EQ(ListDir(store).size(), 8u);
}

// Two jobs at once: the one that holds the queue sends the report, the other
// leaves it alone, so it is never sent twice at the same time.
TEST_F(Pending, TwoJobsAtOnceSendAPendingReportOnce) {
  WriteBytes(dir / "win-1.dmp", "dump");
  WriteBytes(dir / "app.log", "app log");
  RunJob(dir / "win-1.dmp", dir / "app.log");
  ASSERT_EQ(PendingIds().size(), 1u);
  const std::string id = PendingIds()[0];
  now += 60;
  // The answer comes late: the first sender holds the queue meanwhile.
  const auto receiver = StartReceiver(dir / "received", 200, 1500);
  std::string logs[2];
  std::thread first([&] { logs[0] = SendPending("one.log"); });
  std::thread second([&] { logs[1] = SendPending("two.log"); });
  first.join();
  second.join();
  const std::string resent = "Info: resending pending report " + id + " (attempt 2)\n";
  EXPECT_EQ((logs[0] == "<no log>") + (logs[1] == "<no log>"), 1) << logs[0] << "\n--\n" << logs[1];
  EXPECT_EQ((logs[0].find(resent) == 0) + (logs[1].find(resent) == 0), 1) << logs[0] << "\n--\n" << logs[1];
  EXPECT_EQ(ListDir(dir / "received"), (std::vector<std::string>{"report-1.headers", "report-1.zip"}));
  EXPECT_TRUE(PendingIds().empty());
}

// Past the queue's limits the oldest reports are no longer retried and the log
// says so; the files they carry stay where they are.
TEST_F(Pending, PastTheLimitsTheOldestAreDroppedAndTheirFilesStay) {
  for (int i = 1; i <= 3; ++i) {
    WriteBytes(dir / ("win-" + std::to_string(i) + ".dmp"), "dump " + std::to_string(i));
    WriteBytes(dir / ("app-" + std::to_string(i) + ".log"), "log");
    RunJob(dir / ("win-" + std::to_string(i) + ".dmp"), dir / ("app-" + std::to_string(i) + ".log"));
    now += 10;
  }
  const std::vector<std::string> all = PendingIds();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, std::string> idOfDump;
  for (const std::string& id : all) {
    const std::string record = Record(id);
    for (int i = 1; i <= 3; ++i) {
      if (record.find("win-" + std::to_string(i) + ".dmp") != std::string::npos) idOfDump[std::to_string(i)] = id;
    }
  }
  ASSERT_EQ(idOfDump.size(), 3u);

  // Not yet due: the limits apply all the same.
  const std::string log = SendPending("pass.log", {{"pendingMaxCount", "2"}});
  const std::string oldest = idOfDump["1"];
  EXPECT_EQ(log, "Info: pending report " + oldest +
                     " is no longer retried, the queue holds more than 2 reports or 524288000 bytes\n"
                     "Info: pending report " + oldest + ": file stays on disk, not sent: " + dir / "win-1.dmp" +
                     "\nInfo: pending report " + oldest + ": file stays on disk, not sent: " + dir / "app-1.log" +
                     "\n");
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{std::min(idOfDump["2"], idOfDump["3"]),
                                                    std::max(idOfDump["2"], idOfDump["3"])}));
  EXPECT_TRUE(Exists(dir / "win-1.dmp"));
  EXPECT_TRUE(Exists(dir / "app-1.log"));

  // A single byte holds none of them.
  const std::string tiny = SendPending("tiny.log", {{"pendingMaxBytes", "1"}});
  EXPECT_NE(tiny.find("Info: pending report " + idOfDump["2"] + " is no longer retried"), std::string::npos) << tiny;
  EXPECT_NE(tiny.find("Info: pending report " + idOfDump["3"] + " is no longer retried"), std::string::npos) << tiny;
  EXPECT_TRUE(PendingIds().empty());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Exists(dir / ("win-" + std::to_string(i) + ".dmp"))) << i;
}

// A record that is damaged, or whose files have all gone, is dropped with a
// log line; a name that is no report's is left alone.
TEST_F(Pending, DamagedRecordsAndReportsWithoutFilesAreDroppedWithALogLine) {
  WriteBytes(dir / "win-1.dmp", "dump");
  WriteBytes(dir / "app.log", "app log");
  RunJob(dir / "win-1.dmp", dir / "app.log");
  ASSERT_EQ(PendingIds().size(), 1u);
  const std::string gone = PendingIds()[0];
  fs::remove(dir / "win-1.dmp");
  fs::remove(dir / "app.log");
  const std::string damaged = "2d3c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  WriteBytes(QueueDir() + damaged + ".report", "crash-report-pending 1\nid=" + damaged + "\nattempts=99999999999\n");
  WriteBytes(QueueDir() + damaged + ".zip", "zip");
  WriteBytes(QueueDir() + "notes.report", "not ours");
  now += 60;
  const std::string log = SendPending();
  EXPECT_NE(log.find("Error: pending report " + QueueDir() + damaged + ".report dropped, bad attempts\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Info: pending report " + gone + " dropped, its files are gone\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("resending"), std::string::npos) << log;
  EXPECT_EQ(ListDir(QueueDir()), (std::vector<std::string>{"notes.report", "queue.lock"}));
}

// The queue's folder is the user's alone: made 0700, and one that others may
// write into is never written into; the log says why the report is not kept,
// and its files stay where a failed upload leaves them.
TEST_F(Pending, AQueueFolderOthersMayWriteIntoIsNotUsed) {
  WriteBytes(dir / "win-1.dmp", "dump");
  ASSERT_TRUE(fs::create_directories(QueueDir()));
  ASSERT_EQ(::chmod(QueueDir().c_str(), 0777), 0);
  const std::string log = RunJob(dir / "win-1.dmp", "");
  const std::string folder = QueueDir().substr(0, QueueDir().size() - 1);
  EXPECT_NE(log.find("Error: the pending reports' folder " + folder +
                     " is not used: it is not a folder of this user alone (5)\n"
                     "Error: report "),
            std::string::npos)
      << log;
  EXPECT_TRUE(ListDir(QueueDir()).empty());
  EXPECT_EQ(ReadBytes(dir / "win-1.dmp"), "dump" + ReportText());

  // Once it is the user's alone again (as it is made when missing), it is used.
  ASSERT_EQ(::rmdir(QueueDir().c_str()), 0);
  RunJob(dir / "win-1.dmp", "");
  struct stat info {};
  ASSERT_EQ(::stat(QueueDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(PendingIds().size(), 1u);
}

// What an interrupted write left ("*.tmp") is removed by the next sender, but
// never while a report is being written (its write holds the lock file's
// second byte shared).
TEST_F(Pending, LeftoversOfInterruptedWritesGoButNotAWriteUnderWay) {
  WriteBytes(dir / "win-1.dmp", "dump");
  RunJob(dir / "win-1.dmp", "");
  ASSERT_EQ(PendingIds().size(), 1u);
  const std::string leftover = QueueDir() + "0d3c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d.zip.tmp";
  WriteBytes(leftover, "half an archive");
  {
    const int file = ::open((QueueDir() + "queue.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    struct flock writing {};
    writing.l_type = F_RDLCK;
    writing.l_whence = SEEK_SET;
    writing.l_start = 1;
    writing.l_len = 1;
    ASSERT_EQ(::fcntl(file, F_OFD_SETLK, &writing), 0);
    EXPECT_EQ(SendPending(), "<no log>");
    EXPECT_TRUE(Exists(leftover)) << "a write under way";
    ::close(file);
  }
  EXPECT_EQ(SendPending(), "Info: pending reports: the leftover of an interrupted write was removed: " + leftover + "\n");
  EXPECT_FALSE(Exists(leftover));
  EXPECT_EQ(PendingIds().size(), 1u) << "the report itself stays";
}

// The record's text: what is written is read back, and every kind of damage is
// refused with its reason.
TEST(PendingRecord, RoundTripsAndRefusesDamage) {
  PendingReport report;
  report.id = "0d3c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  report.url = "http://user:secret@example.org/upload";
  report.created = 1800000000;
  report.attempts = 3;
  report.nextAttempt = 1800000240;
  report.lastError = "response_code:503\nsecond line";
  report.files = {{u"/tmp/a b/win-1.dmp", 1234}, {u"/tmp/\u00e9t\u00e9.log", 0}};
  const std::string text = FormatPendingRecord(report);
  std::string why;
  const auto back = ParsePendingRecord(text, &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->id, report.id);
  EXPECT_EQ(back->url, report.url);
  EXPECT_EQ(back->created, report.created);
  EXPECT_EQ(back->attempts, 3);
  EXPECT_EQ(back->nextAttempt, report.nextAttempt);
  EXPECT_EQ(back->lastError, "response_code:503 second line");
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[1].path, u"/tmp/\u00e9t\u00e9.log");
  EXPECT_EQ(back->files[0].size, 1234);
  EXPECT_EQ(UrlWithoutCredentials(report.url), "http://***@example.org/upload");

  const std::string head = "crash-report-pending 1\nid=" + report.id + "\nurl=http://h/\ncreated=1\nnext=2\n";
  struct Case {
    std::string text;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", "cut short"},
      {head + "attempts=1", "cut short"},
      {"crash-report-pending 2\n", "not a pending report record"},
      {head, "no attempts"},
      {head + "attempts=-1\n", "bad attempts"},
      {head + "attempts=1\nattempts=1\n", "repeated attempts"},
      {head + "attempts=1\nfile=12\n", "bad file"},
      {head + "attempts=1\nfile=x /a\n", "bad file"},
      {head + "attempts=1\nfile=99999999999999999999 /a\n", "bad file"},
      {head + "attempts=1\nsize=3\n", "unknown field size"},
      {head + "attempts=1\nnothing\n", "a line without a field"},
      {"crash-report-pending 1\nid=../../etc/passwd\n", "bad id"},
      {head + "attempts=1\n" + std::string(70000, 'x') + "\n", "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    std::string reason;
    EXPECT_FALSE(ParsePendingRecord(c.text, &reason));
    EXPECT_EQ(reason, c.why);
  }
}

}  // namespace
}  // namespace crash::testing
