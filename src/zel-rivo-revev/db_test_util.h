/*
 * Opens a pool on the test database, creates a MysqlStore over it and sets the device as its stack
 * handle before returning it; a failed open or create returns its error instead.
 */
#pragma once
// A miner store on the per-test database, as the MetaStore the miner holds.

#include "test_util.h"
#include "tolm_test/db_options.h"
#include "zel_revev/db_helper/revev_sql.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_rivo_revev/meta_store/meta_store.h"

namespace zel_rivo_revev::test {

using tolm_test::db_options;

inline boost::asio::awaitable<tolm_base::HalvoResult<std::shared_ptr<zel_revev::mysql_store::MysqlStore>>> open_store(
    const tolm_test::TestDatabase& db, ObjectId device) {
  HALVO_CO_TRY(auto main, co_await zel_revev::db_helper::RevevSqlPool::open(db_options(db), 8));
  // The second pool argument is left empty, so the store gets only the main pool.
  std::optional<zel_revev::db_helper::RevevSqlPool> none;
  HALVO_CO_TRY(auto store, co_await zel_revev::mysql_store::MysqlStore::create(std::move(main), std::move(none)));
  store->set_stack_handle(device);
  co_return store;
}

}  // namespace zel_rivo_revev::test
