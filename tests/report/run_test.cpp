// Whole report runs: settings, packing, reading back, upload, clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <unistd.h>

#include "report_fixture.h"

// The copy buffer is the one allocation whose failure the job handles by
// itself; these array allocators can be told to refuse the next such request.
namespace {
std::atomic<bool> refuseCopyBuffer{false};
}

// Only a request of exactly 16384 bytes can use up the flag; other sizes leave it armed. The
// exchange tests and clears in one step, so one arming refuses one request even with several
// threads.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (size == 16384 && refuseCopyBuffer.exchange(false)) return nullptr;
  // malloc(0) may return null, which would look like a failed allocation, so a zero size asks for
  // one byte.
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the array forms above comes from malloc, so the matching deletes must all end in
// free; replacing only some of them would mix allocators.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace crash::testing {
namespace {

using Items = std::map<std::string, std::string>;

// Adds to the fixture a folder for the receiver's archives and the two files a report lists. The
// migration folder is only named here, not created, so a test can tell whether the job made it.
class Run : public ReportFixture {
 protected:
  void SetUp() override {
    // Must come first: it makes the executable's folder and moves the current directory into the
    // test's own.
    ReportFixture::SetUp();
    store = dir / "received";
    migrate = dir / "migrated";
    ASSERT_EQ(::mkdir(store.c_str(), 0755), 0);
    WriteBytes(dir / "win-1.dmp", "dump bytes");
    WriteBytes(dir / "app.log", "app log");
  }

  // What is left of a run once its job is gone. zipPath is where the archive was built, even if it
  // has since been deleted or moved.
  struct Outcome {
    bool result = false;
    std::string stdoutText;
    std::string log;
    std::string zipPath;
  };

  Outcome RunJob(Items items, const std::string& dumpPath, std::vector<KeptFile> kept = {}) {
    Outcome outcome;
    {
      auto job = MakeJob(dumpPath, std::move(items));
      // Set before Run, since the job names these files at the start of its log.
      job->keptFiles = std::move(kept);
      ::testing::internal::CaptureStdout();
      outcome.result = job->Run();
      outcome.stdoutText = ::testing::internal::GetCapturedStdout();
      outcome.zipPath = N(job->zipPath);
    }
    // Read only after the block has destroyed the job, which closes its log file. "<no log>" marks
    // a file that was not created, as opposed to an empty one.
    outcome.log = ReadBytes(dir / "job.log").value_or("<no log>");
    return outcome;
  }

  // The url entry is present even when the string is empty. The two cases differ: an empty url
  // runs through the stages and fails, while a missing entry stops the job before it does
  // anything.
  Items Settings(const std::string& url, bool withMigration) {
    Items items = {{"url", url}, {"logFilePath", dir / "app.log"}, {"debug", dir / "job.log"}};
    if (withMigration) items["logMigrateDir"] = migrate;
    return items;
  }

  std::string store;
  std::string migrate;
};

struct OutcomeRow {
  const char* name;
  int status;  // of the receiver
  bool withMigration;
  bool uploaded;
};

// Runs the same test once for each row, with a new fixture and so new folders each time.
class RunOutcome : public Run, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(RunOutcome, ListedFilesAndArchiveEndWhereTheTableSays) {
  const OutcomeRow& row = GetParam();
  // The constructor returns only once the port is known, so the job can send at once.
  Receiver receiver(store, {"--status", std::to_string(row.status)});
  const Outcome outcome = RunJob(Settings(receiver.Url(), row.withMigration), dir / "win-1.dmp");
  EXPECT_EQ(outcome.result, row.uploaded);

  // The service got the archive with both files, the dump carrying the report text.
  const ZipListing sent = InspectZip(store + "/report-1.zip");
  // An assertion rather than an expectation, because the lines below index into the entries.
  ASSERT_TRUE(sent.readable) << sent.output;
  ASSERT_EQ(sent.entries.size(), 2u);
  EXPECT_EQ(sent.entries[0].name, "win-1.dmp");
  // Comparing the CRC proves that the report text was appended to the dump before packing, without
  // unpacking the entry.
  EXPECT_EQ(sent.entries[0].crc, Crc32("dump bytes" + ReportText()));
  EXPECT_EQ(sent.entries[1].name, "app.log");

  // ExeDir() ends in a separator, so cutting off its length leaves the bare file name. This relies
  // on the archive having been built in that folder.
  const std::string archiveName = outcome.zipPath.substr(ExeDir().size());
  EXPECT_FALSE(Exists(outcome.zipPath));  // deleted or moved, never left beside the executable
  if (row.uploaded) {
    // Delivered files are deleted, never moved.
    EXPECT_FALSE(Exists(dir / "win-1.dmp"));
    EXPECT_FALSE(Exists(dir / "app.log"));
    // After a delivery only the archive migrates. Without migration the folder does not exist, and
    // ListDir gives an empty list for that too.
    EXPECT_EQ(ListDir(migrate), row.withMigration ? std::vector<std::string>{archiveName} : std::vector<std::string>{});
  } else if (row.withMigration) {
    EXPECT_FALSE(Exists(dir / "win-1.dmp"));
    // ListDir sorts, so the archive's name has to sort before "app.log" for this order to hold.
    EXPECT_EQ(ListDir(migrate), (std::vector<std::string>{archiveName, "app.log", "win-1.dmp"}));
    EXPECT_EQ(ReadBytes(migrate + "/app.log"), "app log");
  } else {
    // A failed upload without migration leaves the dump in place, but with the report text already
    // appended: packing changes the file on disk, not just the copy in the archive.
    EXPECT_EQ(ReadBytes(dir / "win-1.dmp"), "dump bytes" + ReportText());
    EXPECT_EQ(ReadBytes(dir / "app.log"), "app log");
    EXPECT_FALSE(Exists(migrate));
  }

  // The log is compared whole, so an extra, missing or reordered line fails the test, as does any
  // change of wording.
  std::string expectedLog =
      "Info: Begin to compress file!\nInfo: compress file complete!\nInfo: Begin to send to server!\n";
  expectedLog += row.uploaded ? "Info: dump file upload success\n"
                              : "Error: dump file upload failed, response_code:" + std::to_string(row.status) +
                                    "\nError: url: " + receiver.Url() + "\n";
  if (row.withMigration) expectedLog += "Info: Begin to migrate file!\nInfo: migrate file complete!\n";
  EXPECT_EQ(outcome.log, expectedLog);
  // The size printed for the dump counts the appended text, so it is 10 bytes plus the length of
  // the report text, not the 10 bytes written in SetUp.
  EXPECT_EQ(outcome.stdoutText, "File : " + dir / "win-1.dmp" + " is " +
                                    std::to_string(std::string("dump bytes").size() + ReportText().size()) +
                                    " bytes\nFile : " + dir / "app.log" + " is 7 bytes\n");
}

// The last argument turns the row's name into the test's suffix, so names must be unique and hold
// only characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Table, RunOutcome,
                         ::testing::Values(OutcomeRow{"SucceededNoMigration", 200, false, true},
                                           OutcomeRow{"SucceededWithMigration", 200, true, true},
                                           OutcomeRow{"FailedNoMigration", 500, false, false},
                                           OutcomeRow{"FailedWithMigration", 500, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Run, WithoutUrlNothingHappens) {
  Items items = Settings("", true);
  // The entry itself must go; an empty value would start the stages.
  items.erase("url");
  const Outcome outcome = RunJob(items, dir / "win-1.dmp");
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.log, "<no log>");
  EXPECT_EQ(outcome.stdoutText, "");
  // The unchanged bytes show that the job stopped even before it appended the report text to the
  // dump.
  EXPECT_EQ(ReadBytes(dir / "win-1.dmp"), "dump bytes");
  EXPECT_TRUE(ListDir(ExeDir()).empty());
  EXPECT_FALSE(Exists(migrate));
}

// The files the dump left that the report does not carry (a full dump, whole
// or cut short) are named first in the log, and neither packed, deleted nor
// moved, after a delivery as after a failure.
TEST_F(Run, KeptFilesAreNamedInTheLogAndStayWhereTheyAre) {
  WriteBytes(dir / "win-1-full.dmp", "full dump bytes");
  WriteBytes(dir / "win-0.dmp", "");
  // The log names the kept files in the order of this list.
  const std::vector<KeptFile> kept = {{u"incomplete dump", W(dir / "win-0.dmp")},
                                      {u"incomplete full dump", W(dir / "win-1-full.dmp")}};
  const std::string named = "Info: incomplete dump stays on disk, not sent: " + dir / "win-0.dmp" +
                            "\nInfo: incomplete full dump stays on disk, not sent: " + dir / "win-1-full.dmp" + "\n";
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    // The first round uses up the listed files and leaves an archive in each folder, so these are
    // reset for the second. The kept files are deliberately not rewritten: the second round must
    // find them as the first left them.
    std::filesystem::remove_all(migrate);
    std::filesystem::remove(store + "/report-1.zip");
    WriteBytes(dir / "win-1.dmp", "dump bytes");
    WriteBytes(dir / "app.log", "app log");
    Receiver receiver(store, {"--status", std::to_string(status)});
    const Outcome outcome = RunJob(Settings(receiver.Url(), true), dir / "win-1.dmp", kept);
    EXPECT_EQ(outcome.result, status == 200);
    EXPECT_EQ(outcome.log.substr(0, named.size()), named) << outcome.log;
    // rfind with position 0 can match only at the start, so this checks that the usual log follows
    // straight after the kept files' lines.
    EXPECT_EQ(outcome.log.substr(named.size()).rfind("Info: Begin to compress file!\n", 0), 0u) << outcome.log;
    // The archive as delivered, or as migrated after the failure.
    const std::string archive =
        status == 200 ? store + "/report-1.zip" : migrate + "/" + outcome.zipPath.substr(ExeDir().size());
    const ZipListing packed = InspectZip(archive);
    ASSERT_TRUE(packed.readable) << packed.output;
    ASSERT_EQ(packed.entries.size(), 2u);
    EXPECT_EQ(packed.entries[0].name, "win-1.dmp");
    EXPECT_EQ(packed.entries[1].name, "app.log");
    EXPECT_EQ(ReadBytes(dir / "win-1-full.dmp"), "full dump bytes");
    EXPECT_EQ(ReadBytes(dir / "win-0.dmp"), "");
    // The migration folder gets the archive in both rounds, and the listed files after a failure;
    // neither kept file may turn up among them.
    for (const std::string& name : ListDir(migrate)) EXPECT_EQ(name.find("win-0"), std::string::npos) << name;
    for (const std::string& name : ListDir(migrate)) EXPECT_EQ(name.find("-full"), std::string::npos) << name;
  }
}

TEST_F(Run, AnEmptyUrlGoesThroughEveryStageAndFails) {
  // Two faults at once: no dump path and an empty url. Neither ends the run early.
  const Outcome outcome = RunJob(Settings("", true), "");
  EXPECT_FALSE(outcome.result);
  // The empty dump path is reported twice, as a warning when packing and as an error when
  // migrating, yet the other files still move. The upload fails with a urlRetCode here, not with
  // the response_code that a server's answer gives.
  EXPECT_EQ(outcome.log,
            "Info: Begin to compress file!\n"
            "Warning: zip file failed, file not find ,path: \n"
            "Info: compress file complete!\n"
            "Info: Begin to send to server!\n"
            "Error: dump file upload failed, urlRetCode:3\n"
            "Error: url: \n"
            "Info: Begin to migrate file!\n"
            "Error: migrate log file failed, source path: \n"
            "Info: migrate file complete!\n");
  // The context file made for the missing dump moved with the rest.
  const std::string archiveName = outcome.zipPath.substr(ExeDir().size());
  // The context file shares the archive's stem: cutting the 4 characters of ".zip" turns "x.zip"
  // into "x.dmp", which also sorts first in the list below.
  const std::string contextName = archiveName.substr(0, archiveName.size() - 4) + ".dmp";
  EXPECT_EQ(ListDir(migrate), (std::vector<std::string>{contextName, archiveName, "app.log"}));
  EXPECT_EQ(ReadBytes(migrate + "/" + contextName), ReportText());
  EXPECT_TRUE(ListDir(ExeDir()).empty());
}

// Neither the server's folder nor the user's state folder takes the archive:
// nothing is sent, the failure is named once, and the files go where a failed
// packing leaves them.
TEST_F(Run, AnArchiveThatCannotBeCreatedFailsThePackingAndTheFilesMigrate) {
  // Replaces the hooks that SetUp installed. The folder is never created, so the first choice
  // fails, and the next line takes away the second.
  PointExecutableAt(os, dir / "no-such-dir/crash_handler_server");
  os.onGetUserStateFolder = [](WString*) { return FALSE; };
  Receiver receiver(store);
  const Outcome outcome = RunJob(Settings(receiver.Url(), true), dir / "win-1.dmp");
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.stdoutText.find("Error:"), std::string::npos) << outcome.stdoutText;
  EXPECT_TRUE(ListDir(store).empty());
  EXPECT_EQ(ListDir(migrate), (std::vector<std::string>{"app.log", "win-1.dmp"}));
  // Only the folder, since the archive's own name is chosen by the job. The check after it matches
  // the message up to this folder, and the later one picks up from the system's error text behind
  // the name.
  const std::string zipPath = dir / "no-such-dir/";
  EXPECT_NE(outcome.log.find("Info: Begin to compress file!\nError: cannot create the archive " + zipPath), std::string::npos)
      << outcome.log;
  // Guards against the same failure being reported again for the files that were to be added.
  EXPECT_EQ(outcome.log.find("in zipfile"), std::string::npos) << outcome.log;
  EXPECT_NE(outcome.log.find(": The system cannot find the path specified. (3)\nInfo: compress file complete!\n"
                             "Info: Begin to migrate file!\n"),
            std::string::npos)
      << outcome.log;
}

TEST_F(Run, AFailedCompressionMovesTheListedFilesWithoutAnArchive) {
  Receiver receiver(store);
  // Armed right before the run, so the refused request is the job's own.
  refuseCopyBuffer = true;
  const Outcome outcome = RunJob(Settings(receiver.Url(), true), dir / "win-1.dmp");
  // Disarms the flag in case the run did not use it up; otherwise a later test would get the
  // refusal.
  refuseCopyBuffer = false;
  EXPECT_FALSE(outcome.result);
  // This is all of the output: the refusal comes before any "File :" line is printed.
  EXPECT_EQ(outcome.stdoutText, "Error allocating memory\n");
  // Neither the end of the packing nor the sending is logged: a failed packing goes straight to
  // the migration.
  EXPECT_EQ(outcome.log, "Info: Begin to compress file!\nInfo: Begin to migrate file!\nInfo: migrate file complete!\n");
  EXPECT_EQ(ListDir(migrate), (std::vector<std::string>{"app.log", "win-1.dmp"}));
  // No partly written archive may stay beside the executable.
  EXPECT_TRUE(ListDir(ExeDir()).empty());
  EXPECT_TRUE(ListDir(store).empty());
}

TEST_F(Run, AFailedCompressionWithoutMigrationLeavesTheFiles) {
  Receiver receiver(store);
  refuseCopyBuffer = true;
  // With no migration folder set, the files have nowhere to go and must stay where they were.
  const Outcome outcome = RunJob(Settings(receiver.Url(), false), dir / "win-1.dmp");
  refuseCopyBuffer = false;
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(Exists(dir / "win-1.dmp"));
  EXPECT_TRUE(Exists(dir / "app.log"));
  EXPECT_TRUE(ListDir(store).empty());
}

using ReadArchive = ReportFixture;

TEST_F(ReadArchive, LoadsTheWholeFileEvenFromShortReads) {
  const std::string bytes = Pattern(70000, 4);
  WriteBytes(dir / "a.zip", bytes);
  CrashReportJob job(os);
  job.zipPath = W(dir / "a.zip");
  // Caps each read at 1000 bytes, so the 70000 bytes need at least 70 calls. A reader that took
  // one successful call for the whole file would come back with 1000.
  os.onReadFile = [&](Handle file, void* buffer, DWORD wanted, DWORD* got, OVERLAPPED* overlapped) {
    return os.real().ReadFile(file, buffer, std::min<DWORD>(wanted, 1000), got, overlapped);
  };
  int closed = 0;
  // Counts the close and still passes it on, so that the real handle is released.
  os.onCloseHandle = [&](Handle handle) {
    ++closed;
    return os.real().CloseHandle(handle);
  };
  std::unique_ptr<uint8_t[]> data;
  uint32_t length = 0;
  ASSERT_TRUE(job.ReadArchive(data, length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), length), bytes);
  EXPECT_EQ(closed, 1);
}

TEST_F(ReadArchive, FailuresAfterTheOpenAreSilentAndCloseTheFile) {
  WriteBytes(dir / "a.zip", "zip");
  int closed = 0;
  os.onCloseHandle = [&](Handle handle) {
    ++closed;
    return os.real().CloseHandle(handle);
  };
  // Each script installs the one hook that makes its step fail.
  struct Case {
    const char* what;
    std::function<void()> script;
  };
  const std::vector<Case> cases = {
      {"size", [&] { os.onGetFileSizeEx = [](Handle, int64_t*) { return FALSE; }; }},
      {"read", [&] { os.onReadFile = [](Handle, void*, DWORD, DWORD*, OVERLAPPED*) { return FALSE; }; }},
      {"4 GiB or more", [&] {
         // The size is 4 GiB plus 3. Cut to 32 bits it would be 3, exactly the length of "zip", so
         // a reader that narrowed the size before checking it would succeed and be caught here.
         os.onGetFileSizeEx = [](Handle, int64_t* size) {
           *size = 0x100000003LL;
           return TRUE;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the hooks of the case before, so that each case fails for its own reason alone.
    os.onGetFileSizeEx = nullptr;
    os.onReadFile = nullptr;
    c.script();
    closed = 0;
    CrashReportJob job(os);
    job.zipPath = W(dir / "a.zip");
    // Starts with a buffer already held, so the null check below proves that a failed read clears
    // the caller's pointer and not merely leaves it alone.
    std::unique_ptr<uint8_t[]> data(new uint8_t[1]);
    uint32_t length = 77;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(job.ReadArchive(data, length));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(data, nullptr);
    // The file was opened before the failure, so it must be closed exactly once on each of these
    // paths.
    EXPECT_EQ(closed, 1);
  }
}

// An archive past what an upload carries is refused with its size in the log,
// never sent cut short.
TEST_F(ReadArchive, AnArchiveOf4GiBOrMoreIsRefusedInTheLog) {
  const std::string path = dir / "big.zip";
  WriteBytes(path, "");
  ASSERT_EQ(::truncate(path.c_str(), 0x100000003LL), 0);  // sparse: no disk space taken
  {
    CrashReportJob job(os);
    job.zipPath = W(path);
    // Switched on by hand, because this job gets no settings that would name a log.
    job.log.enabled = true;
    job.log.path = W(dir / "report.log");
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    EXPECT_FALSE(job.ReadArchive(data, length));
  }  // the log's file is closed
  // The decimal size is 4294967296 + 3, which shows that all 64 bits reach the message; a narrowed
  // value would read 3.
  EXPECT_EQ(ReadBytes(dir / "report.log"),
            "Error: the archive is 4294967299 bytes, more than an upload carries (4 GiB), not sent\n");
}

}  // namespace
}  // namespace crash::testing
