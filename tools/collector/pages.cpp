/*
 * Turns group and report records into HTML pages and JSON values. Text from a report reaches a
 * page through EscapeHtml, mostly by way of Cell, which first repairs its UTF-8 and then escapes
 * markup; Page adds the common frame around a finished body. The functions keep no state, so they
 * can run on several threads at once. Fields missing from a report's details become empty text or
 * leave out their section, so a report that could be read only in part still has a page.
 */
#include "tools/collector/pages.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace crash::collector {
namespace {

using nlohmann::json;

// Takes Unix seconds: 1000000000 gives "2001-09-09 01:46:40 UTC". gmtime_r fills the caller's own
// struct, where gmtime would share one between request threads.
std::string Time(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Text of a JSON value for a page: strings as they are, others as JSON.
std::string Plain(const json& value) {
  // Absent keys are fetched with json() as the default, which is null, so they end up as blank
  // cells and not as the word null.
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : JsonText(value);
}

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  // C0 and C1 are left out because they could only encode code points below 0x80, which take one
  // byte.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // A lower second byte would encode something below U+0800, which fits in two bytes.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // The same for four bytes: less than 0x90 would be below U+10000. After F4 the limit of 0x8f
    // keeps the value within U+10FFFF, the last code point.
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length test comes first so that byte(at + 1) is not read past a sequence cut off at the
  // end of the text.
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Reports may carry bytes that are not UTF-8; the page is UTF-8 throughout,
// so each such byte becomes U+FFFD.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8Length(text, at);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      // Moves on by one byte only, so what follows a broken lead byte is kept: C3 followed by "<"
      // gives U+FFFD and "<", which EscapeHtml then still sees and escapes.
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:.25em .5em;text-align:left;vertical-align:top}"
    "th{background:#eee}pre{background:#f6f6f6;padding:.5em;overflow:auto;white-space:pre-wrap}"
    ".bad{color:#a00}code{font-size:.95em}";

// Escapes the title but inserts body as it is, so callers pass a raw title and a body that is
// escaped already.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + EscapeHtml(title) +
         "</title><style>" + kStyle + "</style></head><body>\n<p><a href=\"/\">All crash groups</a></p>\n" + body +
         "</body></html>\n";
}

std::string Cell(const std::string& text) { return "<td>" + EscapeHtml(text) + "</td>"; }

// A file name as a path of a link: every byte but letters, digits, "-._~/"
// is percent-encoded.
std::string UrlPath(const std::string& name) {
  // Works on the raw bytes, not on repaired UTF-8, so the link still names the file exactly while
  // its visible text may show U+FFFD. "my log#1.txt" becomes "my%20log%231.txt". The unsigned type
  // matters: isalnum is undefined for negative values, and %02X would print more than two digits.
  std::string out;
  for (const unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string FileLink(const ReportRecord& report, const std::string& name) {
  // Without its files a report keeps the names as plain text, since the link would only lead to a
  // 404.
  if (report.filesRemoved) return EscapeHtml(name) + " (removed)";
  return "<a href=\"/reports/" + std::to_string(report.id) + "/files/" + UrlPath(name) + "\">" +
         EscapeHtml(name) + "</a>";
}

}  // namespace

std::string EscapeHtml(const std::string& raw) {
  // Repairs first, then escapes in a single pass, so the & of an added entity is not escaped
  // again. Both kinds of quote are replaced, which lets the result stand inside an attribute as
  // well as in text.
  const std::string text = ValidUtf8(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// With the library's default handler dump throws on bytes that are not UTF-8, and one odd file
// name would fail the whole answer; replace puts U+FFFD there instead.
std::string JsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string GroupsPage(const std::vector<GroupRecord>& groups, GroupOrder order, int64_t reports,
                       int64_t unreadable) {
  std::string body = "<h1>Crash groups</h1>\n<p>" + std::to_string(reports) + " reports in " +
                     std::to_string(groups.size()) + " groups";
  if (unreadable) body += ", " + std::to_string(unreadable) + " of them unreadable";
  body += ". Order: ";
  // The current order is bold and the other is a link. The values in the links must match what the
  // service's order parameter accepts, where "count" is the only one that changes anything.
  body += order == GroupOrder::kNewest ? "<b>newest</b> | <a href=\"/?order=count\">most frequent</a>"
                                       : "<a href=\"/?order=newest\">newest</a> | <b>most frequent</b>";
  body += "</p>\n<table id=\"groups\"><tr><th>Crash</th><th>Reports</th><th>First seen</th><th>Last seen</th>"
          "<th>Versions</th><th>Systems</th></tr>\n";
  for (const auto& group : groups) {
    body += "<tr><td><a href=\"/groups/" + std::to_string(group.id) + "\">" + EscapeHtml(group.signature) +
            "</a></td>" + Cell(std::to_string(group.count)) + Cell(Time(group.firstSeen)) +
            Cell(Time(group.lastSeen)) + Cell(Join(group.versions)) + Cell(Join(group.systems)) + "</tr>\n";
  }
  return Page("Crash groups", body + "</table>\n");
}

std::string GroupPage(const GroupRecord& group, const std::vector<ReportRecord>& reports) {
  std::string body = "<h1>" + EscapeHtml(group.signature) + "</h1>\n<table>" +
                     "<tr><th>Exception</th>" + Cell(group.exceptionKind) + "</tr><tr><th>Module</th>" +
                     Cell(group.module) + "</tr><tr><th>Offset</th>" +
                     Cell("0x" + [&] {
                       // 16 digits and the ending null fit in 24 bytes. An offset of 6699 shows as
                       // 0x1a2b.
                       char hex[24];
                       std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(group.offset));
                       return std::string(hex);
                     }()) +
                     "</tr>";
  if (!group.functions.empty()) body += "<tr><th>Functions</th>" + Cell(group.functions) + "</tr>";
  body += "<tr><th>Reports</th>" + Cell(std::to_string(group.count)) + "</tr><tr><th>First seen</th>" +
          Cell(Time(group.firstSeen)) + "</tr><tr><th>Last seen</th>" + Cell(Time(group.lastSeen)) +
          "</tr><tr><th>Versions</th>" + Cell(Join(group.versions)) + "</tr><tr><th>Systems</th>" +
          Cell(Join(group.systems)) + "</tr></table>\n<h2>Reports (newest first)</h2>\n" +
          "<table id=\"reports\"><tr><th>Report</th><th>Received</th><th>Version</th><th>System</th>"
          "<th>State</th></tr>\n";
  for (const auto& report : reports) {
    body += "<tr><td><a href=\"/reports/" + std::to_string(report.id) + "\">" + EscapeHtml(report.reportId) +
            "</a></td>" + Cell(Time(report.received)) + Cell(report.version) + Cell(report.os) +
            Cell(report.readable ? "read" : "unreadable: " + report.problem) + "</tr>\n";
  }
  return Page(group.signature, body + "</table>\n");
}

// report.details must be a JSON object, because value() throws on any other type. Keys read with
// [] are tested with contains first, since a missing key is undefined behavior on a const json.
std::string ReportPage(const ReportRecord& report) {
  const json& d = report.details;
  std::string body = "<h1>Report " + EscapeHtml(report.reportId) + "</h1>\n";
  if (!report.readable) body += "<p class=\"bad\">Unreadable: " + EscapeHtml(report.problem) + "</p>\n";
  body += "<table id=\"summary\"><tr><th>Group</th><td><a href=\"/groups/" + std::to_string(report.groupId) +
          "\">group " + std::to_string(report.groupId) + "</a></td></tr>";
  // The name goes into the page unescaped and must be a literal; the value passes through Cell.
  auto row = [&](const std::string& name, const std::string& value) {
    body += "<tr><th>" + name + "</th>" + Cell(value) + "</tr>";
  };
  row("Received", Time(report.received));
  row("Version", report.version);
  row("Operating system", report.os + (d.contains("osDetail") ? " (" + Plain(d["osDetail"]) + ")" : ""));
  row("CPU", report.cpu);
  if (d.contains("exception")) {
    const json& x = d["exception"];
    // A code of 11, name SIGSEGV, no detail and address 0x0 read "11 SIGSEGV at 0x0".
    row("Exception", Plain(x.value("code", json())) + " " + Plain(x.value("name", json())) +
                         (x.contains("detail") ? " (" + Plain(x["detail"]) + ")" : "") + " at " +
                         Plain(x.value("address", json())));
  }
  row("Crashing thread", Plain(d.value("crashThread", json())));
  row("Crash address", Plain(d.value("crashAddress", json())));
  row("Module", Plain(d.value("module", json())) + " + " + Plain(d.value("offset", json())));
  if (d.contains("functions") && !d["functions"].empty()) row("Functions", Plain(d["functions"]));
  body += "</table>\n";
  if (d.contains("frames") && !d["frames"].empty()) {
    body += "<h2>Crashing thread</h2>\n<table id=\"frames\"><tr><th>#</th><th>Module + offset</th>"
            "<th>Function</th><th>Source</th><th>Found by</th></tr>\n";
    for (const json& frame : d["frames"]) {
      const std::string module = Plain(frame.value("module", json()));
      const std::string source =
          frame.contains("file") ? Plain(frame["file"]) + ":" + Plain(frame.value("line", json())) : "";
      // A frame outside any known module has no module name, so its pc is shown in place of module
      // and offset.
      body += "<tr>" + Cell(Plain(frame.value("index", json()))) +
              Cell((module.empty() ? Plain(frame.value("pc", json())) : module + " + " + Plain(frame.value("offset", json())))) +
              Cell(Plain(frame.value("function", json()))) + Cell(source) +
              Cell(Plain(frame.value("how", json())) + (frame.value("inlined", false) ? ", inlined" : "")) + "</tr>\n";
    }
    body += "</table>\n";
  }
  if (d.contains("framesProblem")) body += "<p class=\"bad\">" + EscapeHtml(Plain(d["framesProblem"])) + "</p>\n";
  body += "<h2>Files</h2>\n<ul>";
  body += "<li>" + (report.filesRemoved ? std::string("the archive (removed)")
                                        : "<a href=\"/reports/" + std::to_string(report.id) +
                                              "/archive\">the archive</a>") +
          " (" + std::to_string(report.archiveBytes) + " bytes)</li>";
  if (d.contains("files")) {
    for (const json& file : d["files"]) {
      const std::string name = Plain(file.value("name", json()));
      // The dump is recognized by comparing each name with the one stored under "dump".
      body += "<li>" + FileLink(report, name) + " (" + Plain(file.value("size", json())) + " bytes" +
              (name == Plain(d.value("dump", json())) ? ", the dump" : "") + ")</li>";
    }
  }
  body += "</ul>\n";
  if (d.contains("contextText")) body += "<h2>Context</h2>\n<pre id=\"context\">" + EscapeHtml(Plain(d["contextText"])) + "</pre>\n";
  if (d.contains("modules")) {
    body += "<h2>Modules</h2>\n<table id=\"modules\"><tr><th>Base</th><th>Size</th><th>Path</th><th>Build id</th>"
            "<th>Version</th></tr>\n";
    for (const json& m : d["modules"]) {
      // Modules without a build id show their debug id in the same column.
      const std::string id = Plain(m.value("buildId", json()));
      body += "<tr>" + Cell(Plain(m.value("base", json()))) + Cell(Plain(m.value("size", json()))) +
              Cell(Plain(m.value("path", json()))) + Cell(id.empty() ? Plain(m.value("debugId", json())) : id) +
              Cell(Plain(m.value("fileVersion", json()))) + "</tr>\n";
    }
    body += "</table>\n";
  }
  if (d.contains("logs")) {
    for (const json& log : d["logs"]) {
      const std::string name = Plain(log.value("name", json()));
      // The link goes to the files route, which serves only names listed under "files", so a log
      // must be listed there as well for its download to work.
      body += "<h2>Log " + FileLink(report, name) + "</h2>\n<pre class=\"log\">" +
              EscapeHtml(Plain(log.value("text", json()))) + "</pre>\n";
      if (log.value("truncated", false)) body += "<p>(only the start; the whole log is a download)</p>\n";
    }
  }
  return Page("Report " + report.reportId, body);
}

std::string ErrorPage(int status, const std::string& message) {
  return Page(std::to_string(status), "<h1>" + std::to_string(status) + "</h1><p>" + EscapeHtml(message) + "</p>\n");
}

json GroupJson(const GroupRecord& group) {
  // The library turns a list of pairs that each start with a string into an object. Times stay
  // Unix seconds and the offset a plain number, unlike the formatted text on the pages.
  return {{"id", group.id},           {"signature", group.signature}, {"exception", group.exceptionKind},
          {"module", group.module},   {"offset", group.offset},       {"functions", group.functions},
          {"count", group.count},     {"firstSeen", group.firstSeen}, {"lastSeen", group.lastSeen},
          {"versions", group.versions}, {"systems", group.systems}};
}

json ReportJson(const ReportRecord& report, bool withDetails) {
  json out = {{"id", report.id},
              {"reportId", report.reportId},
              {"groupId", report.groupId},
              {"received", report.received},
              {"readable", report.readable},
              {"problem", report.problem},
              {"os", report.os},
              {"cpu", report.cpu},
              {"version", report.version},
              {"archiveBytes", report.archiveBytes},
              {"filesRemoved", report.filesRemoved}};
  // The key is absent, not null, when details were not asked for.
  if (withDetails) out["details"] = report.details;
  return out;
}

}  // namespace crash::collector
