// The one SQL interface the collector's storage speaks, with an embedded
// SQLite and a PostgreSQL server behind it. Statements use $1, $2, ... for
// their parameters and get every value back as text (or null).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crash::collector {

using Field = std::optional<std::string>;
using Row = std::vector<Field>;

enum class Dialect { kSqlite, kPostgres };

// One connection; used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  // Runs one statement; its result rows (if any) go to `rows`. False with the
  // database's message in `error`.
  virtual bool Run(const std::string& sql, const std::vector<Field>& params, std::vector<Row>* rows,
                   std::string* error) = 0;
  // Starts a transaction that takes the write lock at once (SQLite), so two
  // writers never deadlock on an upgrade.
  virtual bool Begin(std::string* error) = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual Dialect dialect() const = 0;
  // Runs `work` on a connection of its own; the connection is back in the
  // pool afterwards.
  virtual bool WithConnection(const std::function<bool(Connection&)>& work, std::string* error) = 0;

  // Runs `work` in one transaction on one connection: committed when it
  // returns true, rolled back otherwise.
  bool InTransaction(const std::function<bool(Connection&, std::string*)>& work, std::string* error);
  // One statement on any connection.
  bool Run(const std::string& sql, const std::vector<Field>& params, std::vector<Row>* rows, std::string* error);
};

// "sqlite" databases live in a file; PostgreSQL ones are named by a
// connection URI ("postgresql://...").
std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string* error);
std::unique_ptr<Database> OpenPostgres(const std::string& uri, size_t connections, std::string* error);

}  // namespace crash::collector
