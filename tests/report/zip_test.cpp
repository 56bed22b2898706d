// The compression stage, checked with an independent zip reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <vector>

#include "report/zip_packager.h"
#include "report_fixture.h"

namespace crash::testing {
namespace {

using Zip = ReportFixture;

// Runs the packager on jobs built from files in a test folder and checks what one run leaves
// behind: the archive, the job's own fields, the size lines on standard output and the log. Each
// test lays out its files and any scripted system answers first, then builds the job and passes it
// through one helper, which captures output and log together. The archives are read back with a
// separate zip reader, so a mistake in writing them cannot hide behind the same mistake in
// reading.
struct Packed {
  bool result = false;
  std::string stdoutText;
  std::string log;
};

// Changes the job it is given: logging is switched on, and the log file is closed at the end. The
// job's paths and file list stay readable afterwards, and the tests compare them with the returned
// texts.
Packed Compress(CrashReportJob& job, const std::string& logPath) {
  job.log.enabled = true;
  job.log.path = W(logPath);
  Packed packed;
  ::testing::internal::CaptureStdout();
  packed.result = ZipPackager().CompressFiles(job);
  packed.stdoutText = ::testing::internal::GetCapturedStdout();
  job.log.file.reset();  // the text reaches the disk when the log closes
  // A log that was never written becomes a visible text, so a comparison fails with a readable
  // message instead of reading an empty optional.
  packed.log = ReadBytes(logPath).value_or("<no log>");
  return packed;
}

TEST_F(Zip, PacksEveryListedFileAsAFlatDeflatedEntry) {
  // The largest dump that still gets the report text; the next test takes 10241 bytes for the
  // other side of the limit.
  const std::string dumpBytes = Pattern(10240, 7);
  WriteBytes(dir / "win-1.dmp", dumpBytes);
  WriteBytes(dir / "empty.log", "");
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
  const std::string chunk = Pattern(16384, 8);
  WriteBytes(dir / "a/same.log", chunk);
  // Shares its base name with the file in the other folder. Entries drop the folder, so the
  // archive holds two entries of one name, told apart by position and content.
  WriteBytes(dir / "b/same.log", "second");
  auto job = MakeJob(dir / "win-1.dmp", {});
  // The order added is the order packed, behind the dump. The missing file stands before the last
  // one to show that packing goes on after it.
  for (const char* name : {"empty.log", "a/same.log", "missing.log", "b/same.log"}) job->AddFile(W(dir / name));

  const Packed packed = Compress(*job, dir / "job.log");
  ASSERT_TRUE(packed.result);

  // Named after the local time, beside the executable.
  EXPECT_TRUE(std::regex_match(N(job->timeText), std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-[A-Z][a-z]+day)")))
      << N(job->timeText);
  EXPECT_EQ(N(job->zipPath), ExeDir() + N(job->timeText) + ".zip");

  // The dump of 10240 bytes got the report text.
  const std::string dumpWithReport = dumpBytes + ReportText();
  // The text is appended to the dump on disk, not just to the copy in the archive.
  EXPECT_EQ(ReadBytes(dir / "win-1.dmp"), dumpWithReport);

  const ZipListing listing = InspectZip(N(job->zipPath));
  ASSERT_TRUE(listing.readable) << listing.output;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"win-1.dmp", dumpWithReport}, {"empty.log", ""}, {"same.log", chunk}, {"same.log", "second"}};
  // Fatal on a mismatch, because the loop below indexes the listing by the expected positions.
  ASSERT_EQ(listing.entries.size(), expected.size()) << listing.output;
  for (size_t i = 0; i < expected.size(); ++i) {
    const ZipEntry& e = listing.entries[i];
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(e.name, expected[i].first);
    // Method 8 is deflate, required even of the entry with no bytes.
    EXPECT_EQ(e.method, 8);
    // A DOS date holds the day in bits 0 to 4, the month in bits 5 to 8 and the years since 1980
    // above them. 0x0020 is thus day 0 of month 1 in 1980: a zeroed calendar time whose month 0 is
    // stored as 1.
    EXPECT_EQ(e.dosDate, 0x0020u);
    EXPECT_EQ(e.dosTime, 0x0000u);
    // The entry record is all zero; only the text bit, which the zip library
    // sets when deflate finds the data to be text, may show up.
    EXPECT_EQ(e.internalAttr, expected[i].second == "second" ? 1u : 0u);
    EXPECT_EQ(e.externalAttr, 0u);
    EXPECT_EQ(e.flags & 0x800, 0u);  // no UTF-8 name flag
    EXPECT_EQ(e.size, expected[i].second.size());
    // The checksum covers the unpacked bytes, so it proves the content of each entry, and that the
    // two of the same name were not swapped.
    EXPECT_EQ(e.crc, Crc32(expected[i].second));
  }

  // The lines give full source paths, and the dump's size already includes the report text, so the
  // text has to be appended before the size is taken. The missing file gets no line.
  EXPECT_EQ(packed.stdoutText, "File : " + dir / "win-1.dmp" + " is " + std::to_string(dumpWithReport.size()) +
                                   " bytes\n" + "File : " + dir / "empty.log" + " is 0 bytes\n" + "File : " +
                                   dir / "a/same.log" + " is 16384 bytes\n" + "File : " + dir / "b/same.log" +
                                   " is 6 bytes\n");
  // A missing file costs a warning, not the result. The whole log is compared, so an extra line
  // fails too.
  EXPECT_EQ(packed.log, "Warning: zip file failed, file not find ,path: " + dir / "missing.log" +
                            "\nInfo: compress file complete!\n");
}

TEST_F(Zip, ReportTextGoesOnlyIntoSmallDumps) {
  const std::string big = Pattern(10241, 3);
  WriteBytes(dir / "big.dmp", big);
  auto job = MakeJob(dir / "big.dmp", {});
  ASSERT_TRUE(Compress(*job, dir / "job.log").result);
  EXPECT_EQ(ReadBytes(dir / "big.dmp"), big);

  // A dump path that names no file: created, and holding only the report text.
  auto second = MakeJob(dir / "never-written.dmp", {});
  ASSERT_TRUE(Compress(*second, dir / "job2.log").result);
  EXPECT_EQ(ReadBytes(dir / "never-written.dmp"), ReportText());
}

TEST_F(Zip, WithoutADumpTheContextFileIsTheLastEntry) {
  WriteBytes(dir / "app.log", "app");
  auto job = MakeJob("", {});
  job->AddFile(W(dir / "app.log"));
  const Packed packed = Compress(*job, dir / "job.log");
  ASSERT_TRUE(packed.result);
  const std::string contextPath = ExeDir() + N(job->timeText) + ".dmp";
  // Three listed, two packed: the absent dump keeps its place at the front and causes the one
  // warning in the log, then come app.log and the context file.
  ASSERT_EQ(job->fileList.size(), 3u);
  EXPECT_EQ(N(job->fileList.back()), contextPath);
  EXPECT_EQ(ReadBytes(contextPath), ReportText());
  EXPECT_EQ(packed.log, "Warning: zip file failed, file not find ,path: \nInfo: compress file complete!\n");

  const ZipListing listing = InspectZip(N(job->zipPath));
  ASSERT_TRUE(listing.readable) << listing.output;
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].name, "app.log");
  EXPECT_EQ(listing.entries[1].name, N(job->timeText) + ".dmp");
  EXPECT_EQ(listing.entries[1].crc, Crc32(ReportText()));
}

TEST_F(Zip, EntryNamesAreInTheAnsiCodePage) {
  EnvOverride all("LC_ALL", "en_US.ISO-8859-1");
  const std::string name = "caf\xC3\xA9.log";  // UTF-8 on disk
  WriteBytes(dir / name, "x");
  auto job = MakeJob(dir / name, {});
  const Packed packed = Compress(*job, dir / "job.log");
  ASSERT_TRUE(packed.result);
  const ZipListing listing = InspectZip(N(job->zipPath));
  ASSERT_TRUE(listing.readable) << listing.output;
  ASSERT_EQ(listing.entries.size(), 1u);
  // U+00E9 takes two bytes in UTF-8, C3 A9, but the single byte E9 in ISO-8859-1.
  EXPECT_EQ(listing.entries[0].name, "caf\xE9.log");
  // The size line names the path in the same code page.
  EXPECT_NE(packed.stdoutText.find("caf\xE9.log is "), std::string::npos) << packed.stdoutText;
}

// Names the code page cannot hold are spelled in ASCII, each apart from the
// others and from a name that is spelled so already; none gains a separator.
TEST_F(Zip, NamesTheCodePageLacksStayDistinctAndPlain) {
  EnvOverride all("LC_ALL", "en_US.ISO-8859-1");
  const std::string names[] = {
      "a-\xE2\x82\xAC.log",  // a-€.log
      "a-\xE2\x82\xA4.log",  // a-₤.log
      "a-_u20AC.log",           // what the first would be, as a real name
      "x\xEF\xBC\x8F..\xEF\xBC\x8Fy.log",  // full-width solidi around "..", whose best fit is '/'
  };
  auto job = MakeJob(dir / names[0], {});
  for (const std::string& name : names) {
    WriteBytes(dir / name, name);
    // The first file is already listed as the dump. Comparing addresses works because the loop
    // variable is a reference; with a copy, the first file would be added twice.
    if (&name != &names[0]) job->AddFile(W(dir / name));
  }
  const Packed packed = Compress(*job, dir / "job.log");
  ASSERT_TRUE(packed.result);
  const ZipListing listing = InspectZip(N(job->zipPath));
  ASSERT_TRUE(listing.readable) << listing.output;
  std::set<std::string> entries;
  for (const auto& entry : listing.entries) {
    // With best-fit conversion the last name would become "x/../y.log", a path instead of a plain
    // file name.
    EXPECT_EQ(entry.name.find_first_of("/\\"), std::string::npos) << entry.name;
    entries.insert(entry.name);
  }
  // A missing character becomes _u and its four hex digits, so U+20AC gives _u20AC. The file
  // really named that way has its underscore spelled _u005F, which keeps the two apart. Any clash
  // would leave the set with fewer than four names.
  EXPECT_EQ(entries, (std::set<std::string>{"a-_u20AC.log", "a-_u20A4.log", "a-_u005Fu20AC.log",
                                            "x_uFF0F.._uFF0Fy.log"}));
}

TEST_F(Zip, AnArchiveThatCannotBeCreatedIsNamedOnceWithItsCause) {
  PointExecutableAt(os, dir / "no-such-dir/crash_handler_server");
  // With no state folder to turn to, the archive path stays beside the executable, in a folder
  // that does not exist.
  os.onGetUserStateFolder = [](WString*) { return FALSE; };
  WriteBytes(dir / "win-1.dmp", "dump");
  WriteBytes(dir / "app.log", "app");
  auto job = MakeJob(dir / "win-1.dmp", {});
  job->AddFile(W(dir / "app.log"));
  // Would earn a "file not find" warning in a normal run; the log expected below has none, just
  // the archive's error.
  job->AddFile(W(dir / "gone.log"));
  const Packed packed = Compress(*job, dir / "job.log");
  // A failed packing: the listed files stay (or migrate) and nothing is read or sent.
  EXPECT_FALSE(packed.result);
  EXPECT_EQ(N(job->zipPath), dir / "no-such-dir/" + N(job->timeText) + ".zip");
  EXPECT_FALSE(Exists(N(job->zipPath)));
  // The number in brackets is the Windows code for a path not found. The "complete" line follows a
  // failure as well, so success must be read from the result.
  EXPECT_EQ(packed.log, "Error: cannot create the archive " + N(job->zipPath) +
                            ": The system cannot find the path specified. (3)\n"
                            "Info: compress file complete!\n");
  EXPECT_EQ(ReadBytes(dir / "app.log"), "app");
  EXPECT_TRUE(job->packedFiles.empty());
}

// Where the archive and the report text go: beside the server only when its
// folder is its user's alone; otherwise in the user's state folder.
TEST_F(Zip, TheArchiveGoesBesideTheServerOnlyInItsUsersPrivateFolder) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    // Called once the case's folder exists with mode 0755, to change what the case is about.
    std::function<void(const std::string& exeDir)> prepare;
    std::string executable;  // empty: ExeDir()
    bool besideServer;
  };
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      {"a folder of the user's, mode 0755", [](const std::string&) {}, "", true},
      {"a folder everyone may write", [](const std::string& d) { fs::permissions(d, fs::perms::all); }, "", false},
      {"a folder its group may write",
       [](const std::string& d) { fs::permissions(d, fs::perms::group_write, fs::perm_options::add); }, "", false},
      {"a system folder", [](const std::string&) {}, "/usr/bin/crash_handler_server", false},
      {"the root folder", [](const std::string&) {}, "/crash_handler_server", false},
      {"someone else's folder", [&](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "someone else's folder" && !root) continue;  // only root can give a folder away
    // Clears what the previous case left, so that the count of two files at the end belongs to
    // this case.
    fs::remove_all(StateDir());
    // The index comes from the element's address, giving exe0, exe1 and so on. A folder per case
    // keeps changed permissions or owners from reaching the next one.
    const std::string exeDir = dir / "exe" + std::to_string(&c - cases.data()) + "/";
    fs::create_directories(exeDir);
    // Set outright because creation is subject to the umask: under 002 the folder would come out
    // as 0775, writable by its group, and the first case would fail.
    fs::permissions(exeDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    c.prepare(exeDir);
    PointExecutableAt(os, c.executable.empty() ? exeDir + "crash_handler_server" : c.executable);
    WriteBytes(dir / "win-1.dmp", "dump");
    // Without a dump the report text becomes a file of its own, so its place can be checked along
    // with the archive's.
    auto job = MakeJob("", {});
    const Packed packed = Compress(*job, dir / "job.log");
    ASSERT_TRUE(packed.result) << packed.log;
    const std::string folder = c.besideServer ? exeDir : StateDir();
    EXPECT_EQ(N(job->zipPath), folder + N(job->timeText) + ".zip");
    ASSERT_EQ(job->fileList.size(), 2u);
    EXPECT_EQ(N(job->fileList[1]), folder + N(job->timeText) + ".dmp");  // the report text
    EXPECT_TRUE(InspectZip(N(job->zipPath)).readable);
    EXPECT_EQ(ListDir(folder).size(), 2u) << "the archive and the report text, nothing else";
  }
}

TEST_F(Zip, AnEarlierArchiveOfTheSameNameIsReplaced) {
  WriteBytes(dir / "win-1.dmp", "dump");
  std::tm fixed{};
  // Years count from 1900, so 121 is 2021, and the month left at 0 is January. The fixed time lets
  // the test work out the archive's name and occupy it beforehand.
  fixed.tm_year = 121;
  fixed.tm_mday = 1;
  os.onGetLocalTimeNow = [&](std::tm* t) {
    *t = fixed;
    return TRUE;
  };
  const std::string zipPath = ExeDir() + N(FormatTimeText(fixed)) + ".zip";
  WriteBytes(zipPath, Pattern(100000));  // far longer than the new archive
  auto job = MakeJob(dir / "win-1.dmp", {});
  ASSERT_TRUE(Compress(*job, dir / "job.log").result);
  EXPECT_EQ(N(job->zipPath), zipPath);
  const ZipListing listing = InspectZip(zipPath);
  ASSERT_TRUE(listing.readable) << listing.output;
  EXPECT_EQ(listing.entries.size(), 1u);
  // The old 100000 bytes must be gone, not just overwritten at the front: a zip's directory is
  // found from the end of the file, where a stale tail would be.
  EXPECT_LT(ReadBytes(zipPath)->size(), 1000u);
}

TEST_F(Zip, WithoutLocalTimeTheArchiveStillGoesOut) {
  os.onGetLocalTimeNow = [](std::tm*) { return FALSE; };
  WriteBytes(dir / "win-1.dmp", "dump");
  auto job = MakeJob(dir / "win-1.dmp", {});
  ASSERT_TRUE(Compress(*job, dir / "job.log").result);
  EXPECT_TRUE(job->timeText.empty());
  // The empty time text leaves just the extension as the file name.
  EXPECT_EQ(N(job->zipPath), ExeDir() + ".zip");
  EXPECT_TRUE(InspectZip(N(job->zipPath)).readable);
}

}  // namespace
}  // namespace crash::testing
