/*
 * Runs the chunk reference methods against a real test database and checks both what they return
 * and what the tables hold. Each test opens a store, works through its connections inside one
 * coroutine, and compares the results there or after the coroutine has ended. Raw pool connections
 * serve to look at stored text, to plant odd rows and to build an old table. The tests go from one
 * connection adding and removing references, through a list too long for its old column, to many
 * transactions changing the same chunks at once.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "mysql_store/store_test_util.h"

namespace zel_revev::mysql_store {
namespace {

using db_helper::Statement;
using db_helper::sql_stmt;
using test::list_of;
using test::make_chunk;
using test::make_id;
using test::open_store;
using test::run_coro;

using tolm_base::HalvoErrorCode;

using Refs = std::optional<std::vector<std::string>>;

// The count is taken on a pool connection and not through the store connection under test, so it
// shows what the table itself holds.
Task<int64_t> count_deleted(MysqlStore& store, const ChunkId& chunk) {
  HALVO_CO_TRY(auto c, co_await store.main_pool().get_conn());
  Statement st = sql_stmt("select count(*) as n from chunk_del_list where chunk_id = ?", chunk.to_string());
  HALVO_CO_TRY(auto row, co_await c.query_one(std::move(st)));
  co_return row.get_i64("n");
}

TEST(ChunkRefsTest, ReferencesComeAndGo) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // Both rounds use one database. Adding second to the chunk seeds (10 and 11 for x) gives each
  // round its own rows, so what the first leaves behind does not reach the second.
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "with a second pool" : "main pool only");
    const ObjectId a = make_id(0x20, second), b = make_id(0x21, second);
    const ChunkId x = make_chunk(10 + second), y = make_chunk(20 + second), z = make_chunk(30 + second);
    auto r = run_coro([&]() -> Task<void> {
      HALVO_CO_TRY(auto store, co_await open_store(db, second, make_id(1)));
      HALVO_CO_TRY(auto c, co_await store->open_connection());
      // An empty list runs no statement and succeeds.
      HALVO_CO_CHECK(co_await c.add_chunk_ref(a, std::vector<ChunkId>()));
      HALVO_CO_CHECK(co_await c.add_chunk_ref(a, list_of(x, y)));
      HALVO_CO_TRY(auto rx, co_await c.get_chunk_ref(x));
      EXPECT_EQ(rx, Refs(list_of(a.to_string())));
      // The same contract again is not listed twice.
      HALVO_CO_CHECK(co_await c.add_chunk_ref(a, list_of(x)));
      HALVO_CO_CHECK(co_await c.add_chunk_ref(b, list_of(x)));
      HALVO_CO_TRY(auto rx2, co_await c.get_chunk_ref(x));
      EXPECT_EQ(rx2, Refs(list_of(a.to_string(), b.to_string())));
      // The raw row shows the stored form that the getter hides: ids in order of arrival, one
      // comma between them and no spaces. It is read through the main pool in both rounds.
      HALVO_CO_TRY(auto raw, co_await store->main_pool().get_conn());
      Statement st = sql_stmt("select contracts, status from revev_chunk_ref where chunk_id = ?", x.to_string());
      HALVO_CO_TRY(auto row, co_await raw.query_one(std::move(st)));
      HALVO_CO_TRY(auto text, row.get_text("contracts"));
      EXPECT_EQ(text, a.to_string() + "," + b.to_string());
      HALVO_CO_TRY(int64_t status, row.get_i64("status"));
      EXPECT_EQ(status, 1);

      // One contract leaves x: the row stays. The last leaves y: row gone, listed for deletion.
      HALVO_CO_CHECK(co_await c.remove_chunk_ref(a, list_of(z, x, y)));
      HALVO_CO_TRY(auto rx3, co_await c.get_chunk_ref(x));
      EXPECT_EQ(rx3, Refs(list_of(b.to_string())));
      HALVO_CO_TRY(auto ry, co_await c.get_chunk_ref(y));
      EXPECT_FALSE(ry.has_value());
      HALVO_CO_TRY(int64_t listed, co_await count_deleted(*store, y));
      EXPECT_EQ(listed, 1);
      // A contract not on the list leaves it as it was.
      HALVO_CO_CHECK(co_await c.remove_chunk_ref(a, list_of(x)));
      HALVO_CO_TRY(auto rx4, co_await c.get_chunk_ref(x));
      EXPECT_EQ(rx4, Refs(list_of(b.to_string())));

      // y comes back while already on the deletion list, and leaves again.
      HALVO_CO_CHECK(co_await c.add_chunk_ref(a, list_of(y)));
      HALVO_CO_CHECK(co_await c.remove_chunk_ref(a, list_of(y)));
      HALVO_CO_TRY(int64_t still, co_await count_deleted(*store, y));
      EXPECT_EQ(still, 1);
      // z was never listed; deleting it matches no row and is no error.
      HALVO_CO_CHECK(co_await c.remove_chunk_del(list_of(y, z)));
      HALVO_CO_TRY(int64_t cleared, co_await count_deleted(*store, y));
      EXPECT_EQ(cleared, 0);

      // Empty pieces in the stored text are skipped.
      Statement odd = sql_stmt("update revev_chunk_ref set contracts = ? where chunk_id = ?",
                               "," + a.to_string() + ",," + b.to_string() + ",", x.to_string());
      // The text has a leading, a doubled and a trailing comma, so a plain split would give five
      // pieces, three of them empty.
      HALVO_CO_CHECK(co_await raw.execute_sql(std::move(odd)));
      HALVO_CO_TRY(auto rx5, co_await c.get_chunk_ref(x));
      EXPECT_EQ(rx5, Refs(list_of(a.to_string(), b.to_string())));
      co_return tolm_base::halvo_ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
}

// A chunk shared by more contracts than a 64 KiB TEXT list holds. A database
// made with the old column is widened when the store opens (and opening again
// changes nothing); the next reference to the full chunk then succeeds.
TEST(ChunkRefsTest, AChunkOfManyContractsOutgrowsTheOldTextColumn) {
  // The steps must keep their order: build the old table, fill it, see it refuse one more id, and
  // only then open the store that widens the column.
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const ChunkId zeros = make_chunk(0);
  std::string full;
  size_t listed = 0;
  // The loop ends once 45 more bytes would pass 65535, the most a TEXT column holds. The text is
  // then at least 65491 bytes long, with at most 44 bytes free, which is too little for the next
  // id and its comma.
  for (uint32_t i = 0; full.size() + 45 <= 65535; ++i) {
    std::array<uint8_t, 32> b{};
    b.fill(0x77);
    b[0] = 0x60;
    // The counter is spread over two bytes so that ids stay distinct past 255: i = 300 gives b[1]
    // = 1 and b[2] = 44.
    b[1] = static_cast<uint8_t>(i >> 8);
    b[2] = static_cast<uint8_t>(i);
    if (!full.empty()) full += ",";
    full += ObjectId(b).to_string();
    ++listed;
  }
  const ObjectId late = make_id(0x61);
  auto r = run_coro([&]() -> Task<std::vector<std::string>> {
    // This pool is opened apart from any store, because the old table has to exist before a store
    // opens on the database.
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(test::db_options(db), 2));
    HALVO_CO_TRY(auto raw, co_await pool.get_conn());
    HALVO_CO_CHECK(co_await raw.execute_sql(Statement(
        "CREATE TABLE revev_chunk_ref (`chunk_id` varchar(255) primary key NOT NULL, `contracts` text DEFAULT NULL, "
        "`status` int(11) DEFAULT 0) ENGINE=InnoDB DEFAULT CHARSET=utf8;")));
    // The full list is written straight to the table as one text, which spares one add call per
    // contract.
    Statement ins = sql_stmt("insert into revev_chunk_ref (chunk_id, contracts, status) values (?, ?, 1)",
                             zeros.to_string(), full);
    HALVO_CO_CHECK(co_await raw.execute_sql(std::move(ins)));
    // The old column refuses one more id: the fault being mended.
    Statement over = sql_stmt("update revev_chunk_ref set contracts = ? where chunk_id = ?",
                              full + "," + late.to_string(), zeros.to_string());
    auto refused = co_await raw.execute_sql(std::move(over));
    EXPECT_FALSE(refused.ok());
    // The error is read only if there is one; a statement that wrongly succeeds is already
    // reported by the check above. Despite its name, SqliteError is the code expected here from
    // MySQL.
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().code(), HalvoErrorCode::SqliteError);
    }

    HALVO_CO_TRY(auto first, co_await open_store(db, false, make_id(1)));
    // The first store is closed before the second opens, so the second opening meets a column that
    // is already widened.
    first.reset();
    HALVO_CO_TRY(auto store, co_await open_store(db, false, make_id(1)));
    // The server is asked for the column's type, so the check does not depend on what the store
    // reports about itself.
    Statement type(
        "select DATA_TYPE as t from information_schema.columns where TABLE_SCHEMA = database() and "
        "table_name = 'revev_chunk_ref' and column_name = 'contracts'");
    HALVO_CO_TRY(auto row, co_await raw.query_one(std::move(type)));
    HALVO_CO_TRY(std::string t, row.get_text("t"));
    EXPECT_EQ(t, "mediumtext");
    HALVO_CO_TRY(auto c, co_await store->open_connection());
    HALVO_CO_CHECK(co_await c.add_chunk_ref(late, list_of(zeros)));
    HALVO_CO_TRY(auto refs, co_await c.get_chunk_ref(zeros));
    // A missing row becomes an empty list, which the size check after the coroutine then reports.
    co_return refs.value_or(std::vector<std::string>());
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), listed + 1);
  // New references are appended at the end, so the late contract must be last and the older ones
  // must still be in front of it.
  EXPECT_EQ(r->back(), late.to_string());
}

// Many contracts sharing chunks, added and removed at the same time on their
// own store connections: no reference is lost or doubled.
TEST(ChunkRefsTest, ConcurrentChangesToSharedChunksLoseNothing) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "with a second pool" : "main pool only");
    constexpr int kChunks = 6;
    std::vector<ChunkId> chunks;
    // The rounds use seeds 100 to 105 and 110 to 115, so they share no chunk.
    for (int i = 0; i < kChunks; ++i) chunks.push_back(make_chunk(static_cast<uint8_t>(100 + i + 10 * second)));
    auto r = run_coro([&]() -> Task<std::vector<std::vector<std::string>>> {
      HALVO_CO_TRY(auto store, co_await open_store(db, second, make_id(1), 40));
      {
        // Contracts 0 to 7 are added before any task starts, so the later removals have something
        // to take away. The inner scope ends the life of this connection before the tasks open
        // theirs.
        HALVO_CO_TRY(auto c, co_await store->open_connection());
        for (uint8_t k = 0; k < 8; ++k) HALVO_CO_CHECK(co_await c.add_chunk_ref(make_id(0x40, k), chunks));
      }
      auto ex = co_await boost::asio::this_coro::executor;
      // These are plain integers changed by all the tasks, which relies on the executor not
      // running two of them at the same moment.
      int running = 0;
      int failures = 0;
      // Contracts 0..7 leave while 8..23 arrive; every one in a transaction
      // of its own scope, as the miner's tasks do.
      for (uint8_t k = 0; k < 24; ++k) {
        ++running;
        // k is captured by value because the loop goes on changing it. The rest is captured by
        // reference, so this coroutine must not end before the last task does; the polling loop
        // below sees to that.
        boost::asio::co_spawn(
            ex,
            [&, k]() -> boost::asio::awaitable<void> {
              auto run = [&]() -> Task<void> {
                HALVO_CO_TRY(auto scope, co_await store->create_meta_connection());
                // One transaction covers all six chunks. Every task walks them in the same order,
                // so two tasks do not lock the reference rows in opposite orders.
                HALVO_CO_CHECK(co_await scope.begin());
                if (k < 8) {
                  HALVO_CO_CHECK(co_await scope->remove_chunk_ref(make_id(0x40, k), chunks));
                } else {
                  HALVO_CO_CHECK(co_await scope->add_chunk_ref(make_id(0x40, k), chunks));
                }
                co_return co_await scope.commit();
              };
              auto res = co_await run();
              // An error does not stop the other tasks. It is counted here, and running goes down
              // either way, or the polling loop would never end.
              if (!res.ok()) ++failures;
              --running;
            },
            boost::asio::detached);
      }
      // Each awaited query gives the executor a chance to run the tasks while this coroutine waits
      // for them.
      HALVO_CO_TRY(auto poll, co_await store->main_pool().get_conn());
      while (running > 0) (void)co_await poll.execute_sql(Statement("select 1"));
      EXPECT_EQ(failures, 0);
      HALVO_CO_TRY(auto c, co_await store->open_connection());
      std::vector<std::vector<std::string>> lists;
      for (const auto& chunk : chunks) {
        HALVO_CO_TRY(auto refs, co_await c.get_chunk_ref(chunk));
        auto v = refs.value_or(std::vector<std::string>());
        // The order of arrival differs from run to run, so the lists are sorted before they are
        // compared.
        std::sort(v.begin(), v.end());
        lists.push_back(std::move(v));
      }
      co_return lists;
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::vector<std::string> expected;
    // Contracts 8 to 23 remain, 16 on every chunk. A lost update would show as a missing or a
    // left-over id, a doubled one as a longer list.
    for (uint8_t k = 8; k < 24; ++k) expected.push_back(make_id(0x40, k).to_string());
    std::sort(expected.begin(), expected.end());
    for (const auto& list : *r) EXPECT_EQ(list, expected);
  }
}

}  // namespace
}  // namespace zel_revev::mysql_store
