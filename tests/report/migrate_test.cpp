// Moving what a run leaves behind into the migration directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "report/file_migrator.h"
#include "report_fixture.h"

namespace crash::testing {
namespace {

class Migrate : public ReportFixture {
 protected:
  // Runs the migration with a log and returns the log's text.
  std::string RunMigration(CrashReportJob& job, bool includeArchive) {
    job.log.enabled = true;
    job.log.path = W(dir / "job.log");
    FileMigrator().MigrateFiles(job, includeArchive);
    job.log.file.reset();
    return ReadText(dir / "job.log").value_or("");
  }
};

TEST_F(Migrate, MovesListedFilesAndTheArchiveIntoANewDirectory) {
  WriteBytes(dir / "win-1.dmp", "dump");
  WriteBytes(dir / "app.log", "app");
  WriteBytes(dir / "bin/report.zip", "zip");
  auto job = MakeJob(dir / "win-1.dmp", {});
  job->AddFile(W(dir / "app.log"));
  job->zipPath = W(dir / "bin/report.zip");
  job->migrateDir = W(dir / "kept/for/later");
  EXPECT_EQ(RunMigration(*job, true), "Info: Begin to migrate file!\nInfo: migrate file complete!\n");
  EXPECT_EQ(ListDir(dir / "kept/for/later"), (std::vector<std::string>{"app.log", "report.zip", "win-1.dmp"}));
  EXPECT_EQ(ReadBytes(dir / "kept/for/later/win-1.dmp"), "dump");
  EXPECT_FALSE(Exists(dir / "win-1.dmp"));
  EXPECT_EQ(job->fileList.size(), 2u);  // the list itself is left as it was
}

TEST_F(Migrate, AnExistingDirectorySaysSoAndTheMovesGoOn) {
  ASSERT_TRUE(std::filesystem::create_directory(dir / "old"));
  ASSERT_TRUE(std::filesystem::create_directory(dir / "a"));
  ASSERT_TRUE(std::filesystem::create_directory(dir / "b"));
  WriteBytes(dir / "a/same.log", "first");
  WriteBytes(dir / "b/same.log", "second");
  auto job = MakeJob(dir / "a/same.log", {});
  job->AddFile(W(dir / "b/same.log"));
  job->migrateDir = W(dir / "old");
  EXPECT_EQ(RunMigration(*job, false), "Info: Begin to migrate file!\nInfo:migrate file - create file failed!, path: " +
                                      dir / "old" + ", file already exist\nInfo: migrate file complete!\n");
  // The later file of the same name gets a name of its own.
  EXPECT_EQ(ListDir(dir / "old"), (std::vector<std::string>{"same-1.log", "same.log"}));
  EXPECT_EQ(ReadBytes(dir / "old/same.log"), "first");
  EXPECT_EQ(ReadBytes(dir / "old/same-1.log"), "second");
}

TEST_F(Migrate, DirectoriesThatCannotBeMadeStopTheStage) {
  WriteBytes(dir / "file", "x");
  WriteBytes(dir / "win-1.dmp", "dump");
  const std::string longName(300, 'n');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "file/sub", " ,path invalid\n"},
      {dir / longName, " ,path len out of range\n"},
  };
  for (const auto& [target, ending] : cases) {
    SCOPED_TRACE(ending);
    auto job = MakeJob(dir / "win-1.dmp", {});
    job->migrateDir = W(target);
    const std::string log = RunMigration(*job, true);
    EXPECT_TRUE(Exists(dir / "win-1.dmp"));
    // wine's SHCreateDirectoryExW answers 0 for a name past MAX_PATH and makes
    // nothing (Windows: 206); the moves then fail and the files stay.
    const std::string wineAnswer = "Info: Begin to migrate file!\nError: migrate log file failed, source path: " +
                                   dir / "win-1.dmp" + "\n";
    if (target == dir / longName && log.rfind(wineAnswer, 0) == 0) {
      std::cout << "[ wine     ] SHCreateDirectoryExW gave 0 for a path past MAX_PATH\n";
      continue;
    }
    EXPECT_EQ(log, "Info: Begin to migrate file!\nError:migrate file - create file failed!, path: " + target + ending);
  }
}

TEST_F(Migrate, OtherCreationResultsAreReportedAndTheMovesTried) {
  // A relative directory is refused (161) and the moves go relative to the
  // current directory, where it does not exist.
  WriteBytes(dir / "win-1.dmp", "dump");
  auto job = MakeJob(dir / "win-1.dmp", {});
  job->AddFile(u"");
  job->zipPath = W(dir / "bin/missing.zip");
  job->migrateDir = u"relative";
  EXPECT_EQ(RunMigration(*job, true),
            "Info: Begin to migrate file!\n"
            "Info:migrate file - create file failed!, path: relative ,error code: 161\n"
            "Error: migrate log file failed, source path: " + dir / "win-1.dmp" + "\n"
            "Error: migrate log file failed, source path: \n"
            "Error: migrate zipfile failed, source path: " + dir / "bin/missing.zip" + ", errorCode: 2 \n"
            "Info: migrate file complete!\n");
  EXPECT_TRUE(Exists(dir / "win-1.dmp"));
}

TEST_F(Migrate, WithoutADirectoryNothingHappens) {
  WriteBytes(dir / "win-1.dmp", "dump");
  auto job = MakeJob(dir / "win-1.dmp", {});
  EXPECT_EQ(RunMigration(*job, true), "");
  EXPECT_FALSE(Exists(dir / "job.log"));
  EXPECT_TRUE(Exists(dir / "win-1.dmp"));
}

}  // namespace
}  // namespace crash::testing
