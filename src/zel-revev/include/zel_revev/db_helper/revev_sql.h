#pragma once
// The miner's handle on the shared SQL layer (tolm_sql): the pool and its
// connections, logging under zel_revev::db_helper (statements, the pool) and
// zel_revev (SQL errors).
//
//   HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(options, 300));
//   HALVO_CO_TRY(auto conn, co_await pool.get_conn());
//   HALVO_CO_TRY(auto row, co_await conn.query_one(Statement("select ...", {id})));

#include "tolm_sql/pool.h"

namespace zel_revev::db_helper {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_sql::ExecResult;
using tolm_sql::is_loopback_host;
using tolm_sql::kDefaultIoTimeout;
using tolm_sql::parse_ssl_mode;
using tolm_sql::SslMode;
using tolm_sql::MysqlClientError;
using tolm_sql::MysqlConnectOptions;
using tolm_sql::PoolSettings;
using tolm_sql::split_host_port;
using tolm_sql::SqlBytes;
using tolm_sql::sql_info;
using tolm_sql::sql_stmt;
using tolm_sql::SqlRow;
using tolm_sql::SqlValue;
using tolm_sql::Statement;
using tolm_sql::Task;
namespace site = tolm_sql::site;

inline constexpr tolm_sql::LogTargets kRevevLogTargets{"zel_revev::db_helper", "zel_revev"};

// Client error to HalvoError, logged under zel_revev (see tolm_sql).
inline HalvoError map_sql_error(MysqlClientError error, std::string_view info) {
  return tolm_sql::map_sql_error(std::move(error), info, kRevevLogTargets.error);
}

class RevevSqlConnection : public tolm_sql::Connection {
 public:
  RevevSqlConnection() = default;
  explicit RevevSqlConnection(tolm_sql::Connection c) : tolm_sql::Connection(std::move(c)) {}

  // A single connection outside any pool (database creation at start-up).
  static Task<RevevSqlConnection> connect(MysqlConnectOptions options);
};

// A shared pool; copies share it. Waiters are served in request order.
class RevevSqlPool : public tolm_sql::PoolHandle {
 public:
  RevevSqlPool() = default;

  // Opens the pool and makes one connection at once to check the server.
  static Task<RevevSqlPool> open(MysqlConnectOptions options, uint32_t max_connections);
  static Task<RevevSqlPool> open(MysqlConnectOptions options, PoolSettings settings);

  Task<RevevSqlConnection> get_conn() const;

 private:
  explicit RevevSqlPool(tolm_sql::PoolHandle handle) : tolm_sql::PoolHandle(std::move(handle)) {}
};

}  // namespace zel_revev::db_helper
