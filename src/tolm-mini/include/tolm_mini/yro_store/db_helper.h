#pragma once
// The object stack's handle on the shared SQL layer (tolm_sql). The stack is
// given the miner's pool and makes its SqlPool from it: the same connections,
// logged under tolm_mini::yro_store::db_helper (statements, the pool) and
// tolm_mini::yro_store (SQL errors).

#include "tolm_sql/pool.h"

namespace tolm_mini::yro_store {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

inline constexpr tolm_sql::LogTargets kYroStoreLogTargets{"tolm_mini::yro_store::db_helper", "tolm_mini::yro_store"};

// Client error to HalvoError, logged under tolm_mini::yro_store (see tolm_sql).
inline HalvoError map_sql_error(tolm_sql::MysqlClientError error, std::string_view info) {
  return tolm_sql::map_sql_error(std::move(error), info, kYroStoreLogTargets.error);
}

}  // namespace tolm_mini::yro_store

namespace tolm_mini::yro_store::db_helper {

using tolm_sql::ExecResult;
using tolm_sql::SqlBytes;
using tolm_sql::sql_stmt;
using tolm_sql::SqlRow;
using tolm_sql::SqlValue;
using tolm_sql::Statement;
using tolm_sql::Task;

class SqlConnection : public tolm_sql::Connection {
 public:
  SqlConnection() = default;
  explicit SqlConnection(tolm_sql::Connection c) : tolm_sql::Connection(std::move(c)) {}
};

// Cheap to copy; copies share the pool.
class SqlPool : public tolm_sql::PoolHandle {
 public:
  SqlPool() = default;
  // A handle on `shared` (the miner's pool): same connections, our targets.
  explicit SqlPool(const tolm_sql::PoolHandle& shared) : tolm_sql::PoolHandle(shared.with_targets(kYroStoreLogTargets)) {}

  Task<SqlConnection> get_conn() const;
};

}  // namespace tolm_mini::yro_store::db_helper
