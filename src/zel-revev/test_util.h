#pragma once
// Test helpers: run a coroutine to its end on a fresh io_context, and the
// connection options of the per-test database.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <utility>

#include "tolm_test/test_db.h"
#include "zel_revev/db_helper/revev_sql.h"

namespace zel_revev::test {

// f is a coroutine lambda; it is handed to co_spawn as itself.
template <class F>
auto run_coro(F f) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(f), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

inline db_helper::MysqlConnectOptions db_options(const tolm_test::TestDatabase& db, bool with_database = true) {
  db_helper::MysqlConnectOptions o;
  o.host = db.params().host;
  o.port = db.params().port;
  o.user = db.params().user;
  o.password = db.params().password;
  if (with_database) o.database = db.name();
  return o;
}

}  // namespace zel_revev::test
