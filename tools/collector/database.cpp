/*
 * Builds transactions and single statements on WithConnection, which each dialect supplies.
 */
#include "tools/collector/database.h"

namespace crash::collector {

bool Database::InTransaction(const std::function<bool(Connection&, std::string*)>& work, std::string* error) {
  return WithConnection(
      [&](Connection& connection) {
        if (!connection.Begin(error)) return false;
        std::string ignored;
        // work fills error itself; the rollback's own message goes to ignored so that it can't
        // overwrite the real cause. A failed COMMIT is rolled back too, lest the connection return
        // to the pool inside an open transaction.
        if (!work(connection, error)) {
          connection.Run("ROLLBACK", {}, nullptr, &ignored);
          return false;
        }
        if (!connection.Run("COMMIT", {}, nullptr, error)) {
          connection.Run("ROLLBACK", {}, nullptr, &ignored);
          return false;
        }
        return true;
      },
      error);
}

bool Database::Run(const std::string& sql, const std::vector<Field>& params, std::vector<Row>* rows,
                   std::string* error) {
  return WithConnection([&](Connection& connection) { return connection.Run(sql, params, rows, error); }, error);
}

}  // namespace crash::collector
