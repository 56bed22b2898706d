// The report job's settings, read from fuzzed custom items: the upload address
// in the serving thread's ANSI code page (of a locale the input picks), the log
// files, the folder they move to and the debug log, all decoded from the
// client's bytes. Nothing is opened, written or sent.
//
// Checked beyond memory safety: the settings count only with a "url" item, the
// file list holds no entry twice, and the debug log is on exactly when asked.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/fuzz_locale.h"
#include "report/crash_report_job.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "report_settings_fuzzer: %s\n", what);
  std::abort();
}

// Item keys are up to 32 bytes; most runs should use the ones the job reads.
std::string ItemKey(FuzzedDataProvider& input) {
  static const char* const kKeys[] = {"url", "logFilePath", "logFilePath2", "mylogFilePath", "logMigrateDir", "debug"};
  const size_t choice = input.ConsumeIntegralInRange<size_t>(0, sizeof kKeys / sizeof kKeys[0]);
  if (choice < sizeof kKeys / sizeof kKeys[0]) return kKeys[choice];
  return input.ConsumeRandomLengthString(32);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  crash::fuzz::KeepCodeSetsLoaded();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace crash;
  FuzzedDataProvider input(data, size);
  fuzz::UseLocale(input.ConsumeIntegral<uint8_t>());
  CrashReportJob job(SystemOs());
  const int count = input.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    std::string key = ItemKey(input);
    job.customItems[std::move(key)] = input.ConsumeRandomLengthString(4096);
  }
  const bool hasUrl = job.customItems.count("url") != 0;
  if (job.ReadSettings() != hasUrl) Fail("settings that count without a url, or not with one");
  if (!hasUrl) return 0;
  if (std::set<WString>(job.fileList.begin(), job.fileList.end()).size() != job.fileList.size()) {
    Fail("a file listed twice");
  }
  if (job.log.enabled != (job.customItems.count("debug") != 0)) Fail("a debug log that is not as asked");
  return 0;
}
