// From a crash to the report at a collection service: the real server, a real
// crashing application, the real receiver on loopback.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spine/child_process.h"
#include "tests/support/run_command.h"

namespace crash::testing {
namespace {

namespace fs = std::filesystem;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AwaitNoCrashServer()) << "another server still runs";
    work = fs::temp_directory_path() / ("crash-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work);
    fs::create_directories(work / "reports");
    fs::create_directories(work / "app");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }

  std::unique_ptr<ChildProcess> StartReceiver(int status = 200, int delayMs = 0) {
    auto receiver = std::make_unique<ChildProcess>(std::vector<std::string>{
        REPORT_RECEIVER, "--dir", (work / "reports").string(), "--status", std::to_string(status), "--delay-ms",
        std::to_string(delayMs)});
    port = receiver->ReadLine(10000);
    return receiver;
  }

  // Runs the demo in its own directory; its output and the server's share one pipe.
  // With a launcher (a tracer and its options) the demo runs under it.
  std::unique_ptr<ChildProcess> StartDemo(std::vector<std::string> extra = {}, const fs::path& dir = {},
                                          std::vector<std::string> launcher = {}) {
    const fs::path where = dir.empty() ? work / "app" : dir;
    fs::create_directories(where);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd '" + where.string() + "' && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.insert(argv.end(), {CRASH_DEMO, CRASH_SERVER, "http://127.0.0.1:" + port + "/upload"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    const bool wait = std::find(extra.begin(), extra.end(), "--wait") != extra.end();
    return std::make_unique<ChildProcess>(argv, wait);
  }

  // What dumpinfo reads from a dump.
  static std::string DumpInfo(const fs::path& dump) { return RunCommand(std::string(DUMPINFO) + " '" + dump.string() + "'"); }

  // The entries of a zip archive, as an independent reader sees them.
  std::string ZipEntries(const fs::path& zip) {
    return RunCommand("python3 -c 'import sys,zipfile; [print(i.filename, i.file_size) for i in zipfile.ZipFile(sys.argv[1]).infolist()]' '" +
               zip.string() + "'");
  }

  fs::path ExtractDump(const fs::path& zip) {
    const fs::path out = work / ("extracted-" + zip.stem().string());
    RunCommand("python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" + zip.string() +
        "' '" + out.string() + "'");
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path().extension() == ".dmp") return entry.path();
    }
    return {};
  }

  fs::path work;
  std::string port;
};

TEST_F(EndToEndTest, ACrashEndsAsADumpAndAnArchiveAtTheReceiver) {
  auto receiver = StartReceiver();
  ASSERT_FALSE(port.empty());
  auto demo = StartDemo();
  std::vector<std::string> lines;
  for (std::string line; !(line = demo->ReadLine(60000)).empty();) lines.push_back(line);
  EXPECT_EQ(demo->Wait(), 128 + SIGSEGV);  // the application ends with its own signal
  const std::string reportLine = receiver->ReadLine(30000);
  EXPECT_EQ(reportLine.rfind("report 1 ", 0), 0u) << reportLine;

  auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  ASSERT_LT(at("ClientCrashed"), static_cast<long>(lines.size()));
  EXPECT_LT(at("ClientCrashed"), at("ClientExit"));  // the exit comes after the report

  const fs::path zip = work / "reports" / "report-1.zip";
  const std::string entries = ZipEntries(zip);
  EXPECT_TRUE(Contains(entries, "win-")) << entries;
  EXPECT_TRUE(Contains(entries, "crash_demo.log")) << entries;

  const fs::path dump = ExtractDump(zip);
  ASSERT_FALSE(dump.empty());
  const std::string info = RunCommand(std::string(DUMPINFO) + " '" + dump.string() + "'");
  EXPECT_TRUE(Contains(info, "Info: dmp type is out of process!")) << info;
  EXPECT_TRUE(Contains(info, "script: level3.py line 42")) << info;
  EXPECT_TRUE(Contains(info, "System Memory Info:")) << info;
  EXPECT_TRUE(Contains(info, "System Disk Info:")) << info;
  const std::string json = RunCommand(std::string(DUMPINFO) + " --json '" + dump.string() + "'");
  EXPECT_TRUE(Contains(json, "\"code\": 11") || Contains(json, "\"code\":11")) << json;

  // The report log was written, and what was delivered is gone.
  std::ifstream log(work / "app" / "report.log");
  const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(logText, "Info: dump file upload success")) << logText;
  EXPECT_FALSE(fs::exists(work / "app" / "crash_demo.log"));
  for (const auto& entry : fs::directory_iterator(work / "app")) {
    EXPECT_NE(entry.path().extension(), ".dmp") << entry.path();
  }
}

// An application under a tracer: its threads cannot be stopped by the server,
// which still writes what it can read, with the crashing thread from the
// context the application recorded, and releases it.
TEST_F(EndToEndTest, AnApplicationUnderStraceStillGetsADumpAndAReport) {
  auto receiver = StartReceiver();
  ASSERT_FALSE(port.empty());
  auto demo = StartDemo({"--threads", "2"}, {}, {"/usr/bin/strace", "-qq", "-o", "/dev/null"});
  for (std::string line; !(line = demo->ReadLine(60000)).empty();) {
  }
  EXPECT_EQ(demo->Wait(), 128 + SIGSEGV);
  const std::string reportLine = receiver->ReadLine(30000);
  ASSERT_EQ(reportLine.rfind("report 1 ", 0), 0u) << reportLine;
  const fs::path dump = ExtractDump(work / "reports" / "report-1.zip");
  ASSERT_FALSE(dump.empty());
  const std::string info = DumpInfo(dump);
  EXPECT_TRUE(Contains(info, "the process is traced by process")) << info;
  EXPECT_TRUE(Contains(info, "System Disk Info:")) << info;
  const std::string json = RunCommand(std::string(DUMPINFO) + " --json '" + dump.string() + "'");
  EXPECT_TRUE(Contains(json, "\"code\": 11") || Contains(json, "\"code\":11")) << json;
}

TEST_F(EndToEndTest, AFailedUploadMovesTheMainDumpLogAndArchiveToTheMigrationDirectory) {
  auto receiver = StartReceiver(500);
  ASSERT_FALSE(port.empty());
  const fs::path migrated = work / "migrated";
  // A full-memory client: both dumps are written, only the main one travels.
  auto demo = StartDemo({"--full", "--migrate-dir", migrated.string()});
  for (std::string line; !(line = demo->ReadLine(60000)).empty();) {
  }
  EXPECT_EQ(demo->Wait(), 128 + SIGSEGV);
  EXPECT_EQ(receiver->ReadLine(30000).rfind("report 1 ", 0), 0u);
  const std::string entries = ZipEntries(work / "reports" / "report-1.zip");
  EXPECT_TRUE(Contains(entries, ".dmp")) << entries;
  EXPECT_FALSE(Contains(entries, "-full.dmp")) << entries;

  std::vector<std::string> moved, stayed;
  for (const auto& entry : fs::directory_iterator(migrated)) moved.push_back(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(work / "app")) stayed.push_back(entry.path().filename().string());
  auto count = [](const std::vector<std::string>& names, const std::string& part) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return Contains(n, part); });
  };
  EXPECT_EQ(count(moved, ".dmp"), 1);
  EXPECT_EQ(count(moved, "-full.dmp"), 0);
  EXPECT_EQ(count(moved, "crash_demo.log"), 1);
  EXPECT_EQ(count(moved, ".zip"), 1);
  EXPECT_EQ(count(stayed, "-full.dmp"), 1);  // the full dump was never listed
  EXPECT_EQ(count(stayed, "crash_demo.log"), 0);
}

// A crash whose collector fails is kept in the user's state folder and goes
// out with the next crash's report, once, with its own files, which are
// deleted then; its record's next attempt is moved to now, as if the minute
// of back-off had passed.
TEST_F(EndToEndTest, AReportThatFailedIsDeliveredWithTheNextCrash) {
  auto failing = StartReceiver(500);
  ASSERT_FALSE(port.empty());
  auto first = StartDemo({}, work / "first");
  for (std::string line; !(line = first->ReadLine(60000)).empty();) {
  }
  EXPECT_EQ(first->Wait(), 128 + SIGSEGV);
  EXPECT_EQ(failing->ReadLine(30000).rfind("report 1 ", 0), 0u);
  failing.reset();

  const char* stateHome = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(stateHome, nullptr);
  const fs::path queue = fs::path(stateHome) / "crash-handler-server" / "pending";
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(queue)) {
    if (entry.path().extension() == ".report") records.push_back(entry.path());
  }
  ASSERT_EQ(records.size(), 1u);
  const std::string id = records[0].stem().string();
  std::ifstream in(records[0]);
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t next = record.find("\nnext=");
  ASSERT_NE(next, std::string::npos) << record;
  record.replace(next, record.find('\n', next + 1) - next, "\nnext=0");
  std::ofstream(records[0]) << record;

  fs::create_directories(work / "second-reports");
  auto receiver = std::make_unique<ChildProcess>(std::vector<std::string>{
      REPORT_RECEIVER, "--dir", (work / "second-reports").string(), "--port", port});
  ASSERT_EQ(receiver->ReadLine(10000), port);
  auto second = StartDemo({}, work / "second");
  for (std::string line; !(line = second->ReadLine(60000)).empty();) {
  }
  EXPECT_EQ(second->Wait(), 128 + SIGSEGV);
  EXPECT_EQ(receiver->ReadLine(30000).rfind("report 1 ", 0), 0u);
  EXPECT_EQ(receiver->ReadLine(30000).rfind("report 2 ", 0), 0u);

  std::ifstream headers(work / "second-reports" / "report-1.headers");
  const std::string headerText((std::istreambuf_iterator<char>(headers)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(headerText, "X-Crash-Report-Id: " + id + "\n")) << headerText;
  EXPECT_EQ(RunCommand("cmp '" + (work / "reports" / "report-1.zip").string() + "' '" +
                       (work / "second-reports" / "report-1.zip").string() + "' && echo same"),
            "same\n");
  std::ifstream log(work / "second" / "report.log");
  const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(logText, "Info: resending pending report " + id + " (attempt 2)\n")) << logText;
  EXPECT_TRUE(Contains(logText, "Info: pending report " + id + " delivered\n")) << logText;
  // Both crashes' dumps and logs were delivered, so they are gone; the queue is empty.
  for (const char* app : {"first", "second"}) {
    for (const auto& entry : fs::directory_iterator(work / app)) {
      EXPECT_NE(entry.path().extension(), ".dmp") << entry.path();
      EXPECT_NE(entry.path().filename(), "crash_demo.log") << entry.path();
    }
  }
  EXPECT_FALSE(fs::exists(records[0]));
}

// The full dump's file of the running request, once its copy has written
// `bytes`; empty when none got that far within the time.
fs::path AwaitGrowingFullDump(const fs::path& dir, uintmax_t bytes, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 9 && name.substr(name.size() - 9) == "-full.dmp" && entry.file_size(error) >= bytes) {
        return entry.path();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// A full-memory client killed while its full dump is being copied: its main
// dump, written before that long copy, still reaches the receiver and shows the
// crashing thread; the cut-short full dump stays beside the application,
// readable, and the report log names it.
TEST_F(EndToEndTest, AClientKilledDuringItsFullDumpStillSendsAReadableMainDump) {
  auto receiver = StartReceiver();
  ASSERT_FALSE(port.empty());
  auto demo = StartDemo({"--full", "--heap-mib", "640"});
  // Past the directory part: the memory copy is under way.
  const fs::path full = AwaitGrowingFullDump(work / "app", 16u << 20, 120000);
  ASSERT_FALSE(full.empty()) << "no full dump grew";
  ASSERT_EQ(::kill(demo->pid(), SIGKILL), 0);
  for (std::string line; !(line = demo->ReadLine(60000)).empty();) {
  }
  EXPECT_EQ(demo->Wait(), 128 + SIGKILL);
  ASSERT_EQ(receiver->ReadLine(30000).rfind("report 1 ", 0), 0u);

  const fs::path zip = work / "reports" / "report-1.zip";
  const std::string entries = ZipEntries(zip);
  EXPECT_TRUE(Contains(entries, "crash_demo.log")) << entries;
  EXPECT_FALSE(Contains(entries, "-full.dmp")) << entries;
  const fs::path dump = ExtractDump(zip);
  ASSERT_EQ(dump.filename().string().rfind("win-", 0), 0u) << entries;
  const std::string lldb = RunCommand("timeout 120 lldb --no-lldbinit --batch -c '" + dump.string() +
                                      "' -o 'thread list' -o 'bt' 2>&1");
  EXPECT_TRUE(Contains(lldb, "stop reason = signal SIGSEGV")) << lldb;
  EXPECT_TRUE(Contains(lldb, "RenderFrameAndCrash")) << lldb;
  EXPECT_FALSE(Contains(lldb, "invalid thread")) << lldb;
  EXPECT_FALSE(Contains(DumpInfo(dump), "had ended before it could be dumped"));

  // The full dump was cut short, stays readable, and is named in the log
  // (by its path in the server's working directory).
  ASSERT_TRUE(fs::exists(full));
  const std::string fullInfo = DumpInfo(full);
  EXPECT_TRUE(Contains(fullInfo, "the process ended while its memory was copied")) << fullInfo;
  std::ifstream log(work / "app" / "report.log");
  const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const std::string named = "Info: incomplete full dump stays on disk, not sent: ./" + full.filename().string();
  EXPECT_TRUE(Contains(logText, named + "\n")) << logText;
  EXPECT_TRUE(Contains(logText, "Info: dump file upload success")) << logText;
}

// The server loads libcurl only to send its first report. A broken one found
// first on the library path fails that upload, says why in the report log, and
// leaves the dump and the log where they were.
TEST_F(EndToEndTest, AnUnloadableLibcurlFailsTheUploadAndKeepsTheFiles) {
  auto receiver = StartReceiver();
  ASSERT_FALSE(port.empty());
  const fs::path broken = work / "lib" / "libcurl.so.4";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken).close();  // empty: not a library
  ::setenv("LD_LIBRARY_PATH", broken.parent_path().c_str(), 1);
  auto demo = StartDemo();
  ::unsetenv("LD_LIBRARY_PATH");
  for (std::string line; !(line = demo->ReadLine(60000)).empty();) {
  }
  EXPECT_EQ(demo->Wait(), 128 + SIGSEGV);

  std::ifstream log(work / "app" / "report.log");
  const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(logText, "Error: cannot load libcurl.so.4: " + broken.string() +
                                    ": file too short, upload stop!\n"))
      << logText;
  EXPECT_TRUE(fs::is_empty(work / "reports"));
  EXPECT_TRUE(fs::exists(work / "app" / "crash_demo.log"));
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(work / "app")) dumps += entry.path().extension() == ".dmp";
  EXPECT_EQ(dumps, 1);
}

TEST_F(EndToEndTest, ARequestDuringTheReportGetsASecondPassAndTheExitWaitsForIt) {
  // The receiver holds every answer back, so the crash comes while the report
  // of the first request is still being sent.
  auto receiver = StartReceiver(200, 1500);
  ASSERT_FALSE(port.empty());
  auto demo = StartDemo({"--dump-first"});
  std::vector<std::string> lines;
  for (std::string line; !(line = demo->ReadLine(60000)).empty();) {
    lines.push_back(line);
    if (line == "ClientExit") {
      // Both reports reached the receiver before the client's exit was told.
      EXPECT_EQ(receiver->ReadLine(100).rfind("report 1 ", 0), 0u);
      EXPECT_EQ(receiver->ReadLine(100).rfind("report 2 ", 0), 0u);
    }
  }
  EXPECT_EQ(demo->Wait(), 128 + SIGSEGV);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ClientCrashed"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ClientExit"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dumped on request"), lines.end());
  // The first dump was asked for without a crash, the second one is the crash.
  const std::string first = DumpInfo(ExtractDump(work / "reports" / "report-1.zip"));
  const std::string second = DumpInfo(ExtractDump(work / "reports" / "report-2.zip"));
  EXPECT_FALSE(Contains(first, "Exception: code 11")) << first;
  EXPECT_TRUE(Contains(second, "Exception: code 11")) << second;
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

// What each of the process's descriptors is, a line each, for a failure's message.
std::string DescriptorList(pid_t pid) {
  std::string list;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code readError;
    list += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), readError).string() + "\n";
  }
  return list;
}

TEST_F(EndToEndTest, SixteenClientsCrashingTogetherEachGetTheirOwnReport) {
  constexpr int kClients = 16;
  auto receiver = StartReceiver();
  ASSERT_FALSE(port.empty());
  // An idle client keeps the server alive, so that its descriptors can be
  // counted before and after the crashes.
  ChildProcess anchor({SPINE_CLIENT, CRASH_SERVER, "-", "wait"}, true);
  pid_t server = -1;
  for (int i = 0; i < 2; ++i) {
    const std::string line = anchor.ReadLine();
    if (line.rfind("registered ", 0) == 0) server = std::stoi(line.substr(11));
  }
  ASSERT_GT(server, 0);
  const size_t baseline = OpenDescriptors(server);
  const std::string baselineList = DescriptorList(server);

  std::vector<std::unique_ptr<ChildProcess>> demos;
  for (int i = 0; i < kClients; ++i) {
    demos.push_back(StartDemo({"--wait"}, work / ("app-" + std::to_string(i))));
  }
  for (auto& demo : demos) ASSERT_EQ(demo->ReadLine(), "ready");
  for (auto& demo : demos) demo->CloseStdin();  // all crash at about the same moment
  for (auto& demo : demos) EXPECT_EQ(demo->Wait(60000), 128 + SIGSEGV);

  int reports = 0;
  for (; reports < kClients && receiver->ReadLine(60000).rfind("report ", 0) == 0; ++reports) {
  }
  ASSERT_EQ(reports, kClients);
  std::set<std::string> crashedProcesses;
  for (int i = 1; i <= kClients; ++i) {
    const fs::path zip = work / "reports" / ("report-" + std::to_string(i) + ".zip");
    const std::string entries = ZipEntries(zip);
    const fs::path dump = ExtractDump(zip);
    ASSERT_FALSE(dump.empty()) << entries;
    // One dump and one log per archive, and both of the same process.
    std::ifstream log(dump.parent_path() / "crash_demo.log");
    std::string word, pid;
    log >> word >> pid;
    const std::string info = DumpInfo(dump);
    EXPECT_TRUE(Contains(info, "Process id: " + pid)) << pid << "\n" << info;
    EXPECT_TRUE(Contains(info, "Exception: code 11")) << info;
    crashedProcesses.insert(pid);
  }
  EXPECT_EQ(crashedProcesses.size(), static_cast<size_t>(kClients));

  // The server writes where the anchor started it.
  int crashed = 0, exited = 0;
  for (std::string line; exited < kClients && !(line = anchor.ReadLine(60000)).empty();) {
    crashed += line == "ClientCrashed";
    exited += line == "ClientExit";
  }
  EXPECT_EQ(crashed, kClients);
  EXPECT_EQ(exited, kClients);
  // Every record of the crashed clients is gone and nothing of theirs stays
  // open. (The baseline may still have held the anchor's registration
  // connection, so the count may end below it, never above.)
  for (int i = 0; i < 500 && OpenDescriptors(server) > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(OpenDescriptors(server), baseline) << "before the clients:\n" << baselineList << "after them:\n"
                                               << DescriptorList(server);
  anchor.CloseStdin();
  EXPECT_EQ(anchor.Wait(), 0);
  for (int i = 0; i < 500 && ::kill(server, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace crash::testing
