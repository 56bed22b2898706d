// 32-bit Windows stacks: an x86 module built by the mingw-w64 toolchain
// (x86_walk_fixture.s) and a synthetic x86 dump of a crash in it. One walk
// takes every way to the caller in turn: the module's .eh_frame rules, the
// ebp chain, and a scan of 4-byte words for a return address after a call.
// The module is loaded elsewhere than its link address, and its file is found
// at the recorded path, at wine's Z: path, and in a symbol-store folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stackwalk/x86_crash.h"
#include "tests/support/run_command.h"
#include "tools/dumpinfo/minidump_reader.h"
#include "tools/stackwalk/pe_image.h"
#include "tools/stackwalk/stackwalk.h"

namespace crash::testing {
namespace {

namespace fs = std::filesystem;

#ifdef X86_WALK_FIXTURE
constexpr uint32_t kBase = 0x10000000;  // where the dump has it; it links at 0x400000

class X86WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("x86-walk-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::string error;
    ASSERT_TRUE(fixture_.Load(X86_WALK_FIXTURE, X86_NM, &error)) << error;
    stamp_ = fixture_.stamp();
    size_ = fixture_.size();
  }
  void TearDown() override { fs::remove_all(folder_); }

  uint32_t At(const std::string& symbol) { return kBase + fixture_.Offset(symbol); }
  X86Dump Crash(const std::string& modulePath) { return fixture_.Crash(kBase, modulePath); }

  std::string Write(const X86Dump& d) {
    const std::string path = (folder_ / "crash.dmp").string();
    const auto bytes = d.Bytes();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::vector<stackwalk::Frame> Walk(const X86Dump& d, const std::vector<std::string>& symbolFolders = {}) {
    dumpinfo::MinidumpReader dump;
    std::string error;
    EXPECT_TRUE(dump.Open(Write(d), &error)) << error;
    stackwalk::SymbolOptions options;
    options.symbolDirectories = symbolFolders;
    options.useDebuginfod = false;
    return stackwalk::WalkThread(dump, 0, options);
  }

  fs::path folder_;
  X86FixtureCrash fixture_;
  uint32_t stamp_ = 0, size_ = 0;
};

std::string Describe(const std::vector<stackwalk::Frame>& frames) {
  std::string text;
  for (const auto& f : frames) text += "  " + stackwalk::FrameName(f) + " [" + stackwalk::FrameKindName(f.how) + "]\n";
  return text;
}

TEST_F(X86WalkTest, FollowsCallFrameRulesTheEbpChainAndAScanWhereverTheFileIsFound) {
  const std::string name = fs::path(X86_WALK_FIXTURE).filename().string();
  char key[32];
  std::snprintf(key, sizeof key, "%08X%x", stamp_, size_);
  const fs::path store = folder_ / "symbols" / name / key;
  fs::create_directories(store);
  fs::copy_file(X86_WALK_FIXTURE, store / name);
  struct Where {
    const char* how;
    std::string recorded;
    std::vector<std::string> folders;
  };
  std::string wine = "Z:" + std::string(X86_WALK_FIXTURE);
  for (char& c : wine) c = c == '/' ? '\\' : c;
  for (const Where& where : {Where{"recorded path", X86_WALK_FIXTURE, {}}, Where{"wine's Z: path", wine, {}},
                             Where{"symbol folder", "C:\\Program Files\\app\\" + name, {(folder_ / "symbols").string()}}}) {
    SCOPED_TRACE(where.how);
    const auto frames = Walk(Crash(where.recorded), where.folders);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"crash", "context"}, {"walk::middle(int)", "cfi"}, {"outer", "cfi"},
        {"bottom", "frame pointer"}, {"top", "scan"}, {"mainCRTStartup", "scan"}};
    ASSERT_EQ(frames.size(), expected.size()) << Describe(frames);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(frames[i].function, expected[i].first) << i << "\n" << Describe(frames);
      EXPECT_EQ(stackwalk::FrameKindName(frames[i].how), expected[i].second) << i << "\n" << Describe(frames);
      EXPECT_EQ(frames[i].module, name);
    }
    EXPECT_EQ(frames[0].pc, At("_crash_fault"));
    EXPECT_EQ(frames[1].pc, At("_after_crash"));
    EXPECT_EQ(frames[1].sp, 0x0061FE04u);
    EXPECT_EQ(frames[2].sp, 0x0061FE24u);  // middle's call frame address
    EXPECT_EQ(frames[3].sp, 0x0061FE38u);  // above outer's saved ebp and return address
    EXPECT_EQ(frames[4].sp, 0x0061FE58u);
  }
}

// Without the module's file the walk still follows the ebp chain and the
// scan, with module+offset names; nothing is read past the stack's 128 bytes.
TEST_F(X86WalkTest, WalksWithoutTheModulesFile) {
  const auto frames = Walk(Crash("C:\\nowhere\\app.exe"));
  ASSERT_GE(frames.size(), 2u) << Describe(frames);
  EXPECT_EQ(stackwalk::FrameName(frames[0]), "app.exe+" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", fixture_.Offset("_crash_fault"));
    return std::string(hex);
  }());
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].sp, frames[i - 1].sp) << Describe(frames);
    EXPECT_LE(frames[i].sp, 0x0061FE00u + 128) << Describe(frames);
    EXPECT_EQ(frames[i].module, "app.exe") << Describe(frames);
  }
}

// dumpinfo --stack on the same dump: x86 registers, and the same functions.
TEST_F(X86WalkTest, DumpinfoShowsTheX86RegistersAndTheStack) {
  const std::string path = Write(Crash(X86_WALK_FIXTURE));
  int status = 0;
  const std::string text = RunCommand(std::string(DUMPINFO) + " --stack " + path, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Contains(text, "CPU: x86\n")) << text;
  EXPECT_TRUE(Contains(text, "registers: eax ")) << text;
  for (const char* name : {"crash+0x5", "walk::middle(int)+0x", "outer+0x", "bottom+0x", "top+0x"}) {
    EXPECT_TRUE(Contains(text, name)) << name << "\n" << text;
  }
  const std::string json = RunCommand(std::string(DUMPINFO) + " --json --stack " + path, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Contains(json, "\"cpu\":\"x86\"")) << json;
  EXPECT_TRUE(Contains(json, "\"function\":\"walk::middle(int)\"")) << json;
  EXPECT_FALSE(Contains(json, "\"rip\"")) << json;
}
#else
TEST(X86WalkTest, NeedsTheMingwToolchain) { GTEST_SKIP() << "no i686-w64-mingw32 toolchain"; }
#endif

}  // namespace
}  // namespace crash::testing
