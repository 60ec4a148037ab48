/*
 * Opens MySQL connections and pools through tolm_sql under this library's log targets and wraps
 * the results in its own types; a failed open goes back to the caller as its error.
 */
#include "zel_revev/db_helper/revev_sql.h"

namespace zel_revev::db_helper {

Task<RevevSqlConnection> RevevSqlConnection::connect(MysqlConnectOptions options) {
  HALVO_CO_TRY(auto c, co_await tolm_sql::Connection::connect(std::move(options), kRevevLogTargets));
  co_return RevevSqlConnection(std::move(c));
}

Task<RevevSqlPool> RevevSqlPool::open(MysqlConnectOptions options, uint32_t max_connections) {
  PoolSettings s;
  s.max_connections = max_connections;
  co_return co_await open(std::move(options), s);
}

Task<RevevSqlPool> RevevSqlPool::open(MysqlConnectOptions options, PoolSettings settings) {
  HALVO_CO_TRY(auto handle, co_await tolm_sql::PoolHandle::open(std::move(options), settings, kRevevLogTargets));
  co_return RevevSqlPool(std::move(handle));
}

Task<RevevSqlConnection> RevevSqlPool::get_conn() const {
  // The qualified name is needed: a plain get_conn() would find this method and recurse.
  HALVO_CO_TRY(auto c, co_await tolm_sql::PoolHandle::get_conn());
  co_return RevevSqlConnection(std::move(c));
}

}  // namespace zel_revev::db_helper
