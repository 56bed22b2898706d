// The collector's pages (plain HTML, no script) and its JSON. Every text that
// came with a report is escaped: custom items and logs are written by
// whoever crashed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tools/collector/storage.h"

namespace crash::collector {

std::string EscapeHtml(const std::string& text);

std::string GroupsPage(const std::vector<GroupRecord>& groups, GroupOrder order, int64_t reports,
                       int64_t unreadable);
std::string GroupPage(const GroupRecord& group, const std::vector<ReportRecord>& reports);
std::string ReportPage(const ReportRecord& report);
std::string ErrorPage(int status, const std::string& message);

nlohmann::json GroupJson(const GroupRecord& group);
nlohmann::json ReportJson(const ReportRecord& report, bool withDetails);
// JSON text; bytes of a report that are not UTF-8 become U+FFFD.
std::string JsonText(const nlohmann::json& value);

}  // namespace crash::collector
