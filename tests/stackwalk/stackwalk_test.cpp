// The stack walker against LLDB: an optimised application crashes in several
// ways, the real server dumps it, and the crashing thread's function names
// from `dumpinfo --stack` must be those of LLDB's backtrace of the same dump
// with the same files. Then the files move: symbols are found by build id in a
// symbol folder and from a debuginfod server on loopback, never by path alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spine/child_process.h"
#include "tests/support/run_command.h"
#include "tools/dumpinfo/minidump_reader.h"

namespace crash::testing {
namespace {

namespace fs = std::filesystem;

// A function's name as both sides can give it: without the parameter list
// (ours gives the types, LLDB the values) and without LLDB's "::" that marks a
// C function of a C++ file as global.
std::string BareName(std::string name) {
  if (name.rfind("::", 0) == 0) name = name.substr(2);
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) return name.substr(0, i);
    }
  }
  return name;
}

// One frame of a backtrace: the function's name, empty where it has none.
struct Named {
  std::string module;
  std::string function;
};

// The crashing thread's frames in dumpinfo's text, one per frame of the stack
// (the functions inlined into one are left out):
//   "  <n> 0x<pc> <name>[ (<file>:<line>)][ in <module>] [<how>[, inlined]]"
// where <name> is function+0xN with symbols, module+0xN without.
std::vector<Named> DumpinfoCrashStack(const std::string& text, std::vector<std::string>* kinds = nullptr) {
  std::vector<Named> frames;
  std::istringstream lines(text);
  bool inCrashed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Thread ", 0) == 0) {
      if (inCrashed) break;
      inCrashed = line.find("(crashed)") != std::string::npos;
      continue;
    }
    if (!inCrashed || line.size() < 4 || line.back() != ']') continue;
    const size_t kindAt = line.rfind(" [");
    const std::string kind = line.substr(kindAt + 2, line.size() - kindAt - 3);
    if (kind.find(", inlined") != std::string::npos) continue;
    if (kinds) kinds->push_back(kind);
    std::string rest = line.substr(0, kindAt);
    rest = rest.substr(rest.find("0x"));
    rest = rest.substr(rest.find(' ') + 1);  // past the pc
    Named frame;
    if (const size_t in = rest.rfind(" in "); in != std::string::npos) {
      frame.module = rest.substr(in + 4);
      rest = rest.substr(0, in);
      if (rest.back() == ')') rest = rest.substr(0, rest.rfind(" ("));
      frame.function = BareName(rest.substr(0, rest.rfind("+0x")));
    } else {
      if (rest.back() == ')') rest = rest.substr(0, rest.rfind(" ("));
      frame.module = rest.substr(0, rest.rfind("+0x"));
    }
    frames.push_back(frame);
  }
  return frames;
}

// The function name at the start of LLDB's "name(arguments) at file:line",
// "name + offset" or "function [inlined] name(...)".
std::string LldbName(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 21, "(anonymous namespace)") == 0) {
      i += 20;
      continue;
    }
    if (text[i] == '(' || text.compare(i, 3, " + ") == 0 || text.compare(i, 4, " at ") == 0 ||
        text.compare(i, 2, " [") == 0) {
      return text.substr(0, i);
    }
  }
  return text;
}

// The frames of the stack in LLDB's backtrace: the frames it makes up for
// tail calls ("[artificial]") are left out, and the functions inlined into a
// frame ("[inlined]") come before it. Names LLDB makes up for code without a
// symbol count as none.
std::vector<Named> LldbStack(const std::string& bt) {
  std::vector<Named> frames;
  std::istringstream lines(bt);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("frame #");
    if (at == std::string::npos || Contains(line, "[artificial]") || Contains(line, " [inlined] ")) continue;
    std::istringstream words(line.substr(line.find(": ", at) + 2));
    std::string pc, rest;
    words >> pc;
    std::getline(words, rest);
    Named frame;
    if (const size_t tick = rest.find('`'); tick != std::string::npos) {
      frame.module = rest.substr(1, tick - 1);
      const std::string name = LldbName(rest.substr(tick + 1));
      if (name.rfind("___lldb_unnamed_symbol", 0) != 0) frame.function = BareName(name);
    }
    frames.push_back(frame);
  }
  return frames;
}

std::string Names(const std::vector<Named>& frames) {
  std::string text;
  for (const Named& f : frames) text += "  " + f.module + " " + f.function + "\n";
  return text;
}

// Our frames are LLDB's, frame by frame, up to the last LLDB shows (at most
// `limit`): the same module, and in the application the same function. (A
// system library's function has several names at one address, and which one
// each side picks is a matter of taste.)
void ExpectSameFunctions(const std::vector<Named>& ours, const std::vector<Named>& lldb, const std::string& module,
                         size_t limit = 64) {
  const size_t count = std::min(lldb.size(), limit);
  ASSERT_GT(count, 0u);
  ASSERT_GE(ours.size(), count) << "ours:\n" << Names(ours) << "LLDB:\n" << Names(lldb);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(ours[i].module, lldb[i].module) << "frame " << i << "\nours:\n" << Names(ours) << "LLDB:\n" << Names(lldb);
    if (lldb[i].module == module) {
      EXPECT_EQ(ours[i].function, lldb[i].function)
          << "frame " << i << "\nours:\n" << Names(ours) << "LLDB:\n" << Names(lldb);
    }
  }
}

// The names in order as a subsequence of the stack's.
bool HasInOrder(const std::vector<Named>& frames, const std::vector<std::string>& names) {
  size_t next = 0;
  for (const Named& f : frames) {
    if (next < names.size() && f.function == names[next]) ++next;
  }
  return next == names.size();
}

class StackWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = fs::temp_directory_path() / ("crash-stackwalk-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  // Runs `binary` in a folder of its own until its crash; the dump the server
  // wrote there.
  static fs::path Crash(const fs::path& binary, const std::string& mode, const std::string& name) {
    const fs::path dir = work_ / name;
    fs::create_directories(dir);
    EXPECT_TRUE(AwaitNoCrashServer()) << "an earlier server still runs";
    ChildProcess app({"/bin/sh", "-c", "cd '" + dir.string() + "' && exec \"$0\" \"$@\"", binary.string(),
                      CRASH_SERVER, mode});
    std::string output;
    for (std::string line = app.ReadLine(60000); !line.empty(); line = app.ReadLine(60000)) output += line + "\n";
    EXPECT_EQ(app.Wait(60000), 128 + SIGSEGV) << output;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") return entry.path();
    }
    ADD_FAILURE() << "no dump:\n" << output;
    return {};
  }

  static std::string Lldb(const fs::path& binary, const fs::path& dump, int frames = 64) {
    return RunCommand("timeout 120 lldb --no-lldbinit --batch '" + binary.string() + "' -c '" + dump.string() +
                      "' -o 'bt " + std::to_string(frames) + "' 2>&1");
  }

  static std::string Dumpinfo(const fs::path& dump, const std::string& options = "", const std::string& env = "") {
    return RunCommand(env + " " + std::string(DUMPINFO) + " --stack " + options + " '" + dump.string() + "' 2>&1");
  }

  static std::string BuildIdOf(const fs::path& dump, const std::string& module) {
    dumpinfo::MinidumpReader reader;
    std::string error;
    if (!reader.Open(dump.string(), &error)) return "";
    for (const auto& m : reader.modules()) {
      if (fs::path(m.path).filename() == module) return dumpinfo::HexBytes(m.buildId);
    }
    return "";
  }

  static inline fs::path work_;
};

struct CrashCase {
  const char* mode;
  std::vector<std::string> expected;  // the application's functions, crash first
};

// Four crashes of an -O2 -fomit-frame-pointer build: the crashing thread's
// names equal LLDB's, the walk reaches main (or the thread's start), and it
// unwinds by call-frame information, not by guessing.
TEST_F(StackWalkTest, CrashingThreadNamesEqualLldbs) {
  const CrashCase cases[] = {
      {"three-deep", {"crash_level_three", "crash_level_two", "crash_level_one", "main"}},
      {"qsort", {"compare_and_crash", "sort_with_a_crashing_comparison", "main"}},
      {"overflow", {"recurse_until_the_stack_ends", "recurse_until_the_stack_ends", "recurse_until_the_stack_ends"}},
      {"worker", {"crash_level_three", "crash_level_two", "crash_level_one", "worker_thread_main", "start_thread"}},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path dump = Crash(STACK_FIXTURE, c.mode, c.mode);
    if (dump.empty()) continue;
    std::vector<std::string> kinds;
    const std::string text = Dumpinfo(dump);
    const std::vector<Named> ours = DumpinfoCrashStack(text, &kinds);
    const std::vector<Named> lldb = LldbStack(Lldb(STACK_FIXTURE, dump));
    ExpectSameFunctions(ours, lldb, "stack_fixture");
    EXPECT_TRUE(HasInOrder(ours, c.expected)) << text;
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds[0], "context");
    for (size_t i = 1; i < kinds.size() && i < c.expected.size(); ++i) EXPECT_EQ(kinds[i], "cfi") << "frame " << i;
    if (std::string(c.mode) == "overflow") {
      EXPECT_GE(ours.size(), 200u) << "the walk stopped early";
    }
  }
}

// Every thread gets its frames in the JSON report, and the stack report keeps
// the rest of the text report as it was.
TEST_F(StackWalkTest, JsonHasFramesForEveryThreadAndTextKeepsTheReport) {
  const fs::path dump = Crash(STACK_FIXTURE, "worker", "json");
  ASSERT_FALSE(dump.empty());
  const std::string json = Dumpinfo(dump, "--json");
  dumpinfo::MinidumpReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(dump.string(), &error)) << error;
  size_t frameArrays = 0;
  for (size_t at = json.find("\"frames\":["); at != std::string::npos; at = json.find("\"frames\":[", at + 1)) ++frameArrays;
  EXPECT_EQ(frameArrays, reader.threads().size()) << json;
  EXPECT_TRUE(Contains(json, "\"function\":\"crash_level_three\"")) << json;
  EXPECT_TRUE(Contains(json, "\"how\":\"context\"")) << json;
  const std::string plain = RunCommand(std::string(DUMPINFO) + " '" + dump.string() + "'");
  const std::string withStack = Dumpinfo(dump);
  EXPECT_EQ(withStack.substr(0, plain.size()), plain);
  EXPECT_EQ(withStack.substr(plain.size(), 14), "Module files:\n");
  EXPECT_TRUE(Contains(withStack, "  stack_fixture: " STACK_FIXTURE " (recorded path)\n")) << withStack;
  EXPECT_TRUE(Contains(withStack, "\nStacks:\nThread ")) << withStack;
}

// A copy of the application, crashed, then its recorded file changed: the
// symbols come from a symbol folder, by build id only.
TEST_F(StackWalkTest, SymbolsComeFromASymbolFolderByBuildIdOnly) {
  const fs::path app = work_ / "app" / "stack_fixture";
  fs::create_directories(app.parent_path());
  fs::copy_file(STACK_FIXTURE, app);
  const fs::path dump = Crash(app, "three-deep", "symbols");
  ASSERT_FALSE(dump.empty());
  const std::string id = BuildIdOf(dump, "stack_fixture");
  ASSERT_EQ(id.size(), 40u);
  const std::vector<Named> lldb = LldbStack(Lldb(STACK_FIXTURE, dump));
  const fs::path symbols = work_ / "symbols";
  const fs::path idPath = symbols / ".build-id" / id.substr(0, 2) / id.substr(2);
  fs::create_directories(idPath.parent_path());
  const std::string quotedApp = "'" + app.string() + "'";
  const std::string symbolsOption = "--symbols '" + symbols.string() + "'";

  enum Naming { kEveryFrame, kFirstFrame, kNothing };
  struct Layout {
    const char* name;
    std::string prepare;  // shell commands that lay out the files
    Naming named;         // which of the application's frames get names
    std::string found;    // where dumpinfo says the application's files were found
  };
  const std::string debugPath = "'" + idPath.string() + ".debug'";
  const Layout layouts[] = {
      {"a stripped binary at the recorded path, its debug file in the folder",
       "objcopy --only-keep-debug " + quotedApp + " " + debugPath + " && strip --strip-all " + quotedApp, kEveryFrame,
       app.string() + " (recorded path), debug file " + idPath.string() + ".debug"},
      {"the binary gone from its path, whole in the folder",
       "rm -f " + quotedApp + " " + debugPath + " && cp '" STACK_FIXTURE "' '" + idPath.string() + "'", kEveryFrame,
       idPath.string() + " (symbol folder)"},
      // A debug file keeps no call-frame information: the frames past the
      // first are scanned for, but each one found is named.
      {"the binary gone, only its debug file in the folder",
       "rm -f '" + idPath.string() + "' && objcopy --only-keep-debug '" STACK_FIXTURE "' " + debugPath, kFirstFrame,
       idPath.string() + ".debug (symbol folder, debug file)"},
      {"another program at the recorded path, nothing in the folder",
       "rm -f " + debugPath + " && cp /bin/true " + quotedApp, kNothing, "no file"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    int status = -1;
    RunCommand(layout.prepare, &status);
    ASSERT_EQ(status, 0);
    const std::string text = Dumpinfo(dump, symbolsOption);
    const std::vector<Named> ours = DumpinfoCrashStack(text);
    ASSERT_FALSE(ours.empty()) << text;
    EXPECT_TRUE(Contains(text, "\n  stack_fixture: " + layout.found + "\n")) << text;
    switch (layout.named) {
      case kEveryFrame:
        ExpectSameFunctions(ours, lldb, "stack_fixture");
        EXPECT_TRUE(Contains(text, "stack_fixture.cpp:")) << "no source lines:\n" << text;
        break;
      case kFirstFrame:
        EXPECT_EQ(ours[0].function, "crash_level_three") << text;
        EXPECT_TRUE(Contains(text, "stack_fixture.cpp:")) << "no source lines:\n" << text;
        break;
      case kNothing:
        EXPECT_EQ(ours[0].function, "") << text;
        EXPECT_EQ(ours[0].module, "stack_fixture") << text;
        EXPECT_FALSE(Contains(text, "crash_level")) << text;
        break;
    }
  }
  // Without the folder, the stripped binary alone names nothing of ours.
  RunCommand("cp '" STACK_FIXTURE "' " + quotedApp + " && strip --strip-all " + quotedApp);
  EXPECT_FALSE(Contains(Dumpinfo(dump), "crash_level"));
}

// A free loopback port (bound, read back and let go).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// With the application's file gone, debuginfod (started here on loopback)
// serves its binary and debug information by build id.
TEST_F(StackWalkTest, SymbolsComeFromDebuginfod) {
  const fs::path app = work_ / "served-app" / "stack_fixture";
  fs::create_directories(app.parent_path());
  fs::copy_file(STACK_FIXTURE, app);
  const fs::path dump = Crash(app, "qsort", "debuginfod");
  ASSERT_FALSE(dump.empty());
  const std::string id = BuildIdOf(dump, "stack_fixture");
  ASSERT_EQ(id.size(), 40u);
  const fs::path served = work_ / "served";
  fs::create_directories(served);
  fs::rename(app, served / "stack_fixture");

  std::unique_ptr<ChildProcess> server;
  std::string url;
  for (int attempt = 0; attempt < 5 && url.empty(); ++attempt) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    server = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec debuginfod -F '" + served.string() + "' -p " + std::to_string(port) + " -d '" +
            (work_ / ("debuginfod-" + std::to_string(attempt) + ".sqlite")).string() + "' 2>'" +
            (work_ / "debuginfod.log").string() + "'"});
    const std::string candidate = "http://127.0.0.1:" + std::to_string(port);
    // Ready once it serves the file: it indexes the folder after it starts.
    for (int wait = 0; wait < 600; ++wait) {
      if (RunCommand("curl -s -o /dev/null -w '%{http_code}' " + candidate + "/buildid/" + id + "/debuginfo") == "200") {
        url = candidate;
        break;
      }
      if (server->Wait(0) != -1) break;  // it ended: the port was taken meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_FALSE(url.empty()) << RunCommand("cat '" + (work_ / "debuginfod.log").string() + "'");
  const std::string env = "DEBUGINFOD_URLS=" + url + " DEBUGINFOD_CACHE_PATH='" + (work_ / "cache").string() + "'";
  const std::string text = Dumpinfo(dump, "", env);
  ExpectSameFunctions(DumpinfoCrashStack(text), LldbStack(Lldb(served / "stack_fixture", dump)), "stack_fixture");
  EXPECT_TRUE(HasInOrder(DumpinfoCrashStack(text), {"compare_and_crash", "sort_with_a_crashing_comparison"}))
      << text;
  EXPECT_TRUE(Contains(text, "stack_fixture.cpp:")) << text;
  ::kill(server->pid(), SIGTERM);
  server->Wait(30000);
}

// A Windows x86-64 dump (the Windows dump tests' fixture, crashed under
// wine64): with the module's file at hand, its COFF symbols name the functions
// and its unwind data (.pdata/.xdata) finds the frames, as LLDB sees them; the
// file is known by the time stamp and image size the dump keeps.
TEST_F(StackWalkTest, WindowsDumpIsUnwoundAndNamedFromThePeFile) {
#ifndef WINDOWS_FIXTURE
  GTEST_SKIP() << "no mingw-w64 or wine64";
#else
  const fs::path dir = work_ / "windows";
  const fs::path app = dir / "app" / "windows_crash_fixture.exe";
  fs::create_directories(app.parent_path());
  fs::copy_file(WINDOWS_FIXTURE, app);
  const std::string run = RunCommand("cd '" + dir.string() + "' && WINEDLLOVERRIDES='mscoree,mshtml=' WINEDEBUG=-all "
                                     "timeout 120 '" WINE64 "' app/windows_crash_fixture.exe dump crash.dmp 2>&1");
  const fs::path dump = dir / "crash.dmp";
  ASSERT_TRUE(fs::exists(dump)) << run;
  const std::vector<Named> lldb = LldbStack(
      RunCommand("timeout 120 lldb --batch --no-lldbinit -O 'settings set target.exec-search-paths " +
                 app.parent_path().string() + "' --core '" + dump.string() + "' -o bt 2>&1"));
  const std::vector<std::string> expected{"crash_in_named_function", "child", "main"};

  std::vector<std::string> kinds;
  std::string text = Dumpinfo(dump);
  std::vector<Named> ours = DumpinfoCrashStack(text, &kinds);
  ExpectSameFunctions(ours, lldb, "windows_crash_fixture.exe");
  EXPECT_TRUE(HasInOrder(ours, expected)) << text;
  ASSERT_GE(kinds.size(), 3u) << text;
  EXPECT_EQ(kinds[1], "cfi") << text;
  EXPECT_EQ(kinds[2], "cfi") << text;

  // Moved into a symbol folder with the layout of Windows symbol stores.
  dumpinfo::MinidumpReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(dump.string(), &error)) << error;
  char key[32] = "";
  for (const auto& m : reader.modules()) {
    if (m.path.find("windows_crash_fixture.exe") != std::string::npos) {
      std::snprintf(key, sizeof key, "%08X%x", m.timeDateStamp, m.size);
    }
  }
  const fs::path store = dir / "store";
  const fs::path stored = store / "windows_crash_fixture.exe" / key / "windows_crash_fixture.exe";
  fs::create_directories(stored.parent_path());
  fs::rename(app, stored);
  text = Dumpinfo(dump, "--symbols '" + store.string() + "'");
  EXPECT_TRUE(HasInOrder(DumpinfoCrashStack(text), expected)) << text;

  // Without the file: the module and offset, nothing named.
  text = Dumpinfo(dump);
  ours = DumpinfoCrashStack(text);
  ASSERT_FALSE(ours.empty()) << text;
  EXPECT_EQ(ours[0].module, "windows_crash_fixture.exe") << text;
  EXPECT_FALSE(Contains(text, "crash_in_named_function")) << text;
#endif
}

// A real 32-bit Windows crash (x86_sample/: a mingw-w64 i686 program with
// DWARF, crashed under 32-bit wine, dumped by dbghelp): the crashing thread's
// frames are LLDB's, found by the program's .eh_frame rules and named by its
// debug information, its file found in a symbol folder by name, time stamp and
// size.
TEST_F(StackWalkTest, RealX86WindowsDumpIsWalkedAsLldbWalksIt) {
  const fs::path sample = fs::path(X86_SAMPLE_DIR);
  const fs::path exe = sample / "x86crash.exe", dump = sample / "x86crash.dmp";
  const std::vector<Named> lldb = LldbStack(RunCommand("timeout 120 lldb --batch --no-lldbinit '" + exe.string() +
                                                       "' -c '" + dump.string() + "' -o bt 2>&1"));
  // LLDB names the frames of the system DLLs (not kept here) by nothing, not
  // even their module: the comparison stops there.
  size_t named = 0;
  while (named < lldb.size() && !lldb[named].module.empty()) ++named;
  ASSERT_GE(named, 5u) << Names(lldb);

  std::vector<std::string> kinds;
  const std::string text = Dumpinfo(dump, "--symbols '" + sample.string() + "'");
  const std::vector<Named> ours = DumpinfoCrashStack(text, &kinds);
  ExpectSameFunctions(ours, lldb, "x86crash.exe", named);
  EXPECT_TRUE(HasInOrder(ours, {"store_value", "render_frame", "update_scene", "main", "__tmainCRTStartup"})) << text;
  ASSERT_GE(kinds.size(), 6u) << text;
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(kinds[i], "cfi") << "frame " << i << "\n" << text;
  EXPECT_EQ(ours[5].module, "kernel32.dll") << text;
  EXPECT_TRUE(Contains(text, "store_value+0x9 (/work/x86-samples/src/x86crash.c:28) in x86crash.exe [context]")) << text;
  EXPECT_TRUE(Contains(text, "tid 360 eip 0x00401729 esp 0x0063fe4c")) << text;

  // Without the file: its module and offsets, and the frames still found.
  const std::vector<Named> plain = DumpinfoCrashStack(Dumpinfo(dump));
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0].module, "x86crash.exe");
  EXPECT_TRUE(plain[0].function.empty());
}

}  // namespace
}  // namespace crash::testing
