// Real crashes reach a collector and are grouped: two of the demo
// application (SIGSEGV in crash_demo) and one of an aborting application
// (SIGABRT) make two groups, counts 2 and 1, named by the functions the
// applications crashed in. Shared by the SQLite and the PostgreSQL tests.
#pragma once

#include <signal.h>

#include "tests/collector/collector_support.h"

namespace crash::testing {

inline void ExpectRealCrashesGrouped(const Collector& collector, const fs::path& work) {
  ASSERT_FALSE(collector.url().empty()) << "the collector did not start";
  EXPECT_EQ(CrashDemo(work / "demo1", collector.UploadUrl("?version=1.0.0")), 128 + SIGSEGV);
  EXPECT_EQ(CrashDemo(work / "demo2", collector.UploadUrl("?version=1.0.1")), 128 + SIGSEGV);
  EXPECT_EQ(CrashAbortingApp(work / "abort", collector.UploadUrl(), "script: tool.py line 7", "aborting now"),
            128 + SIGABRT);

  // The application ends after its report was answered, and the answer
  // comes once the report is stored: the groups are there now.
  const json groups = GetJson(collector.url() + "api/groups?order=count");
  ASSERT_TRUE(groups.contains("groups")) << groups;
  ASSERT_EQ(groups["groups"].size(), 2u) << groups;
  const json& demo = groups["groups"][0];
  const json& aborted = groups["groups"][1];
  EXPECT_EQ(demo["count"], 2);
  EXPECT_EQ(demo["exception"], "SIGSEGV");
  EXPECT_EQ(demo["module"], "crash_demo");
  EXPECT_EQ(demo["versions"], json({"1.0.0", "1.0.1"}));
  EXPECT_EQ(demo["systems"].size(), 1u);
  EXPECT_EQ(aborted["count"], 1);
  EXPECT_EQ(aborted["exception"], "SIGABRT");
  // The binaries lie at the paths their dumps record: their symbols name the frames.
  EXPECT_EQ(demo["signature"], "SIGSEGV in (anonymous namespace)::RenderFrameAndCrash(int) < main") << demo;
  EXPECT_EQ(aborted["signature"], "SIGABRT in main") << aborted;

  // A report of the demo's group with all that was read from it.
  const json group = GetJson(collector.url() + "api/groups/" + demo["id"].dump());
  ASSERT_EQ(group["reports"].size(), 2u) << group;
  const json report = GetJson(collector.url() + "api/reports/" + group["reports"][0]["id"].dump());
  ASSERT_TRUE(report.value("readable", false)) << report;
  const json& details = report["details"];
  EXPECT_EQ(details["exception"]["name"], "SIGSEGV");
  EXPECT_EQ(details["exception"]["detail"], "SEGV_MAPERR");
  EXPECT_EQ(details["os"].get<std::string>().rfind("Linux ", 0), 0u) << details["os"];
  EXPECT_EQ(details["cpu"].get<std::string>().rfind("x86-64", 0), 0u) << details["cpu"];
  EXPECT_GT(details["crashThread"].get<uint64_t>(), 0u);
  EXPECT_NE(details["contextText"].get<std::string>().find("script: level3.py line 42"), std::string::npos);
  bool demoModuleHasBuildId = false;
  for (const json& module : details["modules"]) {
    if (module["path"].get<std::string>().find("crash_demo") != std::string::npos)
      demoModuleHasBuildId = !module["buildId"].get<std::string>().empty();
  }
  EXPECT_TRUE(demoModuleHasBuildId) << details["modules"];
  ASSERT_EQ(details["logs"].size(), 1u) << details;
  EXPECT_EQ(details["logs"][0]["name"], "crash_demo.log");
  EXPECT_NE(details["logs"][0]["text"].get<std::string>().find("loading level 3"), std::string::npos);

  // The downloads: the archive as it arrived (an independent reader lists its
  // entries) and the dump, byte for byte as unpacked.
  const std::string reportUrl = collector.url() + "reports/" + report["id"].dump();
  const HttpAnswer archive = Http(reportUrl + "/archive");
  ASSERT_EQ(archive.status, 200);
  EXPECT_EQ(archive.headers.at("content-disposition").rfind("attachment", 0), 0u);
  WriteFile(work / "downloaded.zip", archive.body);
  const std::string entries = RunCommand(
      "python3 -c 'import sys,zipfile; [print(i.filename) for i in zipfile.ZipFile(sys.argv[1]).infolist()]' '" +
      (work / "downloaded.zip").string() + "'");
  EXPECT_NE(entries.find(details["dump"].get<std::string>()), std::string::npos) << entries;
  const HttpAnswer dump = Http(reportUrl + "/files/" + details["dump"].get<std::string>());
  ASSERT_EQ(dump.status, 200);
  EXPECT_EQ(dump.body.rfind("MDMP", 0), 0u);
  EXPECT_EQ(Http(reportUrl + "/files/..%2Fcollector.db").status, 404);
  EXPECT_EQ(Http(reportUrl + "/files/nothing.log").status, 404);

  // The pages name the groups with their counts.
  const HttpAnswer page = Http(collector.url());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("SIGSEGV in (anonymous namespace)::RenderFrameAndCrash(int) &lt; main"), std::string::npos) << page.body;
  EXPECT_EQ(Http(reportUrl).status, 200);
}

}  // namespace crash::testing
