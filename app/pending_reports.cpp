// pending_reports [--json]: the reports the user's queue keeps for a later
// attempt, for people and for scripts. It only reads: no lock is taken and
// nothing is dropped, so a damaged record is shown as damaged.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/utf.h"
#include "report/pending_queue.h"

namespace {

using crash::PendingListing;

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and be escaped as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "3 d 4 h", "2 h 5 min", "4 min 10 s", "12 s".
std::string Span(int64_t seconds) {
  // A report stamped later than the current clock would give a negative age; it shows as "0 s".
  if (seconds < 0) seconds = 0;
  // The two largest units are kept and the rest is cut, not rounded: 273900 s gives 3 days, 4
  // hours and 5 minutes, shown as "3 d 4 h".
  const int64_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60, rest = seconds % 60;
  if (days > 0) return std::to_string(days) + " d " + std::to_string(hours) + " h";
  if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(rest) + " s";
  return std::to_string(rest) + " s";
}

// A carried file as it is now: still as packed, changed since, or gone.
const char* FileState(crash::Os& os, const crash::PendingFile& file) {
  // A negative size means the file cannot be found or measured. Only sizes are compared; the
  // contents are not read.
  const int64_t size = crash::FileSizeOf(os, file.path);
  if (size < 0) return "gone";
  return size == file.size ? "on disk" : "changed";
}

void PrintText(crash::Os& os, const std::string& folder, const std::vector<PendingListing>& listing, int64_t now) {
  if (listing.empty()) {
    std::printf("no pending reports in %s\n", folder.c_str());
    return;
  }
  std::printf("%zu pending report%s in %s\n", listing.size(), listing.size() == 1 ? "" : "s", folder.c_str());
  for (const PendingListing& entry : listing) {
    // Worked out before the damage check because damaged entries print it too.
    const std::string archive =
        entry.archiveBytes < 0 ? std::string("gone") : std::to_string(entry.archiveBytes) + " bytes";
    if (!entry.report) {
      std::printf("\n%s damaged: %s\n  archive:      %s\n", entry.id.c_str(), entry.damage.c_str(), archive.c_str());
      continue;
    }
    const crash::PendingReport& report = *entry.report;
    std::printf("\n%s\n", report.id.c_str());
    std::printf("  age:          %s (created %lld)\n", Span(now - report.created).c_str(),
                static_cast<long long>(report.created));
    std::printf("  attempts:     %d\n", report.attempts);
    // The temporary string behind c_str() lives until the printf call ends. With the next attempt
    // 250 s ahead this prints "in 4 min 10 s".
    std::printf("  next attempt: %s\n",
                report.nextAttempt <= now ? "due now" : ("in " + Span(report.nextAttempt - now)).c_str());
    std::printf("  last error:   %s\n", report.lastError.empty() ? "-" : report.lastError.c_str());
    std::printf("  url:          %s\n", crash::UrlWithoutCredentials(report.url).c_str());
    std::printf("  archive:      %s\n", archive.c_str());
    for (const crash::PendingFile& file : report.files) {
      std::printf("  file:         %lld bytes %s (%s)\n", static_cast<long long>(file.size),
                  crash::Utf16ToUtf8(file.path).c_str(), FileState(os, file));
    }
  }
}

// Builds the whole document in memory and writes it once. An empty listing still gives a valid
// object, with an empty "reports" array.
void PrintJson(crash::Os& os, const std::string& folder, const std::vector<PendingListing>& listing, int64_t now) {
  std::string out = "{\"folder\":" + JsonString(folder) + ",\"now\":" + std::to_string(now) + ",\"reports\":[";
  bool first = true;
  for (const PendingListing& entry : listing) {
    out += first ? "" : ",";
    first = false;
    out += "{\"id\":" + JsonString(entry.id) + ",\"damaged\":" + (entry.report ? "false" : "true");
    out += ",\"archiveBytes\":" + std::to_string(entry.archiveBytes);
    // A damaged entry ends here with its own closing brace and has none of the fields below, so a
    // script must test "damaged" before reading them.
    if (!entry.report) {
      out += ",\"damage\":" + JsonString(entry.damage) + "}";
      continue;
    }
    const crash::PendingReport& report = *entry.report;
    // Unlike the text form, "ageSeconds" is not held at zero and can be negative.
    out += ",\"created\":" + std::to_string(report.created) + ",\"ageSeconds\":" +
           std::to_string(now - report.created) + ",\"attempts\":" + std::to_string(report.attempts) +
           ",\"nextAttempt\":" + std::to_string(report.nextAttempt) +
           ",\"due\":" + (report.nextAttempt <= now ? "true" : "false") +
           ",\"lastError\":" + JsonString(report.lastError) +
           ",\"url\":" + JsonString(crash::UrlWithoutCredentials(report.url)) + ",\"files\":[";
    for (size_t i = 0; i < report.files.size(); ++i) {
      const crash::PendingFile& file = report.files[i];
      out += (i ? "," : "") + std::string("{\"path\":") + JsonString(crash::Utf16ToUtf8(file.path)) +
             ",\"size\":" + std::to_string(file.size) + ",\"state\":" + JsonString(FileState(os, file)) + "}";
    }
    out += "]}";
  }
  out += "]}\n";
  // Written with fputs, so a percent sign in a path or error is not taken for a format.
  std::fputs(out.c_str(), stdout);
}

}  // namespace

// Exit codes: 0 when the listing was printed, even if empty or with damaged entries; 1 without a
// state folder; 2 for an unknown argument.
int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      std::fprintf(stderr, "usage: pending_reports [--json]\n");
      return 2;
    }
  }
  crash::Os& os = crash::SystemOs();
  const crash::WString folder = crash::PendingFolderPath(os);
  if (folder.empty()) {
    std::fprintf(stderr, "pending_reports: the user's state folder cannot be had\n");
    return 1;
  }
  const std::vector<PendingListing> listing = crash::ListPendingFolder(os, folder);
  // Read once, so every age and due state in the output refers to the same moment.
  const int64_t now = crash::NowSeconds(os);
  const std::string shown = crash::Utf16ToUtf8(folder);
  if (json) {
    PrintJson(os, shown, listing, now);
  } else {
    PrintText(os, shown, listing, now);
  }
  return 0;
}
