/*
 * Takes a connection from the underlying pool handle, passing on its failure, and wraps it as
 * SqlConnection.
 */
#include "tolm_mini/yro_store/db_helper.h"

namespace tolm_mini::yro_store::db_helper {

Task<SqlConnection> SqlPool::get_conn() const {
  HALVO_CO_TRY(auto c, co_await tolm_sql::PoolHandle::get_conn());
  co_return SqlConnection(std::move(c));
}

}  // namespace tolm_mini::yro_store::db_helper
