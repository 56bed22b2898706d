// The shared database: a PostgreSQL server reached through libpq, with a small
// pool of connections so requests run side by side. Several collectors may
// use one database; what they must agree on is settled by its constraints.
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tools/collector/database.h"

namespace crash::collector {
namespace {

struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// Trailing newlines go first, so that they do not end up as trailing spaces; "a\nb\n" becomes "a
// b" and a null message becomes an empty string.
std::string OneLine(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

class PostgresConnection : public Connection {
 public:
  explicit PostgresConnection(PGconn* connection) : connection_(connection) {}
  ~PostgresConnection() override { PQfinish(connection_); }

  bool Run(const std::string& sql, const std::vector<Field>& params, std::vector<Row>* rows,
           std::string* error) override {
    // These pointers borrow the text held in params, which outlives the call. A null pointer is
    // sent as SQL NULL, while an empty string stays an empty value.
    std::vector<const char*> values;
    for (const Field& p : params) values.push_back(p ? p->c_str() : nullptr);
    // Without types the server infers each parameter's own; without lengths and formats every
    // value is text that ends at its first zero byte. The final 0 asks for text results too.
    Result result(PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0));
    // libpq returns no result at all when memory runs out or the command could not be sent; the
    // reason is then kept on the connection.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      *error = OneLine(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_));
      return false;
    }
    if (!rows) return true;
    const int count = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    for (int r = 0; r < count; ++r) {
      Row row;
      for (int c = 0; c < columns; ++c) {
        // PQgetvalue gives an empty string for NULL, so only this test tells the two apart.
        if (PQgetisnull(result.get(), r, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                       static_cast<size_t>(PQgetlength(result.get(), r, c))));
        }
      }
      rows->push_back(std::move(row));
    }
    return true;
  }

  bool Begin(std::string* error) override { return Run("BEGIN", {}, nullptr, error); }
  // This is libpq's last known state and asks the server nothing, so a dropped connection shows
  // only after a command on it has failed.
  bool Healthy() const { return PQstatus(connection_) == CONNECTION_OK; }
  void Reset() { PQreset(connection_); }

 private:
  PGconn* connection_;
};


class PostgresDatabase : public Database {
 public:
  PostgresDatabase(std::string uri, std::vector<std::unique_ptr<PostgresConnection>> pool)
      : uri_(std::move(uri)), idle_(std::move(pool)) {}
  Dialect dialect() const override { return Dialect::kPostgres; }

  bool WithConnection(const std::function<bool(Connection&)>& work, std::string* error) override {
    std::unique_ptr<PostgresConnection> connection;
    {
      std::unique_lock<std::mutex> guard(lock_);
      // Work must not call WithConnection again: with a pool of one it would wait here for the
      // connection it holds itself.
      returned_.wait(guard, [&] { return !idle_.empty(); });
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    // A connection the server dropped (a restart) is made anew once.
    if (!connection->Healthy()) connection->Reset();
    bool ok = false;
    // The reset may have failed as well. A connection that is still lost goes back to the pool all
    // the same, so the pool keeps its size and the next user tries the reset again.
    if (connection->Healthy()) {
      ok = work(*connection);
    } else {
      *error = "the database connection is lost";
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      idle_.push_back(std::move(connection));
    }
    returned_.notify_one();
    return ok;
  }

 private:
  std::string uri_;
  std::mutex lock_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PostgresConnection>> idle_;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const std::string& uri, size_t connections, std::string* error) {
  std::vector<std::unique_ptr<PostgresConnection>> pool;
  // At least one connection, since an empty pool would leave every WithConnection waiting forever.
  for (size_t i = 0; i < std::max<size_t>(connections, 1); ++i) {
    PGconn* raw = PQconnectdb(uri.c_str());
    // Wrapped before the check because libpq wants PQfinish even for a connection that failed.
    auto connection = std::make_unique<PostgresConnection>(raw);
    if (!connection->Healthy()) {
      *error = "cannot connect to the database: " + OneLine(PQerrorMessage(raw));
      return nullptr;
    }
    std::string ignored;
    connection->Run("SET client_min_messages TO warning", {}, nullptr, &ignored);
    pool.push_back(std::move(connection));
  }
  return std::make_unique<PostgresDatabase>(uri, std::move(pool));
}

}  // namespace crash::collector
