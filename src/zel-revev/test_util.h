#pragma once
// Test helpers: run a coroutine to its end on a fresh io_context, and the
// connection options of the per-test database.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <utility>

#include "tolm_test/db_options.h"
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

using tolm_test::db_options;

}  // namespace zel_revev::test
