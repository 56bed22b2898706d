/*
 * Keeps crash groups and their reports in a SQL database and decides which reports' files may go.
 * Migrate has to run first, since the queries need the tables it creates. Store is the central
 * write: one transaction counts a report into its group, inserts the report's row and notes its
 * version and system, so a group's count agrees with its reports. Reads select fixed column lists
 * that GroupOf and ReportOf take apart by position, and ReadGroupLists then fills in the groups'
 * versions and systems. ReportsToExpire and MarkFilesRemoved work as a pair: the row stays, but a
 * marked report drops out of later expiry queries.
 */
#include "tools/collector/storage.h"

#include <map>

namespace crash::collector {
namespace {

using nlohmann::json;

// The schema's versions in order; each is applied once, in one transaction
// with its record in schema_migrations. {id} is the dialect's key column.
struct Migration {
  // Starts at 1, because Migrate reads 0 from a database that has no migration recorded.
  int version;
  // Run in this order, so a table has to come before the indexes on it and the tables that
  // reference it.
  std::vector<std::string> statements;
};

// Versions must ascend: Migrate takes the last entry's version as the newest one known and skips
// entries at or below the database's own. A schema change is a new entry at the end, since an
// edited old entry is not run again on a database that has recorded it.
const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> migrations = {
      {1,
       {"CREATE TABLE crash_groups (id {id}, signature TEXT NOT NULL UNIQUE, exception_kind TEXT NOT NULL,"
        " module TEXT NOT NULL, module_offset BIGINT NOT NULL, functions TEXT NOT NULL,"
        " report_count BIGINT NOT NULL, first_seen BIGINT NOT NULL, last_seen BIGINT NOT NULL)",
        "CREATE INDEX crash_groups_last_seen ON crash_groups (last_seen)",
        "CREATE INDEX crash_groups_count ON crash_groups (report_count)",
        "CREATE TABLE reports (id {id}, report_id TEXT NOT NULL UNIQUE,"
        " group_id BIGINT NOT NULL REFERENCES crash_groups (id), received BIGINT NOT NULL,"
        " folder TEXT NOT NULL, archive_bytes BIGINT NOT NULL, stored_bytes BIGINT NOT NULL,"
        " readable INTEGER NOT NULL, problem TEXT NOT NULL, os TEXT NOT NULL, cpu TEXT NOT NULL,"
        " version TEXT NOT NULL, details TEXT NOT NULL, files_removed INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX reports_group ON reports (group_id, received)",
        "CREATE INDEX reports_files ON reports (files_removed, received)",
        "CREATE TABLE group_versions (group_id BIGINT NOT NULL REFERENCES crash_groups (id),"
        " version TEXT NOT NULL, PRIMARY KEY (group_id, version))",
        "CREATE TABLE group_systems (group_id BIGINT NOT NULL REFERENCES crash_groups (id),"
        " os TEXT NOT NULL, PRIMARY KEY (group_id, os))"}},
  };
  return migrations;
}

// Turns "id {id}, signature TEXT" into "id INTEGER PRIMARY KEY, signature TEXT" for SQLite and
// into a BIGSERIAL key otherwise. The search resumes where the replacement was made, which ends
// because neither key text contains {id} itself.
std::string ForDialect(std::string sql, Dialect dialect) {
  const std::string key = dialect == Dialect::kSqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY";
  for (size_t at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}", at)) sql.replace(at, 4, key);
  return sql;
}

// A null column reads as 0, and Text below reads it as an empty string. Text that does not start
// with a number makes std::stoll throw, so this is for numeric columns.
int64_t Number(const Field& field) { return field ? std::stoll(*field) : 0; }
std::string Text(const Field& field) { return field ? *field : std::string(); }
std::string Str(int64_t value) { return std::to_string(value); }

// GroupOf reads these columns by position, so a column added or moved here needs the same change
// to its indexes.
constexpr char kGroupColumns[] =
    "id, signature, exception_kind, module, module_offset, functions, report_count, first_seen, last_seen";

GroupRecord GroupOf(const Row& row) {
  GroupRecord group;
  group.id = Number(row[0]);
  group.signature = Text(row[1]);
  group.exceptionKind = Text(row[2]);
  group.module = Text(row[3]);
  // The unsigned offset travels through a signed BIGINT column: Store casts it to int64_t and this
  // cast restores the same bits, so 0xFFFFFFFFFFFFFFFF is stored as -1 and comes back unchanged.
  group.offset = static_cast<uint64_t>(Number(row[4]));
  group.functions = Text(row[5]);
  group.count = Number(row[6]);
  group.firstSeen = Number(row[7]);
  group.lastSeen = Number(row[8]);
  return group;
}

// ReportOf reads both this list and the one below by position. The NULL in the second stands where
// details would be, which keeps files_removed at index 13 in both.
constexpr char kReportColumns[] =
    "id, report_id, group_id, received, folder, archive_bytes, stored_bytes, readable, problem, os, cpu,"
    " version, details, files_removed";
// The same without the details, which lists do not show (and which are most
// of a report's row).
constexpr char kReportListColumns[] =
    "id, report_id, group_id, received, folder, archive_bytes, stored_bytes, readable, problem, os, cpu,"
    " version, NULL, files_removed";

// With withDetails false the details stay a null JSON value, so a record from a list can be told
// from one read in full.
ReportRecord ReportOf(const Row& row, bool withDetails) {
  ReportRecord report;
  report.id = Number(row[0]);
  report.reportId = Text(row[1]);
  report.groupId = Number(row[2]);
  report.received = Number(row[3]);
  report.folder = Text(row[4]);
  report.archiveBytes = Number(row[5]);
  report.storedBytes = Number(row[6]);
  report.readable = Number(row[7]) != 0;
  report.problem = Text(row[8]);
  report.os = Text(row[9]);
  report.cpu = Text(row[10]);
  report.version = Text(row[11]);
  // The false turns off exceptions: text that does not parse gives a discarded value, which the
  // next line replaces with an empty object so that callers never meet it.
  if (withDetails) report.details = json::parse(Text(row[12]), nullptr, false);
  if (report.details.is_discarded()) report.details = json::object();
  report.filesRemoved = Number(row[13]) != 0;
  return report;
}

// Text of a report as JSON; bytes that are not UTF-8 become U+FFFD.
std::string JsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

bool Storage::Migrate(std::string* error) {
  const Dialect dialect = database_->dialect();
  // The whole upgrade is one transaction, so a statement that fails in a later version also undoes
  // the versions applied before it in this run.
  return database_->InTransaction(
      [&](Connection& connection, std::string* error) {
        // Collectors that start together on one server wait for each other here.
        if (dialect == Dialect::kPostgres &&
            !connection.Run("SELECT pg_advisory_xact_lock(7406314)", {}, nullptr, error)) {
          return false;
        }
        // The PostgreSQL lock is held until the transaction ends, so a second collector gets to
        // the version check below only once the first has finished, and then finds the migrations
        // already recorded.
        std::vector<Row> rows;
        // The bookkeeping table is created before it is asked for its highest version. On a new
        // database it is empty, MAX gives NULL and COALESCE turns that into 0, so every migration
        // applies.
        if (!connection.Run("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY,"
                            " applied BIGINT NOT NULL)",
                            {}, nullptr, error) ||
            !connection.Run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, &rows, error)) {
          return false;
        }
        int current = static_cast<int>(Number(rows.at(0).at(0)));
        // A newer collector has upgraded this database. Its tables may no longer suit these
        // statements, so the upgrade stops here and changes nothing.
        if (current > Migrations().back().version) {
          *error = "the database's schema (version " + std::to_string(current) +
                   ") is newer than this collector knows (" + std::to_string(Migrations().back().version) + ")";
          return false;
        }
        for (const Migration& migration : Migrations()) {
          // With the database at version 1, entry 1 is skipped and an entry 2 would be the first
          // to run.
          if (migration.version <= current) continue;
          for (const std::string& statement : migration.statements) {
            if (!connection.Run(ForDialect(statement, dialect), {}, nullptr, error)) {
              *error = "schema version " + std::to_string(migration.version) + ": " + *error;
              return false;
            }
          }
          // Recorded in the same transaction as the statements, so a version is never noted
          // without its tables, nor the tables kept without the note.
          if (!connection.Run("INSERT INTO schema_migrations (version, applied) VALUES ($1, $2)",
                              {Str(migration.version), Str(static_cast<int64_t>(::time(nullptr)))}, nullptr,
                              error)) {
            return false;
          }
          current = migration.version;
        }
        schemaVersion_ = current;
        return true;
      },
      error);
}

// Stays 0 until Migrate has got through its migrations.
int Storage::SchemaVersion() const { return schemaVersion_; }

// An empty optional means the query failed, which is not the same as false. A false answer
// reserves nothing: another collector may store the id right afterwards, and the unique column
// decides that in Store.
std::optional<bool> Storage::HasReport(const std::string& reportId, std::string* error) {
  std::vector<Row> rows;
  if (!database_->Run("SELECT 1 FROM reports WHERE report_id = $1", {reportId}, &rows, error)) return std::nullopt;
  return !rows.empty();
}

// The id is meaningful only with kStored, because it is set before the version and system rows are
// written and one of those may still fail.
StoreOutcome Storage::Store(const NewReport& report, int64_t* id, std::string* error) {
  bool repeat = false;
  const ProcessedReport& processed = report.processed;
  // Joins at most kSignatureFrames names for display: "f", "g" and "h" become "f < g < h". The
  // group is matched by its signature, not by this text.
  std::string functions;
  for (size_t i = 0; i < processed.signature.functions.size() && i < kSignatureFrames; ++i) {
    functions += (i ? " < " : "") + processed.signature.functions[i];
  }
  const bool stored = database_->InTransaction(
      [&](Connection& connection, std::string* error) {
        // The group's row is updated in place, so collectors that count into
        // one group at once each add their one.
        std::vector<Row> group;
        // One statement either creates the group with a count of 1 or adds 1 to the existing one,
        // and returns its id in both cases. The received time is passed once as $6 for both ends
        // of the span, and reports may arrive out of order: with a span of 100 to 200, a report
        // from 150 changes neither end, one from 250 moves last_seen and one from 50 moves
        // first_seen.
        if (!connection.Run(
                "INSERT INTO crash_groups (signature, exception_kind, module, module_offset, functions,"
                " report_count, first_seen, last_seen) VALUES ($1, $2, $3, $4, $5, 1, $6, $6)"
                " ON CONFLICT (signature) DO UPDATE SET report_count = crash_groups.report_count + 1,"
                " first_seen = CASE WHEN excluded.first_seen < crash_groups.first_seen"
                " THEN excluded.first_seen ELSE crash_groups.first_seen END,"
                " last_seen = CASE WHEN excluded.last_seen > crash_groups.last_seen"
                " THEN excluded.last_seen ELSE crash_groups.last_seen END RETURNING id",
                {Signature(processed.signature), processed.signature.exceptionKind, processed.signature.module,
                 Str(static_cast<int64_t>(processed.signature.offset)), functions, Str(report.received)},
                &group, error)) {
          return false;
        }
        // Kept as text because it goes straight back to the database as a parameter.
        const std::string groupId = Text(group.at(0).at(0));
        // The unique report id decides between two collectors given one
        // report: the second finds the first's row and changes nothing.
        std::vector<Row> inserted;
        // stored_bytes is the archive plus its unpacked files, so a 10 KB archive that unpacks to
        // 50 KB counts as 60 KB towards the limit in ReportsToExpire.
        if (!connection.Run(
                "INSERT INTO reports (report_id, group_id, received, folder, archive_bytes, stored_bytes,"
                " readable, problem, os, cpu, version, details) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
                " $10, $11, $12) ON CONFLICT (report_id) DO NOTHING RETURNING id",
                {report.reportId, groupId, Str(report.received), report.folder, Str(report.archiveBytes),
                 Str(report.archiveBytes + static_cast<int64_t>(processed.unpackedBytes)),
                 processed.readable ? "1" : "0", processed.problem, processed.os, processed.cpu, processed.version,
                 JsonText(processed.details)},
                &inserted, error)) {
          return false;
        }
        // DO NOTHING returns no row on a conflict, so an empty result means the report id was
        // there before.
        if (inserted.empty()) {
          repeat = true;
          return false;  // rolls the group's count back
        }
        *id = Number(inserted[0][0]);
        // An unknown version is left out instead of being listed as an empty one. The primary key
        // over group and version keeps a single row per pair, however many reports share it.
        if (!processed.version.empty() &&
            !connection.Run("INSERT INTO group_versions (group_id, version) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                            {groupId, processed.version}, nullptr, error)) {
          return false;
        }
        // The same for the operating system.
        if (!processed.os.empty() &&
            !connection.Run("INSERT INTO group_systems (group_id, os) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                            {groupId, processed.os}, nullptr, error)) {
          return false;
        }
        return true;
      },
      error);
  // Checked first, because the transaction returns false for a repeat just as it does for a
  // failure.
  if (repeat) return StoreOutcome::kRepeat;
  return stored ? StoreOutcome::kStored : StoreOutcome::kFailed;
}

// Fills versions and systems of groups already read, with one query for each kind of list instead
// of two per group. The early return matters: with no groups the statement would contain "IN ()",
// which PostgreSQL rejects.
bool Storage::ReadGroupLists(std::vector<GroupRecord>& groups, std::string* error) {
  if (groups.empty()) return true;
  // Points into the caller's vector, which therefore must not grow or shrink while this map is in
  // use.
  std::map<int64_t, GroupRecord*> byId;
  std::string ids;
  for (auto& group : groups) {
    byId[group.id] = &group;
    ids += (ids.empty() ? "" : ",") + Str(group.id);  // numbers the database gave
  }
  std::vector<Row> rows;
  if (!database_->Run("SELECT group_id, version FROM group_versions WHERE group_id IN (" + ids +
                          ") ORDER BY version",
                      {}, &rows, error)) {
    return false;
  }
  // The lookup cannot miss, since the query asks for no other ids than those put into the map. A
  // missing one would give a null pointer here.
  for (const Row& row : rows) byId[Number(row[0])]->versions.push_back(Text(row[1]));
  // Still holds the version rows, which must not be taken for systems.
  rows.clear();
  if (!database_->Run("SELECT group_id, os FROM group_systems WHERE group_id IN (" + ids + ") ORDER BY os", {},
                      &rows, error)) {
    return false;
  }
  for (const Row& row : rows) byId[Number(row[0])]->systems.push_back(Text(row[1]));
  return true;
}

std::optional<std::vector<GroupRecord>> Storage::Groups(GroupOrder order, int limit, std::string* error) {
  std::vector<Row> rows;
  // The id as last key makes the order complete, so groups with equal times or counts do not swap
  // places between calls and the limit cuts at the same point.
  const std::string orderBy =
      order == GroupOrder::kNewest ? "last_seen DESC, id DESC" : "report_count DESC, last_seen DESC, id DESC";
  if (!database_->Run(std::string("SELECT ") + kGroupColumns + " FROM crash_groups ORDER BY " + orderBy +
                          " LIMIT " + Str(limit),
                      {}, &rows, error)) {
    return std::nullopt;
  }
  std::vector<GroupRecord> groups;
  for (const Row& row : rows) groups.push_back(GroupOf(row));
  if (!ReadGroupLists(groups, error)) return std::nullopt;
  return groups;
}

// Empties the error when there is no such group, so a caller tells "not found" from a failed query
// by whether the error has text. Report below does the same.
std::optional<GroupRecord> Storage::Group(int64_t id, std::string* error) {
  std::vector<Row> rows;
  if (!database_->Run(std::string("SELECT ") + kGroupColumns + " FROM crash_groups WHERE id = $1", {Str(id)}, &rows,
                      error)) {
    return std::nullopt;
  }
  if (rows.empty()) {
    error->clear();
    return std::nullopt;
  }
  std::vector<GroupRecord> groups = {GroupOf(rows[0])};
  if (!ReadGroupLists(groups, error)) return std::nullopt;
  return groups[0];
}

std::optional<std::vector<ReportRecord>> Storage::ReportsOfGroup(int64_t groupId, int limit, std::string* error) {
  std::vector<Row> rows;
  if (!database_->Run(std::string("SELECT ") + kReportListColumns +
                          " FROM reports WHERE group_id = $1 ORDER BY received DESC, id DESC LIMIT " + Str(limit),
                      {Str(groupId)}, &rows, error)) {
    return std::nullopt;
  }
  std::vector<ReportRecord> reports;
  for (const Row& row : rows) reports.push_back(ReportOf(row, false));
  return reports;
}

std::optional<ReportRecord> Storage::Report(int64_t id, std::string* error) {
  std::vector<Row> rows;
  if (!database_->Run(std::string("SELECT ") + kReportColumns + " FROM reports WHERE id = $1", {Str(id)}, &rows,
                      error)) {
    return std::nullopt;
  }
  if (rows.empty()) {
    error->clear();
    return std::nullopt;
  }
  return ReportOf(rows[0], true);
}

// The first number is the sum over the groups and the second the part of it in groups of
// kUnreadableKind. An aggregate without GROUP BY gives one row even for an empty table, and
// COALESCE makes its NULL sums 0.
std::optional<std::pair<int64_t, int64_t>> Storage::Totals(std::string* error) {
  std::vector<Row> rows;
  // From the groups' counts: a count of the reports' rows reads them all.
  if (!database_->Run("SELECT COALESCE(SUM(report_count), 0), COALESCE(SUM(CASE WHEN exception_kind = $1"
                      " THEN report_count ELSE 0 END), 0) FROM crash_groups",
                      {std::string(kUnreadableKind)}, &rows, error)) {
    return std::nullopt;
  }
  return std::make_pair(Number(rows.at(0).at(0)), Number(rows.at(0).at(1)));
}

// Age comes before size. As long as a call finds reports older than `before`, it returns just
// those, and the size limit is looked at by a later call that finds none. The caller has to remove
// the files and call MarkFilesRemoved, or the next call returns the same reports again.
std::optional<std::vector<ReportRecord>> Storage::ReportsToExpire(int64_t before, int64_t maxBytes,
                                                                  std::string* error) {
  std::vector<Row> rows;
  // Old reports first, a batch at a time.
  if (!database_->Run(std::string("SELECT ") + kReportListColumns +
                          " FROM reports WHERE files_removed = 0 AND received < $1 ORDER BY received, id LIMIT 1000",
                      {Str(before)}, &rows, error)) {
    return std::nullopt;
  }
  std::vector<ReportRecord> expired;
  for (const Row& row : rows) expired.push_back(ReportOf(row, false));
  // Also the way out when no size limit is set.
  if (maxBytes <= 0 || !expired.empty()) return expired;
  rows.clear();
  if (!database_->Run("SELECT COALESCE(SUM(stored_bytes), 0) FROM reports WHERE files_removed = 0", {}, &rows,
                      error)) {
    return std::nullopt;
  }
  // Example: files of 40, 30 and 50 bytes, oldest first, with a limit of 60 give 120 - 60 = 60
  // over. Taking the first leaves 20 over, taking the second leaves -10, and the loop stops with
  // the 50-byte report kept.
  int64_t over = Number(rows.at(0).at(0)) - maxBytes;
  if (over <= 0) return expired;
  rows.clear();
  // At most 1000 rows are looked at, so a large excess takes several calls.
  if (!database_->Run(std::string("SELECT ") + kReportListColumns +
                          " FROM reports WHERE files_removed = 0 ORDER BY received, id LIMIT 1000",
                      {}, &rows, error)) {
    return std::nullopt;
  }
  for (const Row& row : rows) {
    if (over <= 0) break;
    expired.push_back(ReportOf(row, false));
    over -= expired.back().storedBytes;
  }
  return expired;
}

// The row remains, so the report can still be shown and its group's count stands.
bool Storage::MarkFilesRemoved(int64_t id, std::string* error) {
  return database_->Run("UPDATE reports SET files_removed = 1 WHERE id = $1", {Str(id)}, nullptr, error);
}

}  // namespace crash::collector
