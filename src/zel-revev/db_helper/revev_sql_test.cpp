/*
 * Runs the connection, pool and statement wrappers against a real MySQL-protocol server, then
 * checks split_host_port without one. Each database test makes its own TestDatabase, runs a
 * coroutine through run_coro and checks the returned result outside it. Inside the coroutines the
 * HALVO_CO macros end the run at the first error, which then arrives as the result, so tests that
 * expect an error either let it through or keep it in a plain variable. The numbers 257, 260, 264,
 * 274, 277, 281 and 129 in expected messages are part of the error text and must match exactly.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "test_util.h"
#include "tolm_base/log/log.h"

namespace zel_revev::db_helper {
namespace {

using test::db_options;
using test::run_coro;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// Only id has to be given on insert; the other columns accept null, so tests that care about keys
// alone insert just an id.
Task<void> make_table(RevevSqlConnection& c) {
  HALVO_CO_CHECK(co_await c.execute_sql(
      Statement("create table t (id varchar(45) primary key, n bigint, u bigint unsigned, b longblob, s text)")));
  co_return tolm_base::halvo_ok();
}

TEST(RevevSqlTest, BindsAndReadsEveryValueKind) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // Zero bytes at both ends show that the length is kept, the quotes and the backslash that
  // nothing is escaped or unescaped on the way, and 0xff that the bytes are not treated as UTF-8.
  const std::vector<uint8_t> blob = {0, 1, '\'', '"', '\\', 0xff, 0};
  // Pasted into the statement text, this would close the literal and drop the table; as a bound
  // value it must come back unchanged.
  const std::string hostile = "x'); drop table t; --";
  auto r = run_coro([&]() -> Task<SqlRow> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 4));
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    HALVO_CO_CHECK(co_await make_table(c));
    std::vector<SqlValue> values;
    values.emplace_back(hostile);
    values.emplace_back(int64_t{-5});
    // The largest 64-bit unsigned value, 2^64 - 1, does not fit int64_t, so a path that goes
    // through a signed integer would change it.
    values.emplace_back(uint64_t{18446744073709551615ull});
    values.emplace_back(SqlBytes{blob});
    values.emplace_back(std::string("text"));
    Statement st("insert into t (id, n, u, b, s) values (?, ?, ?, ?, ?)", std::move(values));
    HALVO_CO_TRY(auto ins, co_await c.execute_sql(std::move(st)));
    EXPECT_EQ(ins.rows_affected, 1u);
    HALVO_CO_TRY(auto rows, co_await c.query_all(Statement("select * from t")));
    EXPECT_EQ(rows.size(), 1u);
    // The null column z exists in the row without a value, a different case from a name the row
    // does not have.
    co_return co_await c.query_one(sql_stmt("select id, n, u, b, s, null as z from t where id = ?", hostile));
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r->get_text("id"), hostile);
  EXPECT_EQ(*r->get_i64("n"), -5);
  EXPECT_EQ(*r->get_u64("u"), 18446744073709551615ull);
  EXPECT_EQ(*r->get_bytes("b"), blob);
  EXPECT_EQ(*r->get_text("s"), "text");
  // A null is reported as having no value, and reading it as text is an error rather than an empty
  // string.
  EXPECT_FALSE(r->has_value("z"));
  EXPECT_FALSE(r->get_text("z").ok());
  // The stored -5 has no unsigned form, so the getter refuses it instead of wrapping round to a
  // huge number.
  EXPECT_EQ(r->get_u64("n").error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r->get_text("nope").error().code(), HalvoErrorCode::NotFound);
}

// Which call site an error names, by where the statement ran.
TEST(RevevSqlTest, ErrorsCarryTheirCallSite) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // single picks a direct connection over a pooled one, and in_trans runs the statement inside a
  // transaction. No case sets both, so each message belongs to one call site.
  struct Case {
    const char* name;
    bool single;
    bool in_trans;
    bool duplicate;  // else: a select that finds no row
    HalvoErrorCode code;
    std::string prefix;
  };
  // Both texts also build the expected messages, which carry the statement with its question mark
  // and not the bound value.
  const std::string ins = "insert into t (id) values (?)";
  const std::string sel = "select id from t where id = ?";
  const Case cases[] = {
      {"pooled no row", false, false, false, HalvoErrorCode::NotFound, "not found, [274 " + sel + "]"},
      {"single no row", true, false, false, HalvoErrorCode::NotFound, "not found, [277 " + sel + "]"},
      {"trans no row", false, true, false, HalvoErrorCode::NotFound, "not found, [281 " + sel + "]"},
      {"pooled duplicate", false, false, true, HalvoErrorCode::AlreadyExists, "sql error: "},
      {"single duplicate", true, false, true, HalvoErrorCode::AlreadyExists, "sql error: "},
      {"trans duplicate", false, true, true, HalvoErrorCode::AlreadyExists, "sql error: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedCapture cap;
    auto r = run_coro([&]() -> Task<void> {
      RevevSqlConnection c;
      if (tc.single) {
        HALVO_CO_TRY(auto one, co_await RevevSqlConnection::connect(db_options(db)));
        c = std::move(one);
      } else {
        // The pool object ends with this branch while c is still used below, so a connection must
        // keep working after the pool object it came from is gone.
        HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 2));
        HALVO_CO_TRY(auto pooled, co_await pool.get_conn());
        c = std::move(pooled);
      }
      (void)co_await c.execute_sql(Statement("create table if not exists t (id varchar(45) primary key)"));
      (void)co_await c.execute_sql(Statement("insert ignore into t (id) values ('a')"));
      // This comes after the create table because MySQL commits implicitly on such a statement,
      // which would end the transaction before the statement under test.
      if (tc.in_trans) HALVO_CO_CHECK(co_await c.begin_transaction());
      if (tc.duplicate) {
        // Row 'a' was put there by the setup, so this insert must hit the primary key; 'zz' in the
        // other branch was not inserted, so that select finds nothing. The macro carries the error
        // out as the coroutine's result.
        HALVO_CO_CHECK(co_await c.execute_sql(sql_stmt(ins, std::string("a"))));
      } else {
        HALVO_CO_CHECK(co_await c.query_one(sql_stmt(sel, std::string("zz"))));
      }
      co_return tolm_base::halvo_ok();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), tc.code) << r.error().to_string();
    // rfind with position 0 can match only at the start, so this is a starts-with test: 0 means
    // the message begins with the prefix.
    EXPECT_EQ(r.error().msg().rfind(tc.prefix, 0), 0u) << r.error().msg();
    if (tc.duplicate) {
      // The transaction is tested first and the direct connection second, leaving 257 for a pooled
      // one. For "trans duplicate" the message must hold "info:[264 insert into t (id) values
      // (?)]".
      const char* site = tc.in_trans ? "info:[264 " : tc.single ? "info:[260 " : "info:[257 ";
      EXPECT_NE(r.error().msg().find(std::string(site) + ins + "]"), std::string::npos) << r.error().msg();
      EXPECT_TRUE(cap->contains(LogLevel::Error, "zel_revev", "sql error: "));
    } else {
      // A missing row is an error for the caller but must not be logged at error level, unlike the
      // duplicate key above.
      EXPECT_FALSE(cap->contains(LogLevel::Error, "zel_revev", "not found"));
    }
  }
}

// Only a duplicate key is "exists already"; the rest of SQLSTATE 23000 (a
// NOT NULL or foreign-key refusal) is a plain SQL error, since callers drop
// AlreadyExists as success.
TEST(RevevSqlTest, OnlyDuplicateKeysAreAlreadyExists) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  struct Case {
    const char* name;
    const char* sql;
    HalvoErrorCode code;
  };
  // Each statement breaks a single rule. 'a' with 'other' repeats only the primary key, 'b' with
  // 'one' only the unique column, and 'c' with 'three' is new in both, so just the NULL is
  // refused.
  const Case cases[] = {
      {"primary key", "insert into k (id, u, n) values ('a', 'other', 1)", HalvoErrorCode::AlreadyExists},
      {"unique key", "insert into k (id, u, n) values ('b', 'one', 1)", HalvoErrorCode::AlreadyExists},
      {"not null", "insert into k (id, u, n) values ('c', 'three', NULL)", HalvoErrorCode::SqliteError},
      {"foreign key", "insert into child (id, parent) values (1, 'missing')", HalvoErrorCode::SqliteError},
      {"foreign key on delete", "delete from k where id = 'a'", HalvoErrorCode::SqliteError},
  };
  auto r = run_coro([&]() -> Task<std::vector<tolm_base::HalvoError>> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 2));
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    // InnoDB is named because foreign keys are enforced by the storage engine; one without them
    // would accept the last two cases. Table k must exist before child can refer to it.
    HALVO_CO_CHECK(co_await c.execute_sql(
        Statement("create table k (id varchar(45) primary key, u varchar(45) unique, n bigint not null) "
                  "engine=InnoDB")));
    HALVO_CO_CHECK(co_await c.execute_sql(
        Statement("create table child (id int primary key, parent varchar(45), "
                  "foreign key (parent) references k (id)) engine=InnoDB")));
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("insert into k (id, u, n) values ('a', 'one', 1)")));
    // This child row is what makes the later delete of 'a' fail.
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("insert into child (id, parent) values (0, 'a')")));
    std::vector<tolm_base::HalvoError> got;
    for (const Case& tc : cases) {
      // The result is kept rather than checked by the macro, which would end the run at the first
      // refusal.
      auto e = co_await c.execute_sql(Statement(tc.sql));
      // An unexpected success is stored as Ok, so that entry i of got still belongs to case i and
      // the mismatch shows under the right name.
      got.push_back(e.ok() ? tolm_base::HalvoError(HalvoErrorCode::Ok, "succeeded") : e.error());
    }
    co_return got;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*r)[i].code(), cases[i].code) << (*r)[i].to_string();
    EXPECT_EQ((*r)[i].msg().rfind("sql error: ", 0), 0u) << (*r)[i].msg();
  }
}

// Whatever the server's defaults, a session refuses a value too long for its
// column and reads a double quote as a string quote.
TEST(RevevSqlTest, SessionsAreStrictUtf8mb4WithoutAnsiQuotes) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<SqlRow> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 2));
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    // The 4 counts characters, not bytes: '12345' is one too long, while the four-byte character
    // inserted below counts as one.
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("create table s (v varchar(4)) default charset=utf8mb4")));
    // A session that is not strict would cut this to '1234', store it and give only a warning.
    auto too_long = co_await c.execute_sql(Statement("insert into s (v) values ('12345')"));
    EXPECT_FALSE(too_long.ok());
    // One character of four UTF-8 bytes in double quotes. With ANSI_QUOTES the quoted text would
    // be taken for a column name, and MySQL's three-byte utf8 could not hold the character.
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("insert into s (v) values (\"\xF0\x9F\x98\x80\")")));
    // MySQL's length() counts bytes, so l is 4 if the character was stored whole, and n is 1 only
    // if the refused value left no row.
    co_return co_await c.query_one(
        Statement("select @@session.sql_mode as m, @@character_set_connection as cs, "
                  "(select count(*) from s) as n, (select length(v) from s limit 1) as l"));
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::string mode = *r->get_text("m");
  EXPECT_NE(mode.find("STRICT_TRANS_TABLES"), std::string::npos) << mode;
  EXPECT_EQ(mode.find("ANSI_QUOTES"), std::string::npos) << mode;
  EXPECT_EQ(*r->get_text("cs"), "utf8mb4");
  EXPECT_EQ(*r->get_i64("n"), 1);
  EXPECT_EQ(*r->get_i64("l"), 4);
}

TEST(RevevSqlTest, TransactionStateDecidesTheSiteAndEndsCleanly) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  ScopedCapture cap;
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 2));
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    // Without a transaction both succeed and send nothing.
    HALVO_CO_CHECK(co_await c.commit_transaction());
    HALVO_CO_CHECK(co_await c.rollback_transaction());
    EXPECT_FALSE(cap->contains("sql "));
    HALVO_CO_CHECK(co_await make_table(c));
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("insert into t (id) values ('a')")));
    HALVO_CO_CHECK(co_await c.begin_transaction());
    // 'a' is already stored, so the insert fails and its error shows the site; the transaction can
    // still be committed afterwards.
    auto in = co_await c.execute_sql(Statement("insert into t (id) values ('a')"));
    EXPECT_NE(in.error().msg().find("info:[264 "), std::string::npos);
    HALVO_CO_CHECK(co_await c.commit_transaction());
    // The same failing insert names 257 again, which shows that the commit cleared the
    // connection's transaction state.
    auto out = co_await c.execute_sql(Statement("insert into t (id) values ('a')"));
    EXPECT_NE(out.error().msg().find("info:[257 "), std::string::npos);
    // A second begin rolls the held transaction back rather than committing it.
    HALVO_CO_CHECK(co_await c.begin_transaction());
    HALVO_CO_CHECK(co_await c.execute_sql(Statement("insert into t (id) values ('b')")));
    HALVO_CO_CHECK(co_await c.begin_transaction());
    HALVO_CO_CHECK(co_await c.rollback_transaction());
    // Only 'a' is left. MySQL's own start of a transaction commits the open one first, which would
    // have kept 'b' and given 2 rows.
    HALVO_CO_TRY(auto rows, co_await c.query_all(Statement("select id from t")));
    EXPECT_EQ(rows.size(), 1u);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST(RevevSqlTest, DroppedTransactionRollsBackBeforeTheConnectionReturns) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<SqlRow> {
    // With a limit of 1, the second get_conn cannot be served by another connection while the
    // first is out.
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 1));
    {
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      // The table is made before the transaction begins, so it outlasts the rollback and can be
      // counted at the end.
      HALVO_CO_CHECK(co_await make_table(c));
      HALVO_CO_CHECK(co_await c.begin_transaction());
      // The block ends with the transaction still open: dropping c has to undo this row, with no
      // explicit rollback call.
      HALVO_CO_CHECK(co_await c.execute_sql(Statement("insert into t (id) values ('lost')")));
    }
    // One connection only: this waits until the rollback has given it back.
    HALVO_CO_TRY(auto again, co_await pool.get_conn());
    EXPECT_EQ(pool.info().open, 1u);
    // @@in_transaction is MariaDB's session variable, so the server itself says whether a
    // transaction is open, not the client's record of it.
    co_return co_await again.query_one(
        Statement("select @@in_transaction as open_trans, (select count(*) from t) as n"));
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r->get_i64("open_trans"), 0);
  EXPECT_EQ(*r->get_i64("n"), 0);
}

// A caller that goes away in the middle of a statement (here its io_context
// is destroyed while the server still works on it) leaves the connection
// half way through the exchange: it is closed, never handed out again.
TEST(RevevSqlTest, AStatementLeftHalfWayClosesItsConnection) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // The pool is made outside the io_context that is destroyed below, so it survives and can be
  // asked about its connections.
  auto pool = run_coro([&]() -> Task<RevevSqlPool> { co_return co_await RevevSqlPool::open(db_options(db), 1); });
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  bool sent = false;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          auto c = co_await pool->get_conn();
          if (!c.ok()) co_return;
          // Set just before the query starts and only once a connection was obtained, so the loop
          // below does not mistake a failed get_conn for a running statement.
          sent = true;
          (void)co_await c->query_one(Statement("select sleep(1) as s, 'late' as v"));
        },
        boost::asio::detached);
    // Up to 200 rounds of 10 ms give the connect about 2 seconds, and the loop stops early once
    // the flag is set.
    for (int i = 0; i < 200 && !sent; ++i) ioc.run_for(std::chrono::milliseconds(10));
    // 100 ms more lets the statement go out, yet is well short of its one-second sleep, so the
    // context is destroyed with the reply still due.
    ioc.run_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(sent);
  // Destroying the context destroyed the suspended coroutine and its connection with it; the count
  // must already be 0 here, with nothing else run in between.
  EXPECT_EQ(pool->info().open, 0u);
  // The closed connection must also have freed the pool's only place, or this would wait for ever.
  // Reading 'fresh' shows that the late reply of the old statement is not taken for this one's.
  auto r = run_coro([&]() -> Task<SqlRow> {
    HALVO_CO_TRY(auto c, co_await pool->get_conn());
    co_return co_await c.query_one(Statement("select 'fresh' as v"));
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r->get_text("v"), "fresh");
}

TEST(RevevSqlTest, HasColumnNeedsExactlyOneMatchInTheConnectionsDatabase) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<std::vector<bool>> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 2));
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    HALVO_CO_CHECK(co_await make_table(c));
    std::vector<bool> got;
    HALVO_CO_TRY(bool a, co_await c.has_column("t", "n"));
    HALVO_CO_TRY(bool b, co_await c.has_column("t", "missing"));
    got = {a, b};
    // Without a database the schema compared is the empty text.
    HALVO_CO_TRY(auto bare, co_await RevevSqlPool::open(db_options(db, false), 1));
    HALVO_CO_TRY(auto bc, co_await bare.get_conn());
    HALVO_CO_TRY(bool d, co_await bc.has_column("t", "n"));
    got.push_back(d);
    co_return got;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<bool>{true, false, false}));
}

TEST(RevevSqlTest, PasswordNeverReachesLogsOrErrors) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // Captures from before the first open, so the loop over the entries covers the good and the
  // refused password alike.
  ScopedCapture cap;
  auto good = run_coro([&]() -> Task<std::string> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 3));
    co_return pool.url();
  });
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  // The URL names user, host, port and database, and leaves out the password altogether rather
  // than masking it.
  EXPECT_EQ(*good, fmt::format("mysql://{}@{}:{}/{}", params.user, params.host, params.port, db.name()));
  auto opts = db_options(db);
  // The value contains characters that separate the parts of a URL. The checks below look for the
  // piece before the first of them, so a password cut short there is caught too.
  opts.password = "Wr0ng-Secret@x:y/z";
  // Opening a pool must itself fail on a wrong password, not leave that to the first get_conn.
  auto bad = run_coro([&]() -> Task<RevevSqlPool> { co_return co_await RevevSqlPool::open(opts, 3); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::SqliteError);
  EXPECT_NE(bad.error().msg().find("info:[129 mysql://"), std::string::npos) << bad.error().msg();
  EXPECT_TRUE(cap->contains(LogLevel::Info, "zel_revev::db_helper", "open pool mysql://"));
  EXPECT_TRUE(cap->contains(LogLevel::Info, "zel_revev::db_helper", " max_connections 3"));
  for (const auto& e : cap->entries()) {
    EXPECT_EQ(e.message.find(params.password), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("Wr0ng-Secret"), std::string::npos) << e.message;
  }
  EXPECT_EQ(bad.error().msg().find("Wr0ng-Secret"), std::string::npos);
}

TEST(RevevSqlTest, WaitersAreServedInRequestOrder) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  std::vector<int> order;
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(db_options(db), 1));
    // Takes the pool's only connection, so the six coroutines started below all have to wait.
    HALVO_CO_TRY(auto held, co_await pool.get_conn());
    auto ex = co_await boost::asio::this_coro::executor;
    int done = 0;
    for (int i = 0; i < 6; ++i) {
      // i is captured by value because the loop changes it before a waiter resumes; the rest is
      // captured by reference and stays alive because this coroutine does not finish until done
      // reaches 6.
      boost::asio::co_spawn(
          ex,
          [&, i]() -> boost::asio::awaitable<void> {
            auto c = co_await pool.get_conn();
            EXPECT_TRUE(c.ok());
            order.push_back(i);
            if (c.ok()) (void)co_await c->execute_sql(Statement("select 1"));
            // Counted even when no connection was obtained, so a failure shows up in the checks
            // instead of keeping the loop below running.
            ++done;
          },
          boost::asio::detached);
    }
    // Let every waiter queue up behind the held connection, then free it.
    for (int i = 0; i < 3; ++i) (void)co_await held.execute_sql(Statement("select 1"));
    // Assigning an empty connection drops the held one, which lets the first waiter go ahead.
    held = RevevSqlConnection();
    while (done < 6) (void)co_await pool.get_conn();
    EXPECT_LE(pool.info().open, 1u);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(SqlHostTest, SplitsHostAndPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // An absent port becomes 3306, but an empty one, as in "h:", is refused. So are 0, 70000, which
  // is above 65535, and digits followed by other text. An IPv6 address needs closed brackets,
  // because its own colons cannot be told from the one before a port.
  const Case cases[] = {
      {"db.local", true, "db.local", 3306},
      {"127.0.0.1:3307", true, "127.0.0.1", 3307},
      {"[::1]:3310", true, "::1", 3310},
      {"[::1]", true, "::1", 3306},
      {"h:", false, "", 0},
      {"h:0", false, "", 0},
      {"h:70000", false, "", 0},
      {"h:12x", false, "", 0},
      {"::1", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = split_host_port(tc.in);
    ASSERT_EQ(r.ok(), tc.ok);
    // For refused input only the error code is compared; the host and port in those cases are
    // fillers.
    if (!tc.ok) {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
      continue;
    }
    EXPECT_EQ(r->first, tc.host);
    EXPECT_EQ(r->second, tc.port);
  }
}

}  // namespace
}  // namespace zel_revev::db_helper
