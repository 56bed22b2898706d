// A pending report's record, read back from the user's state folder, where
// anything may have damaged it: parsed from the fuzzed bytes alone.
//
// Checked beyond memory safety: a record that is accepted stays within its
// bounds, and writing it out and reading it again gives the same record.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/pending_queue.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "pending_record_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto record = crash::ParsePendingRecord(text, &why);
  if (!record) {
    if (why.empty()) Fail("a refused record without a reason");
    return 0;
  }
  if (record->id.size() != 36 || record->url.empty() || record->files.size() > 256 || record->attempts < 0) {
    Fail("an accepted record out of its bounds");
  }
  // Written once, a record reads back as itself.
  const std::string written = crash::FormatPendingRecord(*record);
  const auto again = crash::ParsePendingRecord(written, &why);
  if (!again) Fail("a written record is refused");
  if (crash::FormatPendingRecord(*again) != written) Fail("a written record reads back differently");
  return 0;
}
