// The embedded database: one SQLite file in write-ahead-log mode, every commit
// synced to disk before it returns. One connection, one user at a time: the
// collector's writes are short and SQLite has one writer anyway.
#include <sqlite3.h>

#include <mutex>

#include "tools/collector/database.h"

namespace crash::collector {
namespace {

// SQLite numbers its parameters ?1, ?2, ...; the shared statements say $1.
std::string SqliteParameters(const std::string& sql) {
  // Every $ is replaced, even inside a quoted literal, so statements must keep $ out of their
  // text. Bound values are not touched.
  std::string out = sql;
  for (char& c : out) {
    if (c == '$') c = '?';
  }
  return out;
}

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  // Accepts null, which sqlite3_open_v2 leaves behind when it has no memory for a handle.
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  bool Run(const std::string& sql, const std::vector<Field>& params, std::vector<Row>* rows,
           std::string* error) override {
    sqlite3_stmt* raw = nullptr;
    // Only the first statement of the text is compiled and anything after it is ignored, so each
    // Run takes one statement.
    if (sqlite3_prepare_v2(db_, SqliteParameters(sql).c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
    Statement statement(raw);
    for (size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it copy the bytes, and one value
      // more than the statement has parameters is an error.
      const int result = params[i] ? sqlite3_bind_text(raw, index, params[i]->data(),
                                                       static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                                   : sqlite3_bind_null(raw, index);
      if (result != SQLITE_OK) {
        *error = sqlite3_errmsg(db_);
        return false;
      }
    }
    for (;;) {
      const int step = sqlite3_step(raw);
      if (step == SQLITE_DONE) return true;
      if (step != SQLITE_ROW) {
        *error = sqlite3_errmsg(db_);
        return false;
      }
      // Unwanted rows are still stepped through, since the statement is complete only at
      // SQLITE_DONE.
      if (!rows) continue;
      Row row;
      const int columns = sqlite3_column_count(raw);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          // The text is fetched before its length because fetching may convert the value: the
          // integer 42 becomes "42", and the length is then 2.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, c))));
        }
      }
      rows->push_back(std::move(row));
    }
  }

  // Takes the write lock at once. A plain BEGIN that reads first can be refused when it later
  // turns to writing, and waiting does not help there.
  bool Begin(std::string* error) override { return Run("BEGIN IMMEDIATE", {}, nullptr, error); }

 private:
  sqlite3* db_;
};

class SqliteDatabase : public Database {
 public:
  explicit SqliteDatabase(std::unique_ptr<SqliteConnection> connection) : connection_(std::move(connection)) {}
  Dialect dialect() const override { return Dialect::kSqlite; }
  bool WithConnection(const std::function<bool(Connection&)>& work, std::string*) override {
    // Held for the whole of work, which keeps transactions apart and makes up for
    // SQLITE_OPEN_NOMUTEX. The mutex is not recursive, so work must not call WithConnection again.
    std::lock_guard<std::mutex> guard(lock_);
    return work(*connection_);
  }

 private:
  std::mutex lock_;
  std::unique_ptr<SqliteConnection> connection_;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto connection = std::make_unique<SqliteConnection>(db);  // closes it on every path
  if (opened != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    return nullptr;
  }
  // Waits up to 30 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 30000);
  std::vector<Row> mode;
  // FULL: a commit is on disk when it returns, which the upload's answer promises.
  if (!connection->Run("PRAGMA journal_mode=WAL", {}, &mode, error) ||
      !connection->Run("PRAGMA synchronous=FULL", {}, nullptr, error) ||
      !connection->Run("PRAGMA foreign_keys=ON", {}, nullptr, error)) {
    *error = "cannot set up " + path + ": " + *error;
    return nullptr;
  }
  if (mode.empty() || !mode[0][0] || *mode[0][0] != "wal") {
    *error = "cannot set up " + path + ": the write-ahead log is not available";
    return nullptr;
  }
  return std::make_unique<SqliteDatabase>(std::move(connection));
}

}  // namespace crash::collector
