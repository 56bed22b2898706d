/*
 * Takes crash archives over HTTP, keeps them in folders under the data folder, records them in the
 * storage, and answers page and JSON requests from those records. An upload passes the token,
 * size, id and repeat checks before it touches the disk; then the archive is synced, read by
 * ProcessReport and recorded, and its folder stays only if the record was made. Prepare must run
 * before uploads come in, and Bind before Serve. The server runs handlers on several threads at
 * once, so they share only options_, which they never change, storage_ and the retention lock.
 */
#include "tools/collector/collector_service.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "tools/collector/pages.h"
#include "tools/collector/processing.h"

namespace crash::collector {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kReportIdHeader[] = "X-Crash-Report-Id";
constexpr char kReportsFolder[] = "reports";
// Caps how many groups or reports one answer lists, for the pages and the JSON alike.
constexpr int kListLimit = 500;
// Pages only: no script, no outside resource, nothing framed.
constexpr char kPagePolicy[] = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";

// A name no other collector on the shared folder picks: 128 random bits.
std::string NewKey() {
  std::random_device random;
  std::string key;
  char hex[9];
  // Four 32-bit draws make 32 hex digits. The zero padding keeps the length fixed: a draw of 0x2a
  // gives "0000002a", which with its ending null fills the nine bytes of hex.
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
    key += hex;
  }
  return key;
}

// A sender's report id is kept as given when it is short printable ASCII.
bool IsSoundReportId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  // Space (0x20) and line breaks fall outside the range, so an id can stand in a log line or an
  // answer without splitting it.
  for (const unsigned char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

void Answer(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Expects markup in which report text is escaped already, as the page functions return it.
void HtmlAnswer(httplib::Response& response, int status, const std::string& html) {
  response.status = status;
  response.set_header("Content-Security-Policy", kPagePolicy);
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(html, "text/html; charset=utf-8");
}

void JsonAnswer(httplib::Response& response, int status, const json& value) {
  response.status = status;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(JsonText(value) + "\n", "application/json");
}

// A file as a download, never shown as a page; streamed, as dumps can be large.
void FileAnswer(httplib::Response& response, const fs::path& path, const std::string& name) {
  // Retention may remove the folder between the caller's lookup and this point, so a missing file
  // is answered 404 here, before any download header is set.
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // Shared, because the content provider runs after this function has returned and its
  // std::function must be copyable, which a plain ifstream is not.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (error || !*file) {
    HtmlAnswer(response, 404, ErrorPage(404, "the file is gone"));
    return;
  }
  // Only the last path component is offered, and characters that would end or escape the quoted
  // header value become underscores: logs/a"b.txt is offered as a_b.txt.
  std::string safe;
  for (const char c : fs::path(name).filename().string()) safe += (c == '"' || c == '\\' || c < 0x20) ? '_' : c;
  response.set_header("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  response.set_header("X-Content-Type-Options", "nosniff");
  // The server calls the provider again with a growing offset until size bytes are sent, at most
  // 64 KiB a call: 150000 bytes go out as 65536, 65536 and 18928. If the file has become shorter,
  // a read gives nothing and false ends the transfer.
  response.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [file](size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min<size_t>(length, 1 << 16));
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = file->gcount();
        if (n <= 0) return false;
        return sink.write(buffer.data(), static_cast<size_t>(n));
      });
}

// The routes admit digits only, but a number past 64 bits, such as 99999999999999999999, still
// makes stoll throw. The lookup then gets -1 instead of the exception leaving the handler.
int64_t IdOf(const httplib::Request& request, size_t index = 1) {
  try {
    return std::stoll(request.matches[static_cast<int>(index)].str());
  } catch (...) {
    return -1;
  }
}

// Only the exact value "count" selects by frequency; a missing or unknown order means newest
// first.
GroupOrder OrderOf(const httplib::Request& request) {
  return request.get_param_value("order") == "count" ? GroupOrder::kMostFrequent : GroupOrder::kNewest;
}

}  // namespace

// The body reads options_, not options, which has been moved from by then. Routes captures this,
// so the service must stay at one address while it serves.
CollectorService::CollectorService(ServiceOptions options, std::unique_ptr<Storage> storage)
    : options_(std::move(options)), storage_(std::move(storage)), server_(std::make_unique<httplib::Server>()) {
  server_->set_payload_max_length(options_.maxUploadBytes);
  Routes();
}

// Defined here because the header only declares httplib::Server, and unique_ptr needs the complete
// type to delete it.
CollectorService::~CollectorService() = default;

bool CollectorService::Prepare(std::string* error) {
  std::error_code code;
  // Folders that exist already are no error, so a restart on the same data folder succeeds.
  fs::create_directories(fs::path(options_.dataFolder) / kReportsFolder, code);
  if (code) {
    *error = "cannot make " + (fs::path(options_.dataFolder) / kReportsFolder).string() + ": " + code.message();
    return false;
  }
  ::chmod(options_.dataFolder.c_str(), 0700);
  return true;
}

int CollectorService::Bind(const std::string& host, int port) {
  // The system picks the port here, so the caller must use the returned number, not the one it
  // asked for.
  if (port == 0) return server_->bind_to_any_port(host);
  return server_->bind_to_port(host, port) ? port : -1;
}

bool CollectorService::Serve() { return server_->listen_after_bind(); }
void CollectorService::Stop() { server_->stop(); }

void CollectorService::ApplyRetention() {
  if (options_.keepDays <= 0 && options_.maxBytes <= 0) return;
  // One sweep at a time; a request that finds one running leaves it to it.
  static std::mutex sweeping;
  std::unique_lock<std::mutex> guard(sweeping, std::try_to_lock);
  if (!guard.owns_lock()) return;
  // With keepDays 30 this is now minus 2592000 seconds. When only maxBytes is set it is 0, the
  // start of 1970, which lies before any report's time of receipt.
  const int64_t before =
      options_.keepDays > 0 ? static_cast<int64_t>(::time(nullptr)) - options_.keepDays * 86400 : 0;
  for (;;) {
    std::string error;
    // Expired reports come in batches; the loop asks again until a batch is empty.
    const auto expired = storage_->ReportsToExpire(before, options_.maxBytes, &error);
    if (!expired) {
      std::fprintf(stderr, "crash_collector: retention: %s\n", error.c_str());
      return;
    }
    if (expired->empty()) return;
    for (const ReportRecord& report : *expired) {
      std::error_code ignored;
      fs::remove_all(fs::path(options_.dataFolder) / report.folder, ignored);
      // Marked after the files are gone, so a stop between the two steps leaves no report marked
      // while its files are untouched. A failed mark must end the sweep: the same report could
      // come back in the next batch and the loop would not finish.
      if (!storage_->MarkFilesRemoved(report.id, &error)) {
        std::fprintf(stderr, "crash_collector: retention: %s\n", error.c_str());
        return;
      }
    }
  }
}

void CollectorService::Routes() {
  // The body is read here, whatever its content type says (a form's type
  // would otherwise be parsed, and refused past a few kilobytes).
  server_->Post(R"(/upload(/.*)?)", [this](const httplib::Request& request, httplib::Response& response,
                                           const httplib::ContentReader& readContent) {
    // Checked before readContent, so the body of a refused upload is never gathered in memory.
    if (!options_.uploadToken.empty() && request.get_param_value("token") != options_.uploadToken) {
      Answer(response, 403, "the upload token is missing or wrong");
      return;
    }
    std::string body;
    // Returning false stops the reading. A body of exactly maxUploadBytes is accepted; one byte
    // more is not.
    const bool whole = readContent([&](const char* data, size_t length) {
      body.append(data, length);
      return body.size() <= options_.maxUploadBytes;
    });
    if (!whole) {
      Answer(response, 413, "the report is larger than this collector takes");
      return;
    }
    std::string reportId = request.get_header_value(kReportIdHeader);
    if (!reportId.empty() && !IsSoundReportId(reportId)) {
      Answer(response, 400, "the report id must be 1 to 128 printable ASCII characters");
      return;
    }
    std::string error;
    if (!reportId.empty()) {
      // An early check that spares a resent report the disk write and the processing. An empty
      // optional means the storage failed, which is not the same as a false value, meaning unknown
      // id.
      const auto known = storage_->HasReport(reportId, &error);
      if (!known) {
        std::fprintf(stderr, "crash_collector: %s\n", error.c_str());
        Answer(response, 500, "the report cannot be stored now");
        return;
      }
      if (*known) {
        Answer(response, 200, "report " + reportId + " is stored already");
        return;
      }
    }
    // The folder is named by the key and never by the sender's id, which may hold slashes or dots.
    // A sender that gives no id gets the key as its id, so its resends count as new reports.
    const std::string key = NewKey();
    if (reportId.empty()) reportId = key;
    const std::string relative = std::string(kReportsFolder) + "/" + key;
    const fs::path folder = fs::path(options_.dataFolder) / relative;
    // Until the database holds the report, its folder is removed on every way out.
    struct Cleanup {
      fs::path path;
      ~Cleanup() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
      }
    } cleanup{folder};
    // The parent folder is synced too, since a new directory entry may be lost in a power cut even
    // when the file inside was synced. mkdir leaves error empty, hence the fallback text below.
    if (::mkdir(folder.c_str(), 0700) != 0 ||
        !WriteFileDurably((folder / kArchiveName).string(), body, &error) ||
        !SyncFolder(folder.parent_path().string(), &error)) {
      std::fprintf(stderr, "crash_collector: %s\n", error.empty() ? "cannot make the report's folder" : error.c_str());
      Answer(response, 500, "the report cannot be stored now");
      return;
    }
    NewReport report;
    report.reportId = reportId;
    report.received = static_cast<int64_t>(::time(nullptr));
    report.folder = relative;
    report.archiveBytes = static_cast<int64_t>(body.size());
    // Reads the archive from the folder, so it must come after the write. The sender waits for it,
    // as the answer goes out only when the handler returns.
    report.processed = ProcessReport(folder.string(), options_.unpack, options_.symbols);
    // The sender names its version in the URL it was given.
    if (request.has_param("version")) report.processed.version = request.get_param_value("version");
    int64_t id = 0;
    // Two uploads with one id can both pass the HasReport check; Store settles which one counts.
    // The other gets kRepeat, still answered 200 so that its sender stops trying, and cleanup
    // removes its folder. Only kStored clears the path and so keeps the folder.
    switch (storage_->Store(report, &id, &error)) {
      case StoreOutcome::kStored:
        cleanup.path.clear();
        Answer(response, 200, "stored report " + std::to_string(id));
        break;
      case StoreOutcome::kRepeat:
        Answer(response, 200, "report " + reportId + " is stored already");
        break;
      case StoreOutcome::kFailed:
        std::fprintf(stderr, "crash_collector: cannot record report %s: %s\n", reportId.c_str(), error.c_str());
        Answer(response, 500, "the report cannot be stored now");
        return;
    }
    // Reached after a stored or repeated report, not after a failure. The response is filled in
    // but not yet sent, so a long sweep delays it.
    ApplyRetention();
  });

  server_->Get("/", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const GroupOrder order = OrderOf(request);
    const auto groups = storage_->Groups(order, kListLimit, &error);
    // Asked only when the groups were read, so error still holds the first failure.
    const auto totals = groups ? storage_->Totals(&error) : std::nullopt;
    if (!groups || !totals) {
      HtmlAnswer(response, 500, ErrorPage(500, "the database cannot be read: " + error));
      return;
    }
    HtmlAnswer(response, 200, GroupsPage(*groups, order, totals->first, totals->second));
  });

  server_->Get(R"(/groups/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const auto group = storage_->Group(IdOf(request), &error);
    // The reports are looked up only for a group that exists. An empty result with an empty error
    // means there is no such group (404); with a message it means the database failed (500). The
    // other lookups by id follow the same rule.
    const auto reports = group ? storage_->ReportsOfGroup(group->id, kListLimit, &error) : std::nullopt;
    if (!reports) {
      HtmlAnswer(response, error.empty() ? 404 : 500, ErrorPage(error.empty() ? 404 : 500, error.empty() ? "no such group" : error));
      return;
    }
    HtmlAnswer(response, 200, GroupPage(*group, *reports));
  });

  server_->Get(R"(/reports/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const auto report = storage_->Report(IdOf(request), &error);
    if (!report) {
      HtmlAnswer(response, error.empty() ? 404 : 500, ErrorPage(error.empty() ? 404 : 500, error.empty() ? "no such report" : error));
      return;
    }
    HtmlAnswer(response, 200, ReportPage(*report));
  });

  server_->Get(R"(/reports/(\d+)/archive)", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const auto report = storage_->Report(IdOf(request), &error);
    // The record outlives its files, so a known report can still have no archive to send.
    if (!report || report->filesRemoved) {
      HtmlAnswer(response, 404, ErrorPage(404, "no such archive"));
      return;
    }
    FileAnswer(response, fs::path(options_.dataFolder) / report->folder / kArchiveName,
               "report-" + std::to_string(report->id) + ".zip");
  });

  // Only a name the report's file list holds is served: the request's text
  // never becomes a path by itself.
  server_->Get(R"(/reports/(\d+)/files/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const auto report = storage_->Report(IdOf(request), &error);
    const std::string name = request.matches[2].str();
    // The contains check must come first: on a const json, operator[] with a missing key is
    // undefined behavior.
    if (report && !report->filesRemoved && report->details.contains("files")) {
      for (const json& file : report->details["files"]) {
        if (file.value("name", "") == name) {
          FileAnswer(response, fs::path(options_.dataFolder) / report->folder / kFilesFolder / name, name);
          return;
        }
      }
    }
    HtmlAnswer(response, 404, ErrorPage(404, "no such file"));
  });

  server_->Get("/api/groups", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const auto groups = storage_->Groups(OrderOf(request), kListLimit, &error);
    if (!groups) {
      JsonAnswer(response, 500, {{"error", error}});
      return;
    }
    // Starts as an array, so having no groups gives [] and not null.
    json list = json::array();
    for (const auto& group : *groups) list.push_back(GroupJson(group));
    JsonAnswer(response, 200, {{"groups", list}});
  });

  server_->Get(R"(/api/groups/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const auto group = storage_->Group(IdOf(request), &error);
    const auto reports = group ? storage_->ReportsOfGroup(group->id, kListLimit, &error) : std::nullopt;
    if (!reports) {
      JsonAnswer(response, error.empty() ? 404 : 500, {{"error", error.empty() ? "no such group" : error}});
      return;
    }
    json out = GroupJson(*group);
    out["reports"] = json::array();
    // Details are left out here to keep a list of up to 500 reports small; /api/reports/ID gives
    // them.
    for (const auto& report : *reports) out["reports"].push_back(ReportJson(report, false));
    JsonAnswer(response, 200, out);
  });

  server_->Get(R"(/api/reports/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
    std::string error;
    const auto report = storage_->Report(IdOf(request), &error);
    if (!report) {
      JsonAnswer(response, error.empty() ? 404 : 500, {{"error", error.empty() ? "no such report" : error}});
      return;
    }
    JsonAnswer(response, 200, ReportJson(*report, true));
  });
}

}  // namespace crash::collector
