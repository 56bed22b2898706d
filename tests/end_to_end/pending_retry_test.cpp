// Pending reports outside a crash, with the real server, real applications and
// the real receiver: a report kept while the collector was down is delivered
// once a new client registers with the same URL, without any new crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spine/child_process.h"
#include "tests/support/run_command.h"
#include "tests/support/free_port.h"

namespace crash::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class PendingRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    work = fs::temp_directory_path() / ("crash-pending-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work);
    fs::create_directories(work / "reports");
    port = FreeLoopbackPort();
    url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }

  // The queue of the user of this test (its private state folder).
  static fs::path QueueDir() { return fs::path(std::getenv("XDG_STATE_HOME")) / "crash-handler-server" / "pending"; }

  static std::vector<std::string> PendingIds() {
    std::vector<std::string> ids;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(QueueDir(), ignored)) {
      if (entry.path().extension() == ".report") ids.push_back(entry.path().stem().string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::unique_ptr<ChildProcess> StartReceiver(int delayMs = 0) {
    auto receiver = std::make_unique<ChildProcess>(std::vector<std::string>{
        REPORT_RECEIVER, "--dir", (work / "reports").string(), "--port", std::to_string(port), "--delay-ms",
        std::to_string(delayMs)});
    EXPECT_EQ(receiver->ReadLine(10000), std::to_string(port));
    return receiver;
  }

  // The demo application in `dir` of the work folder; with `wait` it stays
  // registered (without crashing) until it is killed.
  std::unique_ptr<ChildProcess> StartDemo(const std::string& dir, bool wait, const std::string& demoUrl = "") {
    fs::create_directories(work / dir);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd '" + (work / dir).string() + "' && exec \"$0\" \"$@\"",
                                     CRASH_DEMO, CRASH_SERVER, demoUrl.empty() ? url : demoUrl};
    if (wait) argv.push_back("--wait");
    return std::make_unique<ChildProcess>(argv, wait);
  }

  // Every line the demo and its server print, until both have ended.
  static std::vector<std::string> LinesToTheEnd(ChildProcess& demo) {
    std::vector<std::string> lines;
    for (std::string line; !(line = demo.ReadLine(60000)).empty();) lines.push_back(line);
    return lines;
  }

  // A crash while the collector is down: its report waits in the queue.
  // Unless `due` is false, the report is made due at once.
  std::string CrashWhileTheCollectorIsDown(const std::string& demoUrl = "", bool due = true) {
    auto demo = StartDemo("first", false, demoUrl);
    LinesToTheEnd(*demo);
    EXPECT_EQ(demo->Wait(), 128 + SIGSEGV);
    EXPECT_TRUE(Contains(ReadFile(work / "first" / "report.log"), "Error: dump file upload failed, urlRetCode:7"));
    const std::vector<std::string> ids = PendingIds();
    EXPECT_EQ(ids.size(), 1u);
    if (ids.empty()) return "";
    if (due) MakeDue(ids[0]);
    return ids[0];
  }

  // The wait after the failure is over (rather than waiting a minute): the
  // record's next attempt moves to the time it was made.
  static void MakeDue(const std::string& id) {
    const fs::path path = QueueDir() / (id + ".report");
    std::string record = ReadFile(path);
    const size_t created = record.find("\ncreated=");
    const size_t next = record.find("\nnext=");
    ASSERT_NE(created, std::string::npos);
    ASSERT_NE(next, std::string::npos);
    const std::string when = record.substr(created + 9, record.find('\n', created + 1) - created - 9);
    record.replace(next + 6, record.find('\n', next + 1) - next - 6, when);
    std::ofstream(path, std::ios::trunc) << record;
  }

  // The record's next attempt moves to `when` (seconds since 1970).
  static void SetNextAttempt(const std::string& id, long long when) {
    const fs::path path = QueueDir() / (id + ".report");
    std::string record = ReadFile(path);
    const size_t next = record.find("\nnext=");
    ASSERT_NE(next, std::string::npos);
    record.replace(next + 6, record.find('\n', next + 1) - next - 6, std::to_string(when));
    std::ofstream(path, std::ios::trunc) << record;
  }

  // Waits for `text` in the file: the server writes it once it is done.
  static bool AwaitText(const fs::path& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Contains(ReadFile(path), text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static std::string StoredId(const fs::path& headers) {
    const std::string text = ReadFile(headers);
    const std::string key = "X-Crash-Report-Id: ";
    const size_t at = text.find(key);
    return at == std::string::npos ? "" : text.substr(at + key.size(), 36);
  }

  fs::path work;
  int port = 0;
  std::string url;
};

// The collector is down at the crash and up later: a new application that
// registers with the same URL (and never crashes) has the report delivered,
// once, with its original files, which are deleted after the 200.
TEST_F(PendingRetry, ANewClientWithTheSameUrlHasTheKeptReportDelivered) {
  const std::string id = CrashWhileTheCollectorIsDown();
  ASSERT_FALSE(id.empty());
  struct stat info {};
  ASSERT_EQ(::stat(QueueDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the queue's folder is the user's alone";
  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(work / "first")) {
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
  }
  ASSERT_EQ(dumps.size(), 1u);

  auto receiver = StartReceiver();
  auto demo = StartDemo("second", true);
  const std::string stored = receiver->ReadLine(60000);
  EXPECT_EQ(stored.rfind("report 1 ", 0), 0u) << stored;
  EXPECT_EQ(StoredId(work / "reports" / "report-1.headers"), id);
  const std::string entries =
      RunCommand("python3 -c 'import sys,zipfile; [print(n) for n in zipfile.ZipFile(sys.argv[1]).namelist()]' '" +
                 (work / "reports" / "report-1.zip").string() + "'");
  EXPECT_TRUE(Contains(entries, dumps[0].filename().string())) << entries;
  EXPECT_TRUE(Contains(entries, "crash_demo.log")) << entries;

  // The second application's report log names the retry and its outcome.
  const fs::path log = work / "second" / "report.log";
  ASSERT_TRUE(AwaitText(log, "Info: pending report " + id + " delivered\n")) << ReadFile(log);
  EXPECT_TRUE(Contains(ReadFile(log), "Info: resending pending report " + id + " (attempt 2)\n")) << ReadFile(log);
  EXPECT_FALSE(fs::exists(dumps[0]));
  EXPECT_FALSE(fs::exists(work / "first" / "crash_demo.log"));
  EXPECT_TRUE(PendingIds().empty());

  ::kill(demo->pid(), SIGKILL);  // ends without a crash
  const std::vector<std::string> lines = LinesToTheEnd(*demo);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ClientCrashed"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ClientExit"), 1);
  receiver.reset();
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(work / "reports")) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"report-1.headers", "report-1.zip"}));
}

// An application stays registered, and neither a crash nor a registration
// comes: the kept report falls due a few seconds later and its server sends
// it on its own timer, to a collector that only started answering after the
// registration.
TEST_F(PendingRetry, ARegisteredClientsServerSendsAReportWhenItFallsDue) {
  const std::string id = CrashWhileTheCollectorIsDown("", false);
  ASSERT_FALSE(id.empty());
  SetNextAttempt(id, static_cast<long long>(std::time(nullptr)) + 4);
  auto demo = StartDemo("second", true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto receiver = StartReceiver();
  const std::string stored = receiver->ReadLine(60000);
  EXPECT_EQ(stored.rfind("report 1 ", 0), 0u) << stored;
  EXPECT_EQ(StoredId(work / "reports" / "report-1.headers"), id);
  const fs::path log = work / "second" / "report.log";
  ASSERT_TRUE(AwaitText(log, "Info: pending report " + id + " delivered\n")) << ReadFile(log);
  // One attempt, when it fell due: none at the registration.
  EXPECT_EQ(ReadFile(log).find("Info: resending pending report " + id + " (attempt 2)\n"), 0u) << ReadFile(log);
  EXPECT_TRUE(PendingIds().empty());
  EXPECT_FALSE(fs::exists(work / "first" / "crash_demo.log"));

  ::kill(demo->pid(), SIGKILL);
  const std::vector<std::string> lines = LinesToTheEnd(*demo);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ClientCrashed"), 0);
}

// The application ends while its server waits for a collector that answers
// late: the server ends at once instead of waiting, and the cut-short attempt
// is not counted (the receiver, which stored it, knows its id for the repeat).
TEST_F(PendingRetry, AServerStoppingDuringARetryEndsWithoutCountingTheAttempt) {
  const std::string id = CrashWhileTheCollectorIsDown();
  ASSERT_FALSE(id.empty());
  auto receiver = StartReceiver(600000);
  auto demo = StartDemo("second", true);
  const std::string stored = receiver->ReadLine(60000);
  ASSERT_EQ(stored.rfind("report 1 ", 0), 0u) << stored;
  ::kill(demo->pid(), SIGKILL);
  LinesToTheEnd(*demo);  // a server that hung would keep the pipe open
  const std::string log = ReadFile(work / "second" / "report.log");
  EXPECT_TRUE(Contains(log, "Info: pending report " + id + ": the server stops, the attempt is not counted\n"))
      << log;
  EXPECT_EQ(PendingIds(), std::vector<std::string>{id});
  EXPECT_TRUE(Contains(ReadFile(QueueDir() / (id + ".report")), "\nattempts=1\n"));

  // The next client's server sends it again; the collector, which stored it
  // before the connection ended, recognises the repeat and stores nothing.
  receiver.reset();
  receiver = StartReceiver();
  auto third = StartDemo("third", true);
  EXPECT_EQ(receiver->ReadLine(60000), "repeat of report 1 id " + id + " status 200");
  ASSERT_TRUE(AwaitText(work / "third" / "report.log", "Info: pending report " + id + " delivered\n"));
  EXPECT_TRUE(PendingIds().empty());
  EXPECT_FALSE(fs::exists(work / "first" / "crash_demo.log"));
  ::kill(third->pid(), SIGKILL);
  LinesToTheEnd(*third);
  EXPECT_FALSE(fs::exists(work / "reports" / "report-2.zip"));
}

// Two servers of the same user (two sessions: each its own runtime folder, one
// state folder) whose clients register with the same URL at once: the queue's
// lock lets one of them send the report, once.
TEST_F(PendingRetry, TwoServersOfOneUserSendAKeptReportOnce) {
  const std::string id = CrashWhileTheCollectorIsDown();
  ASSERT_FALSE(id.empty());
  // The answer comes late, so that both servers look while one sends.
  auto receiver = StartReceiver(1500);
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  std::vector<std::unique_ptr<ChildProcess>> demos;
  for (const char* session : {"session-a", "session-b"}) {
    const fs::path own = work / session;
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
    demos.push_back(StartDemo(std::string("app-") + session, true));
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string stored = receiver->ReadLine(60000);
  EXPECT_EQ(stored.rfind("report 1 ", 0), 0u) << stored;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!PendingIds().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(PendingIds().empty());
  for (auto& demo : demos) {
    ::kill(demo->pid(), SIGKILL);
    LinesToTheEnd(*demo);
  }
  const std::string logs =
      ReadFile(work / "app-session-a" / "report.log") + ReadFile(work / "app-session-b" / "report.log");
  const std::string resent = "Info: resending pending report " + id + " (attempt 2)\n";
  EXPECT_EQ(logs.find(resent), logs.rfind(resent)) << logs;
  EXPECT_NE(logs.find(resent), std::string::npos) << logs;
  receiver.reset();
  EXPECT_FALSE(fs::exists(work / "reports" / "report-2.zip"));
}

// The listing command reads a real queue without changing it: its reports
// with their age, attempts, next attempt, last error, URL without credentials,
// archive size and files, and a damaged record as damaged; as text and JSON.
TEST_F(PendingRetry, TheListingShowsTheQueueAsItIs) {
  const std::string secretUrl = "http://ann:secret@127.0.0.1:" + std::to_string(port) + "/upload";
  const std::string id = CrashWhileTheCollectorIsDown(secretUrl, false);
  ASSERT_FALSE(id.empty());
  const std::string damaged = "2d3c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  std::ofstream(QueueDir() / (damaged + ".report")) << "crash-report-pending 1\nid=" << damaged << "\nattempts=x\n";
  const auto archiveBytes = fs::file_size(QueueDir() / (id + ".zip"));
  const std::string record = ReadFile(QueueDir() / (id + ".report"));

  int status = -1;
  const std::string text = RunCommand(std::string(PENDING_REPORTS), &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_TRUE(Contains(text, "2 pending reports in " + QueueDir().string() + "/\n")) << text;
  EXPECT_TRUE(Contains(text, "\n" + id + "\n")) << text;
  EXPECT_TRUE(Contains(text, "  attempts:     1\n")) << text;
  EXPECT_TRUE(Contains(text, "  next attempt: in ")) << text;
  EXPECT_TRUE(Contains(text, "  last error:   urlRetCode:7\n")) << text;
  EXPECT_TRUE(Contains(text, "  url:          http://***@127.0.0.1:" + std::to_string(port) + "/upload\n")) << text;
  EXPECT_FALSE(Contains(text, "secret")) << text;
  EXPECT_TRUE(Contains(text, "  archive:      " + std::to_string(archiveBytes) + " bytes\n")) << text;
  EXPECT_TRUE(Contains(text, (work / "first" / "crash_demo.log").string() + " (on disk)\n")) << text;
  EXPECT_TRUE(Contains(text, "\n" + damaged + " damaged: bad attempts\n  archive:      gone\n")) << text;

  // JSON, read by an independent parser.
  const std::string checked = RunCommand(
      std::string(PENDING_REPORTS) +
      " --json | python3 -c 'import json,sys; d=json.load(sys.stdin); r=d[\"reports\"]; "
      "print(len(r), r[0][\"id\"], r[0][\"attempts\"], r[0][\"lastError\"], r[0][\"url\"], r[0][\"archiveBytes\"], "
      "r[0][\"due\"], len(r[0][\"files\"]), r[0][\"files\"][1][\"state\"], r[1][\"damaged\"], r[1][\"damage\"])'");
  EXPECT_EQ(checked, "2 " + id + " 1 urlRetCode:7 http://***@127.0.0.1:" + std::to_string(port) + "/upload " +
                         std::to_string(archiveBytes) + " False 2 on disk True bad attempts\n");

  // Nothing was changed: no record dropped, none rewritten.
  EXPECT_EQ(ReadFile(QueueDir() / (id + ".report")), record);
  EXPECT_TRUE(fs::exists(QueueDir() / (damaged + ".report")));
}

}  // namespace
}  // namespace crash::testing
