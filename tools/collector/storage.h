// The collector's records: groups of crashes and the reports in them, kept in
// a database (SQLite or PostgreSQL, the same statements for both). The schema
// is the collector's own and upgraded by it (versioned migrations).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/collector/database.h"
#include "tools/collector/processing.h"

namespace crash::collector {

struct GroupRecord {
  int64_t id = 0;
  std::string signature;
  std::string exceptionKind;
  std::string module;
  uint64_t offset = 0;
  std::string functions;  // "f < g", or empty
  int64_t count = 0;
  int64_t firstSeen = 0;  // seconds since the epoch
  int64_t lastSeen = 0;
  std::vector<std::string> versions;
  std::vector<std::string> systems;
};

struct ReportRecord {
  int64_t id = 0;
  std::string reportId;
  int64_t groupId = 0;
  int64_t received = 0;
  std::string folder;  // under the data folder
  int64_t archiveBytes = 0;
  int64_t storedBytes = 0;
  bool readable = false;
  std::string problem;
  std::string os;
  std::string cpu;
  std::string version;
  bool filesRemoved = false;
  nlohmann::json details;
};

// A report ready to be recorded: its files are on disk for good.
struct NewReport {
  std::string reportId;
  int64_t received = 0;
  std::string folder;
  int64_t archiveBytes = 0;
  ProcessedReport processed;
};

enum class StoreOutcome { kStored, kRepeat, kFailed };

enum class GroupOrder { kNewest, kMostFrequent };

class Storage {
 public:
  explicit Storage(std::unique_ptr<Database> database) : database_(std::move(database)) {}

  // Creates or upgrades the schema; several collectors starting at once on
  // one database take turns.
  bool Migrate(std::string* error);
  int SchemaVersion() const;

  // Whether a report of this id is stored already.
  std::optional<bool> HasReport(const std::string& reportId, std::string* error);
  // Records the report and counts it in its group, in one transaction. A
  // report id stored before (by this collector or another) is a repeat and
  // changes nothing.
  StoreOutcome Store(const NewReport& report, int64_t* id, std::string* error);

  std::optional<std::vector<GroupRecord>> Groups(GroupOrder order, int limit, std::string* error);
  std::optional<GroupRecord> Group(int64_t id, std::string* error);
  std::optional<std::vector<ReportRecord>> ReportsOfGroup(int64_t groupId, int limit, std::string* error);
  std::optional<ReportRecord> Report(int64_t id, std::string* error);
  // Totals for the front page: reports stored, of them unreadable.
  std::optional<std::pair<int64_t, int64_t>> Totals(std::string* error);

  // The reports whose files should go: received before `before`, then the
  // oldest until the files of the rest take at most `maxBytes` (0: no limit).
  std::optional<std::vector<ReportRecord>> ReportsToExpire(int64_t before, int64_t maxBytes, std::string* error);
  bool MarkFilesRemoved(int64_t id, std::string* error);

 private:
  bool ReadGroupLists(std::vector<GroupRecord>& groups, std::string* error);

  std::unique_ptr<Database> database_;
  int schemaVersion_ = 0;
};

}  // namespace crash::collector
