// From a crash to the report at a collection service: the real server, a real
// crashing application, the real receiver on loopback.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spine/child_process.h"

namespace crash::testing {
namespace {

namespace fs = std::filesystem;

std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) output.append(chunk.data(), n);
  return output;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = fs::temp_directory_path() / ("crash-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work);
    fs::create_directories(work / "reports");
    fs::create_directories(work / "app");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }

  std::unique_ptr<ChildProcess> StartReceiver(int status = 200) {
    auto receiver = std::make_unique<ChildProcess>(std::vector<std::string>{
        REPORT_RECEIVER, "--dir", (work / "reports").string(), "--status", std::to_string(status)});
    port = receiver->ReadLine(10000);
    return receiver;
  }

  // Runs the demo in its own directory; its output and the server's share one pipe.
  std::unique_ptr<ChildProcess> StartDemo(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "cd '" + (work / "app").string() + "' && exec \"$0\" \"$@\"", CRASH_DEMO,
                                     CRASH_SERVER, "http://127.0.0.1:" + port + "/upload"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv);
  }

  // The entries of a zip archive, as an independent reader sees them.
  std::string ZipEntries(const fs::path& zip) {
    return RunCommand("python3 -c 'import sys,zipfile; [print(i.filename, i.file_size) for i in zipfile.ZipFile(sys.argv[1]).infolist()]' '" +
               zip.string() + "'");
  }

  fs::path ExtractDump(const fs::path& zip) {
    const fs::path out = work / "extracted";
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

TEST_F(EndToEndTest, AFullMemoryClientSendsOnlyTheMainDumpAndAFailedUploadKeepsItsFiles) {
  auto receiver = StartReceiver(500);
  ASSERT_FALSE(port.empty());
  // A full-memory client: only the main dump travels; the receiver refuses it.
  auto demo = StartDemo({"--full"});
  for (std::string line; !(line = demo->ReadLine(60000)).empty();) {
  }
  EXPECT_EQ(demo->Wait(), 128 + SIGSEGV);
  EXPECT_EQ(receiver->ReadLine(30000).rfind("report 1 ", 0), 0u);
  const std::string entries = ZipEntries(work / "reports" / "report-1.zip");
  EXPECT_FALSE(Contains(entries, "-full.dmp")) << entries;
  // The upload failed: the dump, its full twin and the log stay.
  int dumps = 0, fullDumps = 0;
  for (const auto& entry : fs::directory_iterator(work / "app")) {
    const std::string name = entry.path().filename().string();
    dumps += entry.path().extension() == ".dmp";
    fullDumps += Contains(name, "-full.dmp");
  }
  EXPECT_EQ(dumps, 2);
  EXPECT_EQ(fullDumps, 1);
  EXPECT_TRUE(fs::exists(work / "app" / "crash_demo.log"));
}

}  // namespace
}  // namespace crash::testing
