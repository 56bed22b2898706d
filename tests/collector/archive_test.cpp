// Unpacking a sender's archive: what stays inside the report's folder is
// unpacked; names that would leave it, too many entries, too many bytes, a
// bomb, a truncated or damaged archive stop it. The archives are written by
// an independent writer (Python's zipfile) or damaged by hand.
#include <gtest/gtest.h>

#include "tests/collector/collector_support.h"
#include "tools/collector/archive.h"

namespace crash::testing {
namespace {

using collector::IsSafeEntryName;
using collector::UnpackArchive;
using collector::UnpackedFile;
using collector::UnpackLimits;

// Two dots count only as a whole path component, so "a.b..c" passes while ".." and
// "logs/../../evil" do not. Drive letters and backslashes are refused on every platform, and so
// are a line break, an empty component and a name of 256 characters.
TEST(EntryNames, OnlyNamesThatStayInsideTheFolderAreSafe) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"win-1.dmp", true},         {"logs/app.log", true},     {"a.b..c", true},
      {"", false},                 {"../evil", false},         {"logs/../../evil", false},
      {"..", false},               {"/etc/passwd", false},     {"C:evil", false},
      {"C:/Windows/evil", false},  {"logs\\..\\evil", false},  {"a//b", false},
      {"./a", false},              {"logs/", false},           {std::string("a\nb"), false},
      {std::string(256, 'a'), false}};
  for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeEntryName(name), safe) << name;
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's name holds the process id and the test's name, so tests running side by side
    // don't share files.
    work = TestFolder();
    into = work / "report" / "files";
    fs::create_directories(into);
  }
  void TearDown() override {
    // After a failure the folder stays, with the archives and the scripts that made them.
    if (!HasFailure()) fs::remove_all(work);
  }
  bool Unpack(const std::string& archive, const UnpackLimits& limits = {}) {
    // Both results are cleared first, so what a test checks comes from its latest call alone. The
    // archive arrives as bytes, which lets a test cut or alter it in memory.
    files.clear();
    error.clear();
    WriteFile(work / "in.zip", archive);
    return UnpackArchive((work / "in.zip").string(), into.string(), limits, &files, &error);
  }
  // Every file under the test's folder but the archives and their scripts.
  std::vector<std::string> Written() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
      const std::string path = fs::relative(entry.path(), work).string();
      // MakeZip leaves its script at the archive's path plus ".py", so searching for ".zip"
      // anywhere in the path skips hostile.zip.py as well.
      if (entry.is_regular_file() && path.rfind("report/", 0) != 0 && path.find(".zip") == std::string::npos)
        names.push_back(path);
    }
    return names;
  }

  fs::path work;
  fs::path into;
  std::vector<UnpackedFile> files;
  std::string error;
};

TEST_F(UnpackTest, EntriesAndTheirFoldersAreUnpackedWithTheirBytes) {
  // The archive has no entry for "logs" itself, so unpacking has to create that folder. The 4
  // bytes of MDMP times 1000 give the 4000 checked below.
  ASSERT_TRUE(Unpack(MakeZip(work / "a.zip", {{"win-1.dmp", "b'MDMP' * 1000"}, {"logs/app.log", "b'line\\n'"}})))
      << error;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "win-1.dmp");
  EXPECT_EQ(files[0].size, 4000u);
  EXPECT_EQ(ReadFile(into / "logs" / "app.log"), "line\n");
}

TEST_F(UnpackTest, HostileArchivesStopWithTheirReasonAndWriteNothingOutside) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> entries;
    UnpackLimits limits;
    std::string reason;
  };
  UnpackLimits fewEntries;
  fewEntries.maxEntries = 3;
  // Each entry of that case holds 256 * 30 = 7680 bytes: one alone fits in 10000, the two together
  // make 15360, so it is the sum that has to be limited.
  UnpackLimits fewBytes;
  fewBytes.maxTotalBytes = 10000;
  UnpackLimits bomb;  // the defaults' ratio, with a floor a test can pass quickly
  // 64 MiB of zeros deflates to roughly 65 KB, near a thousand to one, far above the ratio of 100
  // and the floor of 1 MiB.
  bomb.ratioFloor = 1 << 20;
  bomb.maxRatio = 100;
  const std::vector<Case> cases = {
      {"a name going up", {{"ok.log", "b'x'"}, {"../evil.txt", "b'x'"}}, {}, "would leave the report's folder"},
      {"a name going up from a folder", {{"logs/../../evil.txt", "b'x'"}}, {}, "would leave"},
      {"an absolute name", {{"/tmp/evil.txt", "b'x'"}}, {}, "would leave"},
      {"a drive letter", {{"C:evil.txt", "b'x'"}}, {}, "would leave"},
      {"too many entries", {{"1", "b''"}, {"2", "b''"}, {"3", "b''"}, {"4", "b''"}}, fewEntries, "4 entries"},
      {"too many bytes", {{"a", "bytes(range(256)) * 30"}, {"b", "bytes(range(256)) * 30"}}, fewBytes,
       "more than 10000 bytes"},
      {"a bomb", {{"zeros.dmp", "bytes(64 << 20)"}}, bomb, "more than 100 times its compressed size"},
  };
  for (const Case& c : cases) {
    // A case can stop after some entries were unpacked, so each one starts with an empty folder.
    fs::remove_all(into);
    fs::create_directories(into);
    EXPECT_FALSE(Unpack(MakeZip(work / "hostile.zip", c.entries), c.limits)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(Written(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(UnpackTest, TruncatedAndDamagedArchivesAreRefused) {
  const std::string good = MakeZip(work / "good.zip", {{"win-1.dmp", "bytes(range(256)) * 400"}});
  // A zip's central directory is at its end, so the first half has none.
  EXPECT_FALSE(Unpack(good.substr(0, good.size() / 2)));
  EXPECT_EQ(error, "the archive is not a readable zip file");
  EXPECT_FALSE(Unpack(""));
  // The entry's compressed bytes changed: its checksum (or its stream) fails.
  std::string damaged = good;
  // The local header takes 30 bytes and the name 9, so the compressed data starts at offset 39 and
  // these 100 bytes lie inside it. The central directory stays intact, which is why the error can
  // name the entry.
  for (size_t i = 60; i < 160; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  EXPECT_FALSE(Unpack(damaged));
  EXPECT_NE(error.find("win-1.dmp"), std::string::npos) << error;
}

TEST_F(UnpackTest, AWrittenFileIsInPlaceWithItsBytesAndNoTemporaryIsLeft) {
  std::string error;
  ASSERT_TRUE(collector::WriteFileDurably((work / "report.zip").string(), "PK bytes", &error)) << error;
  EXPECT_EQ(ReadFile(work / "report.zip"), "PK bytes");
  EXPECT_FALSE(fs::exists(work / "report.zip.partial"));
  // Only the owner may read and write the file (0600); the mask drops everything but the
  // permission bits.
  EXPECT_EQ(fs::status(work / "report.zip").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The parent folder must already exist: it is not created.
  EXPECT_FALSE(collector::WriteFileDurably((work / "missing" / "report.zip").string(), "x", &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
}  // namespace crash::testing
