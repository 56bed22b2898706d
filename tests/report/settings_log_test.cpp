// Settings read from the client's items, the time text, and the job's log.
#include <gtest/gtest.h>

#include <regex>

#include "report/crash_report_job.h"
#include "report/report_log.h"
#include "report/text_converter.h"
#include "report_fixture.h"

namespace crash::testing {
namespace {

using Settings = ReportFixture;
using Items = std::map<std::string, std::string>;

std::vector<std::string> Files(const CrashReportJob& job) {
  std::vector<std::string> out;
  for (const auto& f : job.fileList) out.push_back(N(f));
  return out;
}

TEST_F(Settings, AddsLogFilesInByteWiseKeyOrderAfterTheDump) {
  auto job = MakeJob("/d/win-1.dmp", {{"url", "http://h/u"},
                                      {"mylogFilePath", "/l/my.log"},
                                      {"logFilePath2", "/l/two.log"},
                                      {"logFilePath", "/l/one.log"},
                                      {"LogFilePath", "/l/not-matched.log"},
                                      {"xlogFilePathx", "/l/inner.log"},
                                      {"logFilePathDup", "/d/win-1.dmp"},
                                      {"logFilePathCase", "/d/WIN-1.dmp"}});
  ASSERT_TRUE(job->ReadSettings());
  EXPECT_EQ(job->url, u"http://h/u");
  EXPECT_EQ(Files(*job), (std::vector<std::string>{"/d/win-1.dmp", "/l/one.log", "/l/two.log", "/d/WIN-1.dmp",
                                                   "/l/my.log", "/l/inner.log"}));
}

TEST_F(Settings, DebugAndMigrationItems) {
  struct Case {
    const char* what;
    Items items;
    bool enabled;
    std::u16string logPath;
    std::u16string migrateDir;
  };
  const std::vector<Case> cases = {
      {"debug empty", {{"url", ""}, {"debug", ""}}, true, u"./DumpError.log", u""},
      {"debug names a file", {{"url", ""}, {"debug", "/x/my.log"}}, true, u"/x/my.log", u""},
      {"debug absent", {{"url", ""}, {"logMigrateDir", "/m"}}, false, u"./DumpError.log", u"/m"},
      {"empty migration dir", {{"url", ""}, {"logMigrateDir", ""}}, false, u"./DumpError.log", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = MakeJob("", c.items);
    EXPECT_TRUE(job->ReadSettings());
    EXPECT_EQ(job->log.enabled, c.enabled);
    EXPECT_EQ(job->log.path, c.logPath);
    EXPECT_EQ(job->migrateDir, c.migrateDir);
    EXPECT_EQ(Files(*job), std::vector<std::string>{""});  // the empty dump path is listed all the same
  }
}

TEST_F(Settings, WithoutUrlNothingIsApplied) {
  auto job = MakeJob("/d/a.dmp", {{"debug", ""}, {"logMigrateDir", "/m"}, {"logFilePath", "/l/a.log"}});
  EXPECT_FALSE(job->ReadSettings());
  EXPECT_FALSE(job->log.enabled);
  EXPECT_TRUE(job->migrateDir.empty());
  EXPECT_TRUE(job->url.empty());
  EXPECT_EQ(Files(*job), std::vector<std::string>{"/d/a.dmp"});
}

// Under a single-byte ANSI code page, where reading UTF-8 as ANSI would give
// "cafÃ©".
TEST_F(Settings, EveryValueIsUtf8TheUrlToo) {
  EnvOverride all("LC_ALL", "en_US.ISO-8859-1");
  auto job = MakeJob("", {{"url", "http://h/caf\xC3\xA9"},
                          {"logFilePath", "/l/caf\xC3\xA9.log"},
                          {"logMigrateDir", "/m/caf\xC3\xA9"},
                          {"debug", "/x/caf\xC3\xA9.log"}});
  ASSERT_TRUE(job->ReadSettings());
  EXPECT_EQ(job->url, u"http://h/caf\u00e9");
  EXPECT_EQ(job->fileList.back(), u"/l/caf\u00e9.log");
  EXPECT_EQ(job->migrateDir, u"/m/caf\u00e9");
  EXPECT_EQ(job->log.path, u"/x/caf\u00e9.log");
}

// A code set whose units are wider than a byte takes the value's NUL into an
// incomplete unit: the converted text then has no NUL of its own, and the url
// must end where the conversion ended.
TEST_F(Settings, UrlEndsWithWhatTheConversionDeliveredEvenWithoutANul) {
  if (!kLocaleSetsAnsiCodePage) GTEST_SKIP() << "the ANSI code page is the system's on Windows";
  EnvOverride all("LC_ALL", "en_US.UTF-16");
  auto job = MakeJob("", {{"url", ""}});
  ASSERT_TRUE(job->ReadSettings());
  EXPECT_LE(job->url.size(), 1u);
}

TEST(TimeText, YearToWeekdayJoinedByDashes) {
  std::tm t{};
  t.tm_year = 121;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 22;
  t.tm_sec = 9;
  t.tm_wday = 5;
  EXPECT_EQ(FormatTimeText(t), u"2021-03-05-14-22-09-Friday");
}

TEST(Converter, KeepsEveryBufferUntilCleared) {
  TextConverter converter(SystemOs());
  const char* first = converter.ToUtf8(u"caf\u00e9");
  const WCHAR* second = converter.FromUtf8("\xE2\x82\xAC");
  const char* third = converter.ToAnsi(u"x");
  ASSERT_TRUE(first && second && third);
  EXPECT_STREQ(first, "caf\xC3\xA9");  // still valid after later conversions
  EXPECT_EQ(std::u16string(second), u"\u20ac");
  EXPECT_EQ(converter.ToUtf8(nullptr), nullptr);
  EXPECT_EQ(converter.FromUtf8(nullptr), nullptr);
  EXPECT_STREQ(converter.FromUtf8("") ? "ok" : "null", "ok");
}

using Log = ReportFixture;

TEST_F(Log, DisabledTouchesNothing) {
  {
    ReportLog log(os);
    log.path = W(dir / "log.txt");
    log.Write(u"line\n");
  }
  EXPECT_FALSE(Exists(dir / "log.txt"));
}

TEST_F(Log, FirstWriteEmptiesTheFileAndLaterOnesAppend) {
  WriteBytes(dir / "DumpError.log", "a previous job's line\n");
  {
    ReportLog log(os);
    log.enabled = true;
    log.Write(u"first\n");
    log.Write(u"second");
    log.Write(u" line\n");
  }
  // On Linux the text mode writes "\n" as it is; on Windows as "\r\n".
  EXPECT_EQ(ReadText(dir / "DumpError.log"), "first\nsecond line\n");
}

TEST_F(Log, MissingDirectoryLosesTheTextSilently) {
  {
    ReportLog log(os);
    log.enabled = true;
    log.path = W(dir / "missing/log.txt");
    log.Write(u"one\n");
    log.Write(u"two\n");
    EXPECT_FALSE(log.opened);
  }
  EXPECT_FALSE(Exists(dir / "missing"));
}

TEST_F(Log, WritesTheAnsiCodePageWithTheDefaultCharacterForWhatItLacks) {
  if (!kLocaleSetsAnsiCodePage) GTEST_SKIP() << "the ANSI code page is the system's on Windows";
  {
    EnvOverride all("LC_ALL", "en_US.ISO-8859-1");
    ReportLog log(os);
    log.enabled = true;
    log.Write(u"caf\u00e9 \u20ac\n");
  }
  EXPECT_EQ(ReadBytes(dir / "DumpError.log"), "caf\xE9 ?\n");
  {
    EnvOverride all("LC_ALL", "C.UTF-8");
    ReportLog log(os);  // the usual UTF-8 locale keeps every character
    log.enabled = true;
    log.Write(u"caf\u00e9 \u20ac\n");
  }
  EXPECT_EQ(ReadBytes(dir / "DumpError.log"), "caf\xC3\xA9 \xE2\x82\xAC\n");
}

}  // namespace
}  // namespace crash::testing
