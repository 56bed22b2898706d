// A stack overflow on any thread of a registered application is dumped: the
// real server, overflow_app (an application built as a user builds one, with
// no signal stack of its own) and LLDB, which must unwind the recursion from
// the dump with the program's binary.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spine/child_process.h"
#include "tests/support/run_command.h"

namespace crash::testing {
namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class ThreadStacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AwaitNoCrashServer()) << "another server still runs";
    work_ = fs::temp_directory_path() / ("crash-stacks-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work_);
  }

  // The application in `dir` (the server it starts works and dumps there);
  // its output and the server's share one pipe.
  static std::unique_ptr<ChildProcess> StartApp(const fs::path& dir, const std::string& mode) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "cd '" + dir.string() + "' && exec \"$0\" \"$@\"", OVERFLOW_APP, CRASH_SERVER, mode});
  }

  // Every line up to the application's end, its own and the server's.
  static std::vector<std::string> AllLines(ChildProcess& app) {
    std::vector<std::string> lines;
    for (std::string line = app.ReadLine(60000); !line.empty(); line = app.ReadLine(60000)) lines.push_back(line);
    return lines;
  }

  static std::vector<fs::path> Dumps(const fs::path& dir) {
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    }
    return dumps;
  }

  fs::path work_;
};

// Each thread's overflow ends the process with SIGSEGV after the server wrote
// a dump whose crashing thread LLDB unwinds into many frames of the recursion.
TEST_F(ThreadStacksTest, AStackOverflowOnAnyThreadIsDumpedWithTheRecursion) {
  const char* const modes[] = {"main", "before", "after", "unseen-before", "unseen-prepared"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(AwaitNoCrashServer()) << "the previous case's server still runs";
    const fs::path dir = work_ / mode;
    fs::create_directories(dir);
    auto app = StartApp(dir, mode);
    const std::vector<std::string> lines = AllLines(*app);
    EXPECT_EQ(app->Wait(60000), 128 + SIGSEGV);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    EXPECT_TRUE(Contains(text, "registered ")) << text;
    EXPECT_TRUE(Contains(text, "ClientCrashed")) << text;
    EXPECT_FALSE(Contains(text, "PrepareThread failed")) << text;

    const std::vector<fs::path> dumps = Dumps(dir);
    EXPECT_EQ(dumps.size(), 1u) << text;
    if (dumps.size() != 1) continue;
    const std::string json = RunCommand(std::string(DUMPINFO) + " --json '" + dumps[0].string() + "'");
    EXPECT_TRUE(Contains(json, "\"code\":11")) << json;

    const std::string bt = RunCommand("timeout 120 lldb --no-lldbinit --batch '" + std::string(OVERFLOW_APP) +
                                      "' -c '" + dumps[0].string() + "' -o 'bt 40' 2>&1");
    EXPECT_GE(Count(bt, "recurse_until_the_stack_ends"), 30u) << bt;
  }
}

// Which threads have an alternate signal stack after Start, whose stack a
// thread with its own keeps, and that thousands of threads leave no stacks
// behind.
TEST_F(ThreadStacksTest, EveryThreadHasAStackOwnStacksAreKeptAndEndedThreadsLeaveNone) {
  auto app = StartApp(work_, "stacks");
  std::map<std::string, long long> facts;
  for (const std::string& line : AllLines(*app)) {
    const auto space = line.find(' ');
    if (line.rfind("Client", 0) == 0 || line.rfind("registered", 0) == 0 || space == std::string::npos) continue;
    facts[line.substr(0, space)] = std::stoll(line.substr(space + 1));
  }
  EXPECT_EQ(app->Wait(60000), 0);
  for (const char* thread : {"start-thread", "before", "unseen-before", "after"}) {
    EXPECT_GE(facts[thread], 64 * 1024) << thread << ": no alternate stack, or a small one";
  }
  EXPECT_EQ(facts["own-kept-through-start"], 1);
  EXPECT_EQ(facts["own-kept-through-prepare"], 1);
  ASSERT_TRUE(facts.count("mappings-grown-over-2000-threads"));
  EXPECT_LT(facts["mappings-grown-over-2000-threads"], 20);
}

}  // namespace
}  // namespace crash::testing
