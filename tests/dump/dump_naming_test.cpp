// Dump file names and creation, on real files in a temporary directory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dump/dump_message_buffer.h"
#include "dump/dump_writer.h"
#include "tests/dump/dump_test_support.h"

namespace crash {
namespace {

using testing::FakeDumpOs;
using testing::LinesSince;
using testing::Narrow;
using testing::TempDir;

// The all-zero and the 1, 2, 3 cases show that each field is padded to its full width. The mixed
// case would expose swapped bytes within a field. Of the last eight bytes, two form the fourth
// group and six the fifth.
TEST(FormatUuidTextTest, LowerCaseGroupsOfTheFieldsInOrder) {
  struct Case {
    UUID uuid;
    std::u16string text;
  };
  const Case cases[] = {
      {{0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}}, u"00000000-0000-0000-0000-000000000000"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       u"ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {{0x5676532A, 0x6F70, 0x460D, {0xA1, 0xF0, 0x81, 0xD6, 0xE6, 0x8F, 0x04, 0x6A}},
       u"5676532a-6f70-460d-a1f0-81d6e68f046a"},
      {{0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
       u"00000001-0002-0003-0405-060708090a0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUuidText(c.uuid), c.text);
}

bool IsLowerHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

// "<dir>/win-" + 36 lower-case hex-and-dash characters + ending.
std::u16string UuidOf(const std::u16string& path, const std::u16string& dir, const std::u16string& ending) {
  // Gives an empty string for any path that does not fit the pattern, so callers check for
  // emptiness before they compare two results; otherwise two malformed paths would look equal.
  const std::u16string head = dir + kPathSeparator + u"win-";
  // The exact length is checked first, which keeps the subtraction in the next check from wrapping
  // and makes the 36 characters below certain to exist.
  if (path.rfind(head, 0) != 0 || path.size() != head.size() + 36 + ending.size()) return {};
  if (path.compare(path.size() - ending.size(), ending.size(), ending) != 0) return {};
  const std::u16string uuid = path.substr(head.size(), 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != u'-' : !IsLowerHex(uuid[i])) return {};
  }
  return uuid;
}

TEST(DumpNamingTest, DefaultDirectoryGivesA46CharacterPath) {
  DumpWriter writer(SystemOs(), u".", nullptr, 1, 2, 0, 0, MiniDumpWithFullMemory, "");
  std::u16string path;
  ASSERT_TRUE(writer.MakeDumpPath(path));
  // 1 for the directory, 1 for the separator, 4 for "win-", 36 for the UUID and 4 for ".dmp".
  EXPECT_EQ(path.size(), 46u);
  EXPECT_FALSE(UuidOf(path, u".", u".dmp").empty()) << Narrow(path);
  std::u16string again;
  ASSERT_TRUE(writer.MakeDumpPath(again));
  EXPECT_EQ(again, path) << "one writer, one UUID";
}

TEST(DumpNamingTest, MainAndFullFilesShareTheUuidAndRequestsNeverShareOne) {
  TempDir dir;
  FakeDumpOs os;
  std::vector<std::u16string> uuids;
  for (int request = 0; request < 3; ++request) {
    // A new writer for every round, destroyed at its end, so the close and free counts after the
    // loop are final.
    DumpWriter writer(os, dir.wide(), nullptr, 1, 2, 0, 0, MiniDumpWithFullMemory, "");
    std::u16string mainPath, fullPath;
    ASSERT_TRUE(writer.CreateDumpFile(mainPath));
    ASSERT_TRUE(writer.CreateFullDumpFile(fullPath));
    const std::u16string uuid = UuidOf(mainPath, dir.wide(), u".dmp");
    ASSERT_FALSE(uuid.empty()) << Narrow(mainPath);
    EXPECT_EQ(UuidOf(fullPath, dir.wide(), u"-full.dmp"), uuid) << Narrow(fullPath);
    // The full name differs only by the five characters of "-full".
    EXPECT_EQ(fullPath.size(), mainPath.size() + 5);
    uuids.push_back(uuid);
  }
  EXPECT_NE(uuids[0], uuids[1]);
  EXPECT_NE(uuids[1], uuids[2]);
  EXPECT_NE(uuids[0], uuids[2]);
  // Three requests with two files each.
  EXPECT_EQ(dir.Files().size(), 6u);

  // Both files were created with the same parameters: write access, no sharing,
  // never over an existing file.
  ASSERT_EQ(os.createCalls.size(), 6u);
  for (const auto& call : os.createCalls) {
    EXPECT_EQ(call.access, GENERIC_WRITE);
    EXPECT_EQ(call.share, 0u);
    EXPECT_EQ(call.disposition, CREATE_NEW);
    EXPECT_EQ(call.flags, FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(call.securityGiven);
    EXPECT_FALSE(call.templateGiven);
  }
  // Every file was closed once by its writer; none was deleted.
  for (const auto& [file, closes] : os.closeCounts) EXPECT_EQ(closes, 1) << os.createdFiles[file];
  EXPECT_TRUE(os.deletedFiles.empty());
  // Looked up by module, so a library loaded twice must also be freed twice.
  for (const auto& [module, count] : os.loads) EXPECT_EQ(os.frees[module], count) << "every load freed";
}

TEST(DumpNamingTest, AnExistingFileIsNeverOverwritten) {
  TempDir dir;
  FakeDumpOs os;
  DumpWriter writer(os, dir.wide(), nullptr, 1, 2, 0, 0, MiniDumpWithFullMemory, "");
  std::u16string planned;
  // Asking for the path first reveals the name the writer will use later, since it keeps one UUID.
  // That makes it possible to put files in its way.
  ASSERT_TRUE(writer.MakeDumpPath(planned));
  const std::string mainName = Narrow(planned);
  // Cuts the four characters of ".dmp" and puts the full file's ending in their place.
  const std::string fullName = mainName.substr(0, mainName.size() - 4) + "-full.dmp";
  std::ofstream(mainName) << "earlier main";
  std::ofstream(fullName) << "earlier full";

  const std::string before = DumpMessageBuffer::Instance().MessageText();
  // A marker value: the output string may change only when a file was really created.
  std::u16string path = u"untouched";
  EXPECT_FALSE(writer.CreateDumpFile(path));
  EXPECT_EQ(path, u"untouched");
  EXPECT_FALSE(writer.CreateFullDumpFile(path));
  EXPECT_EQ(path, u"untouched");
  // Two refusals but a single line: only the main file reports its failure here, and the full
  // file's refusal is silent.
  EXPECT_EQ(LinesSince(before), std::vector<std::string>{"Error: Create Dump File Failed!!!"});
  EXPECT_EQ(testing::ReadWholeFile(mainName), "earlier main");
  EXPECT_EQ(testing::ReadWholeFile(fullName), "earlier full");
}

TEST(DumpNamingTest, SecondMainFileOfOneWriterIsRefusedAndTheFirstStaysOpen) {
  TempDir dir;
  // The inner block ends the writer's life, so the file is closed before its content and the close
  // count are examined.
  FakeDumpOs os;
  {
    DumpWriter writer(os, dir.wide(), nullptr, 1, 2, 0, 0, MiniDumpNormal, "");
    std::u16string first, second = u"untouched";
    ASSERT_TRUE(writer.CreateDumpFile(first));
    const std::string before = DumpMessageBuffer::Instance().MessageText();
    EXPECT_FALSE(writer.CreateDumpFile(second));
    EXPECT_EQ(second, u"untouched");
    // A second main file is reported as already created and does not reach the file system, unlike
    // a name that is taken on disk.
    EXPECT_EQ(LinesSince(before), std::vector<std::string>{"Info: Dump File has already Create!!!"});
    // The first file is still the writer's: the dump goes into it.
    ASSERT_TRUE(writer.WriteDump());
    ASSERT_EQ(os.dumps.size(), 1u);
    EXPECT_EQ(os.dumps[0].filePath, Narrow(first));
    // Without full memory there is no full file, and no line says so.
    const std::string beforeFull = DumpMessageBuffer::Instance().MessageText();
    // This writer was made with MiniDumpNormal, and only a full memory request has a second file
    // to create.
    std::u16string full = u"untouched";
    EXPECT_FALSE(writer.CreateFullDumpFile(full));
    EXPECT_EQ(full, u"untouched");
    EXPECT_TRUE(LinesSince(beforeFull).empty());
  }
  ASSERT_EQ(dir.Files().size(), 1u);
  // The fake writes the dump type into the file as text, and MiniDumpNormal is 0. The content
  // therefore shows that the dump went into the first file.
  EXPECT_EQ(testing::ReadWholeFile(dir.path() / dir.Files()[0]), "dump type 0\n");
  ASSERT_EQ(os.closeCounts.size(), 1u);
  // One close for one created file: the refused second call neither leaked nor replaced the
  // handle.
  EXPECT_EQ(os.closeCounts.begin()->second, 1);
}

TEST(DumpNamingTest, FullFileTwiceIsRefusedWithoutALine) {
  TempDir dir;
  FakeDumpOs os;
  DumpWriter writer(os, dir.wide(), nullptr, 1, 2, 0, 0, MiniDumpWithFullMemory, "");
  std::u16string full, again = u"untouched";
  // The full file can be created without a main file before it.
  ASSERT_TRUE(writer.CreateFullDumpFile(full));
  const std::string before = DumpMessageBuffer::Instance().MessageText();
  EXPECT_FALSE(writer.CreateFullDumpFile(again));
  EXPECT_EQ(again, u"untouched");
  // Unlike a second main file, a second full file leaves no message, so the caller learns of it
  // only from the return value.
  EXPECT_TRUE(LinesSince(before).empty());
  EXPECT_EQ(dir.Files().size(), 1u);
}

// Without "rpcrt4.dll" or its UuidCreate there is no name; without a usable
// directory there is no file. Nothing is created either way.
TEST(DumpNamingTest, NamingAndCreationFailures) {
  // The single expected line covers both create calls below, because the full file adds none when
  // its name or creation fails.
  struct Case {
    const char* what;
    bool hasRpcrt4;
    bool hasUuidCreate;
    bool badDirectory;
    const char* line;
  };
  const Case cases[] = {
      {"no rpcrt4.dll", false, true, false, "Error: Create Dump File Path Failed!!!"},
      {"no UuidCreate", true, false, false, "Error: Create Dump File Path Failed!!!"},
      {"missing directory", true, true, true, "Error: Create Dump File Failed!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeDumpOs os;
    os.hasRpcrt4 = c.hasRpcrt4;
    os.hasUuidCreate = c.hasUuidCreate;
    // Here the UUID can be made and only the creation fails, since the writer does not make
    // missing directories.
    const std::u16string where = c.badDirectory ? dir.wide() + u"/no/such/dir" : dir.wide();
    {
      // Full memory is requested so that CreateFullDumpFile really tries, and is not refused
      // merely for the dump type.
      DumpWriter writer(os, where, nullptr, 1, 2, 0, 0, MiniDumpWithFullMemory, "");
      const std::string before = DumpMessageBuffer::Instance().MessageText();
      std::u16string path = u"untouched";
      EXPECT_FALSE(writer.CreateDumpFile(path));
      EXPECT_FALSE(writer.CreateFullDumpFile(path));
      EXPECT_EQ(path, u"untouched");
      EXPECT_EQ(LinesSince(before), std::vector<std::string>{c.line});
      // With neither file open there is nothing to write into, so the call fails before any dump
      // is attempted; os.dumps stays empty.
      EXPECT_FALSE(writer.WriteDump());
      EXPECT_EQ(LinesSince(before), std::vector<std::string>{c.line}) << "WriteDump without files adds no line";
    }
    EXPECT_TRUE(dir.Files().empty());
    EXPECT_TRUE(os.dumps.empty());
    // Checked after the writer is gone, so it also covers libraries that are released only at its
    // end.
    for (const auto& [module, count] : os.loads) EXPECT_EQ(os.frees[module], count);
  }
}

}  // namespace
}  // namespace crash
