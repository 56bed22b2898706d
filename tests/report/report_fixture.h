// A test fixture that runs report jobs in a directory of their own: the current
// directory and the executable's directory both lie inside it, so that tests
// running at the same time never share an archive, a log or a context file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "dump/dump_message_buffer.h"
#include "report/crash_report_job.h"
#include "report_test_support.h"

namespace crash::testing {

class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The executable's folder is the user's alone, so the report's files go
    // beside it; the user's state folder, where they go otherwise, lies here
    // too rather than in the home of whoever runs the tests.
    ASSERT_TRUE(std::filesystem::create_directory(ExeDir()));
    std::filesystem::permissions(ExeDir(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    PointExecutableAt(os, ExeDir() + "crash_handler_server");
    os.onGetUserStateFolder = [this](WString* folder) {
      std::error_code ignored;
      std::filesystem::create_directory(StateDir(), ignored);
      *folder = W(StateDir());
      return TRUE;
    };
    // The dump side's text travels with every report; give it something to say.
    if (DumpMessageBuffer::Instance().MessageText().empty()) {
      DumpMessageBuffer::Instance().AppendMessage("Info: dump side line %d", 1);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::current_path(oldCwd_, ignored);
  }

  std::string ExeDir() const { return dir / "bin/"; }
  std::string StateDir() const { return dir / "state/"; }

  // Built the way the dump-request handling builds it.
  std::unique_ptr<CrashReportJob> MakeJob(const std::string& dumpPath, std::map<std::string, std::string> items,
                                          std::string contextText = "context text\n") {
    auto job = std::make_unique<CrashReportJob>(os);
    job->dumpPath = W(dumpPath);
    job->AddFile(job->dumpPath);
    job->customItems = std::move(items);
    job->dumpMessages = DumpMessageBuffer::Instance().MessageText();
    job->contextText = std::move(contextText);
    return job;
  }

  std::string ReportText(const std::string& contextText = "context text\n") const {
    return DumpMessageBuffer::Instance().MessageText() + contextText;
  }

  TempDir dir;
  ScriptedOs os;

 private:
  std::filesystem::path oldCwd_;
};

}  // namespace crash::testing
