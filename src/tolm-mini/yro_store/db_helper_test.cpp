/*
 * Runs the pool and its connections against a real test database: error codes and messages,
 * transactions, waiting for a free connection and replacing a dead one. Each test makes its own
 * database, does its SQL in a coroutine under run_coro and checks the returned result outside.
 * Inside the coroutine only EXPECT macros are used, because the ASSERT ones expand to a plain
 * return, which a coroutine may not contain. Assigning an empty SqlConnection gives a connection
 * back at a chosen moment, and several checks depend on that order.
 */
#include "tolm_mini/yro_store/db_helper.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "tolm_base/log/log.h"
#include "yro_store/test_util.h"

namespace tolm_mini::yro_store::db_helper {
namespace {

using test::open_pool;
using test::run_coro;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// Log targets the captured lines are looked up under: statement texts at debug level under kDb,
// SQL errors under kStore.
constexpr std::string_view kDb = "tolm_mini::yro_store::db_helper";
constexpr std::string_view kStore = "tolm_mini::yro_store";

// Reads how many COMMIT statements this session has run. The counter belongs to the session, so
// two readings compare only on the same connection. The server gives the value as text, hence the
// conversion.
Task<int64_t> com_commit(SqlConnection& c) {
  HALVO_CO_TRY(auto row, co_await c.query_one(Statement("SHOW SESSION STATUS LIKE 'Com_commit'")));
  HALVO_CO_TRY(auto v, row.get_text("Value"));
  co_return std::stoll(v);
}

TEST(SqlPoolTest, StatementsErrorsAndTransactionsOnTheSharedPool) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  ScopedCapture cap;
  const std::string sel = "select id from t where id = ?";
  const std::string ins = "insert into t (id, u, n) values (?, ?, ?)";
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    HALVO_CO_CHECK(co_await c.execute_sql(
        Statement("create table t (id varchar(45) primary key, u varchar(45) unique, n bigint not null)")));
    // Without a transaction commit and rollback send nothing.
    HALVO_CO_TRY(int64_t before, co_await com_commit(c));
    HALVO_CO_CHECK(co_await c.commit_transaction());
    HALVO_CO_CHECK(co_await c.rollback_transaction());
    HALVO_CO_TRY(int64_t after, co_await com_commit(c));
    EXPECT_EQ(after, before);

    HALVO_CO_TRY(auto none, co_await c.query_all(sql_stmt(sel, std::string("zz"))));
    EXPECT_TRUE(none.empty());
    // Having no row is an error for query_one but a plain empty list for query_all. It is an
    // expected outcome, so nothing may be logged as an error for it.
    auto missing = co_await c.query_one(sql_stmt(sel, std::string("zz")));
    EXPECT_EQ(missing.error().code(), HalvoErrorCode::NotFound);
    EXPECT_EQ(missing.error().msg(), "not found, [274 " + sel + "]");
    EXPECT_FALSE(cap->contains(LogLevel::Error, kStore, "not found"));

    HALVO_CO_CHECK(co_await c.execute_sql(sql_stmt(ins, std::string("a"), std::string("one"), int64_t{1})));
    // Only the id clashes here, as u is new, so this covers the primary key. The clash on the
    // unique column u comes later, inside the transaction.
    auto dup_key = co_await c.execute_sql(sql_stmt(ins, std::string("a"), std::string("two"), int64_t{1}));
    EXPECT_EQ(dup_key.error().code(), HalvoErrorCode::AlreadyExists);
    EXPECT_EQ(dup_key.error().msg().rfind("sql error: ", 0), 0u);
    EXPECT_NE(dup_key.error().msg().find(" info:[257 " + ins + "]"), std::string::npos) << dup_key.error().msg();
    EXPECT_TRUE(cap->contains(LogLevel::Error, kStore, "sql error: "));
    EXPECT_FALSE(cap->contains(LogLevel::Error, "zel_revev", "sql error: "));
    // A default SqlValue binds NULL, which column n refuses. That is a constraint failure too, but
    // it must not be reported as AlreadyExists, which insert code may take as harmless.
    auto not_null = co_await c.execute_sql(sql_stmt(ins, std::string("b"), std::string("two"), SqlValue()));
    EXPECT_EQ(not_null.error().code(), HalvoErrorCode::SqliteError) << not_null.error().to_string();

    HALVO_CO_CHECK(co_await c.begin_transaction());
    auto in_trans = co_await c.query_one(sql_stmt(sel, std::string("zz")));
    // The number before the statement text depends on the transaction state: the same select gives
    // 274 outside and 281 inside, the insert 257 and 264.
    EXPECT_EQ(in_trans.error().msg(), "not found, [281 " + sel + "]");
    // The id is new and only u repeats the value of row a. The failed insert undoes just itself,
    // so the transaction stays open for the next one.
    auto dup_unique = co_await c.execute_sql(sql_stmt(ins, std::string("c"), std::string("one"), int64_t{1}));
    EXPECT_EQ(dup_unique.error().code(), HalvoErrorCode::AlreadyExists);
    EXPECT_NE(dup_unique.error().msg().find(" info:[264 " + ins + "]"), std::string::npos);
    // A second begin rolls the first transaction back.
    HALVO_CO_CHECK(co_await c.execute_sql(sql_stmt(ins, std::string("first"), std::string("f"), int64_t{1})));
    HALVO_CO_CHECK(co_await c.begin_transaction());
    // This commits the second, empty transaction. A bare START TRANSACTION in MySQL commits
    // whatever is open, so without the rollback sent first the row would be found below.
    HALVO_CO_CHECK(co_await c.commit_transaction());
    HALVO_CO_TRY(auto kept, co_await c.query_all(sql_stmt(sel, std::string("first"))));
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(cap->contains(LogLevel::Debug, kDb, "sql " + ins));
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Drops a connection in the middle of a transaction and shows that the next holder gets it with
// the transaction closed and the insert undone. With a limit of one connection, the second
// get_conn has to wait for that same slot.
TEST(SqlPoolTest, DroppedTransactionLeavesNothingAndTheConnectionReturns) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  tolm_sql::PoolSettings settings;
  settings.max_connections = 1;
  auto r = run_coro([&]() -> Task<SqlRow> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db, settings));
    {
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      HALVO_CO_CHECK(co_await c.execute_sql(Statement("create table t (id varchar(45) primary key)")));
      HALVO_CO_CHECK(co_await c.begin_transaction());
      HALVO_CO_CHECK(co_await c.execute_sql(sql_stmt("insert into t (id) values (?)", std::string("lost"))));
      // The single connection is still held by c here, so none is idle.
      EXPECT_EQ(pool.info().idle, 0u);
    }
    // One connection only: this waits until the rollback gave it back.
    HALVO_CO_TRY(auto again, co_await pool.get_conn());
    // The @@in_transaction variable of MariaDB reads 1 while a transaction is open, so 0 for both
    // columns means it was ended and its row undone. The result is kept whole, errors included,
    // and judged after the run.
    auto row = co_await again.query_one(Statement("select @@in_transaction as open_trans, (select count(*) from t) as n"));
    // Released by hand so that the idle count can be read while the pool still exists.
    again = SqlConnection();
    EXPECT_EQ(pool.info().idle, 1u);
    co_return row;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r->get_i64("open_trans"), 0);
  EXPECT_EQ(*r->get_i64("n"), 0);
}

// Holds the only connection so that a second request runs into the one second limit, then checks
// the error text and that the pool still works.
TEST(SqlPoolTest, GetConnFailureNamesTheUrlWithoutPassword) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  tolm_sql::PoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = std::chrono::seconds(1);
  auto r = run_coro([&]() -> Task<SqlConnection> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db, settings));
    HALVO_CO_TRY(auto held, co_await pool.get_conn());
    auto timed_out = co_await pool.get_conn();
    // The waiter that gave up costs the pool no slot.
    held = SqlConnection();
    // Kept as a result instead of leaving the coroutine on failure, so that the timeout error is
    // still the one handed out for the checks below.
    auto again = co_await pool.get_conn();
    EXPECT_TRUE(again.ok()) << again.error().to_string();
    co_return timed_out;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::SqliteError);
  // The @ must follow the user name directly, which leaves no room for a password between them.
  EXPECT_NE(r.error().msg().find(fmt::format(" info:[180 mysql://{}@", params.user)), std::string::npos)
      << r.error().msg();
  EXPECT_EQ(r.error().msg().find(params.password), std::string::npos);
}

// A connection that died while idle is found out at hand-out (by its ping
// after a long idle time, or because its socket shows the server closed it)
// and opened anew in place, in the same hop as the statement.
TEST(SqlPoolTest, CheckedConnectionIsReopenedWhenItDiedIdle) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // With 0 a ping is due at every hand-out. With 30 seconds the connection is idle far too briefly
  // for one, so its death has to be noticed without the ping.
  for (int ping_after : {0, 30}) {
    SCOPED_TRACE(ping_after);
    tolm_sql::PoolSettings settings;
    settings.max_connections = 2;
    settings.ping_after_idle = std::chrono::seconds(ping_after);
    auto r = run_coro([&]() -> Task<int64_t> {
      HALVO_CO_TRY(auto pool, co_await open_pool(db, settings));
      int64_t victim = 0;
      {
        HALVO_CO_TRY(auto held, co_await pool.get_conn());
        // The same text runs again on the reopened connection, with 1 bound here and 2 there, so a
        // statement handle kept from the dead connection would show up as a failure.
        HALVO_CO_TRY(auto row, co_await held.query_one(sql_stmt("select connection_id() as id, ? as x", int64_t{1})));
        HALVO_CO_TRY(victim, row.get_i64("id"));
        // A second connection is needed to kill the first, hence the limit of two. As killer is
        // declared later, it would be destroyed before held at the end of the scope, so held is
        // released by hand.
        HALVO_CO_TRY(auto killer, co_await pool.get_conn());
        HALVO_CO_CHECK(co_await killer.execute_sql(Statement(fmt::format("KILL {}", victim))));
        // The victim goes back first, so it is the next one handed out.
        held = SqlConnection();
      }
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      // The cached statement of the dead connection is gone with it.
      HALVO_CO_TRY(auto row, co_await c.query_one(sql_stmt("select connection_id() as id, ? as x", int64_t{2})));
      HALVO_CO_TRY(int64_t now_id, row.get_i64("id"));
      EXPECT_EQ(*row.get_i64("x"), 2);
      // The server gives each connection its own id, so a different one proves that the connection
      // was opened anew.
      EXPECT_NE(now_id, victim);
      co_return now_id;
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_GT(*r, 0);
  }
}

// A statement that is never sent twice (any but a query) still finds out,
// by the look at its socket, that the server closed a connection while it
// sat idle for the look's time, and runs on a new one.
TEST(SqlPoolTest, AnIdleConnectionTheServerClosedIsOpenedAnewBeforeAnyStatement) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  tolm_sql::PoolSettings settings;
  settings.max_connections = 2;
  // Zero makes the look at the socket due at once, so the test need not let the connection sit
  // idle.
  settings.peek_after_idle = std::chrono::milliseconds(0);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db, settings));
    int64_t victim = 0;
    {
      HALVO_CO_TRY(auto held, co_await pool.get_conn());
      HALVO_CO_TRY(auto row, co_await held.query_one(Statement("select connection_id() as id")));
      HALVO_CO_TRY(victim, row.get_i64("id"));
      HALVO_CO_TRY(auto killer, co_await pool.get_conn());
      HALVO_CO_CHECK(co_await killer.execute_sql(Statement(fmt::format("KILL {}", victim))));
      // The victim's server thread is gone, and its socket closed, before
      // the victim is handed out again.
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer pause(ex);
      bool gone = false;
      // KILL returns before the thread has ended, so the process list is polled until the id is
      // gone. The bound is 200 rounds with 10 ms pauses, about two seconds plus the queries; after
      // that the check below fails instead of the test hanging.
      for (int i = 0; i < 200 && !gone; ++i) {
        Statement st(fmt::format("select count(*) as n from information_schema.processlist where id = {}", victim));
        HALVO_CO_TRY(auto left, co_await killer.query_one(std::move(st)));
        HALVO_CO_TRY(int64_t n, left.get_i64("n"));
        gone = n == 0;
        if (!gone) {
          pause.expires_after(std::chrono::milliseconds(10));
          // Waiting on the timer suspends the coroutine and leaves its executor free, where a
          // sleep would block the thread.
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
      }
      EXPECT_TRUE(gone);
      held = SqlConnection();
    }
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    // A SET is not a query, so a lost connection must be found before it is sent. User variables
    // live in the session, so reading 9 back shows that both statements ran on the same new
    // connection.
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("set @after = 9")));
    HALVO_CO_TRY(auto row, co_await c.query_one(Statement("select connection_id() as id, @after as a")));
    EXPECT_NE(*row.get_i64("id"), victim);
    EXPECT_EQ(*row.get_i64("a"), 9);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::yro_store::db_helper
