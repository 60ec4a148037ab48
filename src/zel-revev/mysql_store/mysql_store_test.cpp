/*
 * Exercises the store against a test database: schema creation and migration, the device id rule,
 * settings, what a transaction scope leaves behind, and reading chunk merkle records in bulk and
 * in pages. Each test makes its own database, runs its steps as a coroutine through run_coro, and
 * checks the returned values afterwards, so an error inside the coroutine arrives as a failed
 * result. The two scope tests use pools of one connection, where the next taker has to wait until
 * the scope's connection is back.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "mysql_store/store_test_util.h"
#include "tolm_base/log/log.h"

namespace zel_revev::mysql_store {
namespace {

using db_helper::sql_stmt;
using db_helper::Statement;
using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;
using test::list_of;
using test::make_chunk;
using test::make_id;
using test::open_store;
using test::run_coro;

TEST(MysqlStoreTest, SchemaRunsTwiceAndMigratesAnOldContractMeta) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<std::vector<int64_t>> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(test::db_options(db), 2));
    {
      // contract_meta as an older daemon made it: no size columns, one row.
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      HALVO_CO_CHECK(co_await c.execute_sql(Statement(
          "CREATE TABLE contract_meta (`contract_id` varchar(45) primary key NOT NULL, `contract` longblob NOT NULL, "
          "`zel_order` varchar(255) not null, `down_status` int(11) DEFAULT 0)")));
      HALVO_CO_CHECK(co_await c.execute_sql(
          Statement("insert into contract_meta (contract_id, contract, zel_order) values ('old', 'x', 'o')")));
    }
    // The first call migrates the old table; the second must find nothing left to add, as a
    // repeated ADD COLUMN would fail.
    HALVO_CO_CHECK(co_await MysqlStore::create(pool, std::nullopt));
    HALVO_CO_CHECK(co_await MysqlStore::create(pool, std::nullopt));
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    // Ten tables come from create() and contract_meta was there before, which makes 11.
    HALVO_CO_TRY(auto tables,
                 co_await c.query_one(sql_stmt(
                     "select count(*) as n from information_schema.tables where table_schema = ?", db.name())));
    // Adding a column with a default fills existing rows too, so the old row reads 0 in both.
    HALVO_CO_TRY(auto row, co_await c.query_one(
                               Statement("select stored_size, sum_size from contract_meta where contract_id = 'old'")));
    std::vector<int64_t> got;
    for (const char* col : {"stored_size", "sum_size"}) {
      HALVO_CO_TRY(bool has, co_await c.has_column("contract_meta", col));
      // Each column adds two entries, presence and then value, so the expected list reads 1, 0, 1,
      // 0 and then the table count.
      got.push_back(has);
      HALVO_CO_TRY(int64_t v, row.get_i64(col));
      got.push_back(v);
    }
    HALVO_CO_TRY(int64_t n, tables.get_i64("n"));
    got.push_back(n);
    co_return got;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<int64_t>{1, 0, 1, 0, 11}));
  EXPECT_EQ(MysqlStore::table_schemas().size(), 11u);
}

// Builds the store through create() directly and never calls set_stack_handle, so open_connection
// must refuse.
TEST(MysqlStoreTest, ConnectionNeedsTheDeviceId) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<MysqlStoreConnection> {
    HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(test::db_options(db), 2));
    HALVO_CO_TRY(auto store, co_await MysqlStore::create(pool, std::nullopt));
    co_return co_await store->open_connection();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotInit);
}

// Writes one setting twice while a scope has an open transaction, then rolls the scope back. The
// value must survive, because set_setting takes another connection from the main pool; that pool
// needs one to spare while the scope holds its own.
TEST(MysqlStoreTest, SettingsKeepTheirValueOutsideTheCallersTransaction) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<std::vector<std::string>> {
    HALVO_CO_TRY(auto store, co_await open_store(db, false, make_id(1)));
    std::vector<std::string> got;
    HALVO_CO_TRY(auto d1, co_await store->get_setting("used_space", "0"));
    HALVO_CO_TRY(auto d2, co_await store->get_setting("order_count", ""));
    got = {d1, d2};
    {
      HALVO_CO_TRY(auto scope, co_await store->create_meta_connection());
      HALVO_CO_CHECK(co_await scope.begin());
      HALVO_CO_CHECK(co_await store->set_setting("used_space", "10"));
      // The same key again takes the ON DUPLICATE KEY path and leaves one row. The number is too
      // big for a signed 64-bit integer and must come back digit for digit, as the column is text.
      HALVO_CO_CHECK(co_await store->set_setting("used_space", "12345678901234567890"));
      HALVO_CO_CHECK(co_await scope.rollback());
    }
    HALVO_CO_TRY(auto v, co_await store->get_setting("used_space", "0"));
    got.push_back(v);
    HALVO_CO_TRY(auto c, co_await store->main_pool().get_conn());
    // Reading unset keys must not have stored their defaults, so just used_space has a row.
    HALVO_CO_TRY(auto rows, co_await c.query_all(Statement("select * from settings")));
    got.push_back(std::to_string(rows.size()));
    co_return got;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{"0", "", "12345678901234567890", "1"}));
}

// The transaction scope: what a scope dropped in each state leaves behind.
TEST(MetaConnectionTest, DroppedScopeRollsBackAndItsConnectionReturnsClean) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // rows_kept is the total over sync_contracts and states, into which each scope inserts one row
  // apiece.
  struct Case {
    const char* name;
    bool begin;
    bool commit;
    int64_t rows_kept;
  };
  // Without begin each insert commits by itself, so both rows stay; a rollback takes back the
  // sync_contracts row alone, which leaves 1.
  const Case cases[] = {
      {"begin, commit, drop", true, true, 2},
      {"begin, drop", true, false, 1},  // only the second pool's insert stays
      {"drop without begin", false, false, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rollback of a dropped scope has no caller to report to, so its failure is looked for in
    // the log.
    tolm_base::log::ScopedCapture cap;
    auto r = run_coro([&]() -> Task<std::vector<int64_t>> {
      // One connection per pool: the next open waits for the rollback to end.
      HALVO_CO_TRY(auto store, co_await open_store(db, true, make_id(1), 1));
      {
        HALVO_CO_TRY(auto c, co_await store->main_pool().get_conn());
        // The cases share one database, and both pools write to it, so clear the rows of the
        // previous case first.
        HALVO_CO_CHECK(co_await c.execute_sql(Statement("delete from sync_contracts")));
        HALVO_CO_CHECK(co_await c.execute_sql(Statement("delete from states")));
      }
      {
        HALVO_CO_TRY(auto scope, co_await store->create_meta_connection());
        if (tc.begin) HALVO_CO_CHECK(co_await scope.begin());
        HALVO_CO_CHECK(co_await scope->add_sync_contract(list_of(make_id(7))));
        // Runs on the second connection: committed on its own.
        HALVO_CO_CHECK(co_await scope->save_state_bytes(make_id(8), list_of<uint8_t>(1, 2, 3)));
        if (tc.commit) HALVO_CO_CHECK(co_await scope.commit());
      }
      // Waits for both connections to come back to their pools.
      HALVO_CO_TRY(auto conn, co_await store->open_connection());
      (void)conn;
      co_return std::vector<int64_t>{};
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Read back on fresh pools.
    auto counts = run_coro([&]() -> Task<std::vector<int64_t>> {
      // A new connection sees committed rows, so the count shows what the scope really left.
      HALVO_CO_TRY(auto pool, co_await RevevSqlPool::open(test::db_options(db), 1));
      HALVO_CO_TRY(auto c, co_await pool.get_conn());
      HALVO_CO_TRY(auto row, co_await c.query_one(Statement(
                                 "select (select count(*) from sync_contracts) + (select count(*) from states) as n, "
                                 "@@in_transaction as t")));
      HALVO_CO_TRY(int64_t n, row.get_i64("n"));
      HALVO_CO_TRY(int64_t t, row.get_i64("t"));
      co_return std::vector<int64_t>{n, t};
    });
    ASSERT_TRUE(counts.ok()) << counts.error().to_string();
    EXPECT_EQ((*counts)[0], tc.rows_kept);
    EXPECT_EQ((*counts)[1], 0);
    EXPECT_FALSE(cap->contains("rollback err"));
  }
}

TEST(MetaConnectionTest, ReturnedConnectionHasNoOpenTransaction) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<std::vector<int64_t>> {
    // With one connection in the pool, the later get_conn must wait for the dropped scope's
    // rollback. Had that connection come back with its transaction open, the query would see the
    // uncommitted row and give {1, 1} in place of {0, 0}.
    HALVO_CO_TRY(auto store, co_await open_store(db, false, make_id(1), 1));
    {
      HALVO_CO_TRY(auto scope, co_await store->create_meta_connection());
      HALVO_CO_CHECK(co_await scope.begin());
      HALVO_CO_CHECK(co_await scope->add_proof_contract(list_of(make_id(3))));
    }
    // The pool's only connection, after the background rollback gave it back.
    HALVO_CO_TRY(auto c, co_await store->main_pool().get_conn());
    HALVO_CO_TRY(auto row, co_await c.query_one(
                               Statement("select @@in_transaction as t, (select count(*) from proof_contracts) as n")));
    HALVO_CO_TRY(int64_t t, row.get_i64("t"));
    HALVO_CO_TRY(int64_t n, row.get_i64("n"));
    co_return std::vector<int64_t>{t, n};
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<int64_t>{0, 0}));
}

}  // namespace
// The roots of a contract's chunks in list order, over more chunks than
// one statement asks for; a chunk without a record fails the read.
TEST(MysqlStoreTest, MerkleRootsOfManyChunksComeInListOrder) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<std::vector<std::pair<ChunkId, HashValue>>> {
    HALVO_CO_TRY(auto store, co_await open_store(db, false, make_id(1)));
    HALVO_CO_TRY(auto conn, co_await store->open_connection());
    std::vector<ChunkId> chunks;
    // i % 256 starts over at 256, so byte 2 carries the rest: i = 0 and i = 256 share
    // make_chunk(0) and hold 0 and 1 there.
    for (int i = 0; i < 300; ++i) {
      auto c = make_chunk(static_cast<uint8_t>(i % 256));
      auto b = c.as_array();
      b[2] = static_cast<uint8_t>(i / 256);
      chunks.emplace_back(b);
    }
    std::reverse(chunks.begin(), chunks.end());
    for (size_t i = 0; i < chunks.size(); ++i) {
      HashValue::Bytes h{};
      // The root stores its list position, low byte first: position 299 is 0x12b, giving h[0] =
      // 0x2b and h[1] = 1.
      h[0] = static_cast<uint8_t>(i);
      h[1] = static_cast<uint8_t>(i >> 8);
      std::vector<uint8_t> nodes(2);
      nodes[0] = 1;
      nodes[1] = 2;
      HALVO_CO_CHECK(co_await conn.add_chunk_merkle(chunks[i], 65536, HashValue(h), std::move(nodes)));
    }
    auto missing = chunks;
    // An id with no record, put after the 300 known ones, so the lookup has to get past the first
    // batch to notice it.
    auto unknown = make_chunk(7).as_array();
    unknown[3] = 0x99;
    missing.emplace_back(unknown);
    auto refused = co_await conn.get_merkle_hash(missing, 65536);
    // ASSERT macros expand to a plain return, which a coroutine does not allow, so the mismatch is
    // handed out as an error.
    if (refused.ok() || refused.error().code() != HalvoErrorCode::NotFound) {
      co_return tolm_base::HalvoError(HalvoErrorCode::Failed, "a chunk without a record was not refused");
    }
    co_return co_await conn.get_merkle_hash(chunks, 65536);
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 300u);
  for (size_t i = 0; i < r->size(); ++i) {
    EXPECT_EQ((*r)[i].second.as_slice()[0], static_cast<uint8_t>(i));
    EXPECT_EQ((*r)[i].second.as_slice()[1], static_cast<uint8_t>(i >> 8));
  }
}

// The chunks chunk_merkle lists, a page at a time through the second pool:
// every record once, in pages of the size asked, then an empty page.
TEST(MysqlStoreTest, MerkleChunksComeOncePerRecordAPageAtATime) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  std::vector<size_t> sizes;
  auto r = run_coro([&]() -> Task<std::vector<ChunkId>> {
    HALVO_CO_TRY(auto store, co_await open_store(db, true, make_id(1)));
    HALVO_CO_TRY(auto conn, co_await store->open_connection());
    // Five chunks at one size, then chunk 0 again at another: 6 records, which pages of 2 return
    // as 2, 2, 2 and an empty page.
    for (uint8_t i = 0; i < 5; ++i) {
      HALVO_CO_CHECK(co_await conn.add_chunk_merkle(make_chunk(i), 65536, HashValue{}, std::vector<uint8_t>(2)));
    }
    // One chunk of two sizes is two records.
    HALVO_CO_CHECK(co_await conn.add_chunk_merkle(make_chunk(0), 4096, HashValue{}, std::vector<uint8_t>(2)));
    std::vector<ChunkId> seen;
    // The first call has no previous key; after that, the last key of a page marks where the next
    // one continues.
    std::string after;
    // The bound ends the loop even if last_key stopped moving; the check of the sizes then fails.
    for (int pages = 0; pages < 10; ++pages) {
      HALVO_CO_TRY(auto page, co_await store->merkle_chunks_page(after, 2));
      sizes.push_back(page.chunks.size());
      if (page.chunks.empty()) break;
      seen.insert(seen.end(), page.chunks.begin(), page.chunks.end());
      after = page.last_key;
    }
    co_return seen;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 2, 0}));
  // The order across pages is not under test, so both lists are sorted. make_chunk(0) is expected
  // twice, once for each of its sizes.
  std::vector<ChunkId> got = *r;
  std::sort(got.begin(), got.end());
  std::vector<ChunkId> want = {make_chunk(0), make_chunk(0), make_chunk(1), make_chunk(2), make_chunk(3),
                               make_chunk(4)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace zel_revev::mysql_store
