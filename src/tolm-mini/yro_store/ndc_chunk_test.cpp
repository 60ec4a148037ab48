/*
 * Runs the chunk side of the store against a real test database and checks both returned values
 * and the rows left behind. Each test opens its own TestDatabase, creates the tables through init
 * and runs its body as a coroutine whose error, if any, is asserted at the end. The first test is
 * one long scenario in which later steps depend on the rows and clock of earlier ones. The others
 * drop tables to force failures and stage a race between two connections.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/log/log.h"
#include "tolm_mini/yro_store/ndc.h"
#include "yro_store/ndc_test_util.h"
#include "yro_store/test_util.h"

namespace tolm_mini::yro_store::ndc {
namespace {

using db_helper::sql_stmt;
using db_helper::Statement;
using test::chunk;
using test::dir_id;
using test::file_id_of;
using test::make_file;
using test::open_pool;
using test::run_coro;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

constexpr std::string_view kTarget = "tolm_mini::yro_store::ndc";

// The statement must name its number n, since the value is read by that column name and taken
// without checking the read.
Task<int64_t> count(SqlConnection& c, std::string sql) {
  HALVO_CO_TRY(auto row, co_await c.query_one(Statement(std::move(sql))));
  co_return *row.get_i64("n");
}

TEST(SqlNdcChunkTest, InsertReadUpdateRemove) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  ScopedCapture cap;
  test::ManualClock clock;
  const uint64_t t0 = clock.get();
  File f = make_file("f", 10);
  const ObjectId a = file_id_of(f);
  const ObjectId d = dir_id(4);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNdcStore store(pool, clock.fn());
    HALVO_CO_CHECK(co_await store.init());
    // Repeats one session and one reference to exercise the duplicate handling, and links the same
    // object under two relations. The flags value has its top bit set, so it has to survive the
    // trip through a signed column.
    NdcInsertChunkRequest ins{chunk(1), ChunkState::Pending, 0x80000000u, std::vector<std::string>{"t1", "t1", "t2"},
                              std::vector<ChunkRefObject>{{a, ChunkObjectRelation::FileBody},
                                                          {a, ChunkObjectRelation::FileBody},
                                                          {a, ChunkObjectRelation::DirMeta}}};
    HALVO_CO_CHECK(co_await store.insert_chunk(ins));
    // Again, later, with another state and one more trans id: the row stays.
    clock.set(t0 + 5);
    NdcInsertChunkRequest again{chunk(1), ChunkState::Ready, 7, std::vector<std::string>{"t3"}, std::nullopt};
    HALVO_CO_CHECK(co_await store.insert_chunk(again));

    // Flags of 6 ask for both optional parts, the sessions and the references.
    NdcGetChunkRequest full{6, chunk(1)};
    HALVO_CO_TRY(auto got, co_await store.get_chunk(full));
    // EXPECT is used throughout the coroutine because the ASSERT macros contain a plain return,
    // which a coroutine does not allow. The if that follows guards the access instead.
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->state, ChunkState::Pending);
      EXPECT_EQ(got->flags, 0x80000000u);
      EXPECT_EQ(got->insert_time, static_cast<int64_t>(t0));
      // Still 0, because the record was read before this same call wrote the access time.
      EXPECT_EQ(got->last_access_time, 0);
      // The three sessions are t1, t2 and the t3 added by the second insert; the repeated t1 was
      // stored once. The two references are the FileBody and the DirMeta link to the same object.
      EXPECT_EQ(got->trans_sessions->size(), 3u);
      EXPECT_EQ(got->ref_objects->size(), 2u);
    }
    clock.set(t0 + 9);
    // Each read shows the time left by the one before it. The first get_chunk ran at t0 + 5, so
    // flags 0 sees t0 + 5 and writes t0 + 9, which flags 1 then sees.
    for (uint32_t flags : {0u, 1u}) {
      NdcGetChunkRequest plain{flags, chunk(1)};
      HALVO_CO_TRY(auto p, co_await store.get_chunk(plain));
      EXPECT_TRUE(p && !p->trans_sessions && !p->ref_objects);
      if (p) {
        EXPECT_EQ(p->last_access_time, flags == 0 ? static_cast<int64_t>(t0 + 5) : static_cast<int64_t>(t0 + 9));
      }
    }

    // Files by chunk: only FileBody references, only files with a row.
    NdcGetFilesByChunkRequest by_chunk{6, chunk(1)};
    // The FileBody reference exists but the file has not been inserted yet, so the result is empty
    // and the gap shows up as an error in the log.
    HALVO_CO_TRY(auto no_file, co_await store.get_files_by_chunk(by_chunk));
    EXPECT_TRUE(no_file.empty());
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget,
                              "get file_id from chunk relation but file not found in file main table! chunk="));
    NdcInsertFileRequest file{a, f, std::vector<std::string>{"q"}, std::nullopt, 0};
    HALVO_CO_CHECK(co_await store.insert_file(file));
    // With the file row in place the same request finds it. The single result also shows that the
    // DirMeta link to the same object does not return the file a second time.
    HALVO_CO_TRY(auto files, co_await store.get_files_by_chunk(by_chunk));
    EXPECT_EQ(files.size(), 1u);
    if (!files.empty()) {
      // The request's flags are passed on to the file query, so the quick hash q stored with the
      // file comes back too.
      EXPECT_EQ(files[0].quick_hash->size(), 1u);
    }

    // State: without an expected state, the state read before.
    NdcUpdateChunkStateRequest up{chunk(1), ChunkState::OnAir, std::nullopt};
    HALVO_CO_TRY(auto prev, co_await store.update_chunk_state(up));
    EXPECT_EQ(prev, ChunkState::Pending);
    // The chunk is OnAir after the update above, so expecting Pending fails at the first
    // comparison and the row is not written.
    NdcUpdateChunkStateRequest wrong{chunk(1), ChunkState::Ready, ChunkState::Pending};
    auto mismatch = co_await store.update_chunk_state(wrong);
    EXPECT_EQ(mismatch.error().code(), HalvoErrorCode::Unmatch);
    EXPECT_EQ(mismatch.error().msg(), "update chunk state but not match, cur=OnAir, expect=Pending");
    NdcUpdateChunkStateRequest missing{chunk(9), ChunkState::Ready, std::nullopt};
    auto nf = co_await store.update_chunk_state(missing);
    EXPECT_EQ(nf.error().code(), HalvoErrorCode::NotFound);
    EXPECT_EQ(nf.error().msg(), "update chunk state but not found, chunk=" + chunk(9).to_string());

    // References: removing one that is not there is no error; both lists
    // empty still stamps update_time, even without a chunk row.
    clock.set(t0 + 20);
    // Adds the directory as FileBody, removes the existing DirMeta link and also one that was not
    // stored. Two FileBody references then remain: the file's and the new one.
    NdcUpdateChunkRefsRequest refs{chunk(1), {{d, ChunkObjectRelation::FileBody}},
                                   {{a, ChunkObjectRelation::DirMeta}, {d, ChunkObjectRelation::DirMeta}}};
    HALVO_CO_CHECK(co_await store.update_chunk_ref_objects(refs));
    NdcGetChunkRefObjectsRequest file_refs{chunk(1), ChunkObjectRelation::FileBody};
    HALVO_CO_TRY(auto fr, co_await store.get_chunk_ref_objects(file_refs));
    EXPECT_EQ(fr.size(), 2u);
    NdcUpdateChunkRefsRequest nothing{chunk(8), {}, {}};
    HALVO_CO_CHECK(co_await store.update_chunk_ref_objects(nothing));

    // exists_chunks
    NdcExistsChunkRequest ex{{chunk(1), chunk(2)}, {ChunkState::OnAir, ChunkState::Ready}};
    HALVO_CO_TRY(auto e, co_await store.exists_chunks(ex));
    EXPECT_EQ(e, (std::vector<bool>{true, false}));
    NdcExistsChunkRequest no_states{{chunk(1)}, {}};
    HALVO_CO_TRY(auto e2, co_await store.exists_chunks(no_states));
    EXPECT_EQ(e2, (std::vector<bool>{false}));
    // The chunk exists but is OnAir, so asking for Pending alone gives false.
    NdcExistsChunkRequest other_state{{chunk(1)}, {ChunkState::Pending}};
    HALVO_CO_TRY(auto e3, co_await store.exists_chunks(other_state));
    EXPECT_EQ(e3, (std::vector<bool>{false}));

    // get_chunks keeps the order, absent entries included.
    clock.set(t0 + 30);
    // The same chunk is requested twice, with flags 4 and 0, to show that references are loaded
    // per request and not per chunk.
    std::vector<NdcGetChunkRequest> batch{{0, chunk(2)}, {4, chunk(1)}, {0, chunk(1)}};
    HALVO_CO_TRY(auto many, co_await store.get_chunks(batch));
    EXPECT_EQ(many.size(), 3u);
    if (many.size() == 3) {
      EXPECT_FALSE(many[0]);
      EXPECT_TRUE(many[1] && many[1]->ref_objects && many[1]->ref_objects->size() == 2u);
      EXPECT_TRUE(many[2] && !many[2]->ref_objects);
    }
    HALVO_CO_TRY(auto conn, co_await pool.get_conn());
    // No WHERE clause is needed because chunk holds a single row here: neither the repeated insert
    // nor the reference update for chunk 8 created another.
    HALVO_CO_TRY(int64_t access, co_await count(conn, "select last_access_time as n from chunk"));
    EXPECT_EQ(access, static_cast<int64_t>(t0 + 30));

    // A relation of 7 reads as Unknown; a state of 6 fails the read.
    HALVO_CO_CHECK(co_await conn.execute_sql(
        sql_stmt("insert into chunk_ref values (?, ?, 7)", chunk(1).to_string(), d.to_string())));
    NdcGetChunkRefObjectsRequest all_refs{chunk(1), std::nullopt};
    HALVO_CO_TRY(auto all, co_await store.get_chunk_ref_objects(all_refs));
    bool unknown = false;
    for (const auto& x : all) unknown = unknown || (x.object_id == d && x.relation == ChunkObjectRelation::Unknown);
    EXPECT_TRUE(unknown);

    // Removal: a chunk without row keeps its references; with one, all go.
    HALVO_CO_CHECK(co_await conn.execute_sql(
        sql_stmt("insert into chunk_ref values (?, ?, 1)", chunk(5).to_string(), a.to_string())));
    NdcRemoveChunkRequest rm5{chunk(5)};
    HALVO_CO_TRY(uint64_t n5, co_await store.remove_chunk(rm5));
    EXPECT_EQ(n5, 0u);
    NdcRemoveChunkRequest rm1{chunk(1)};
    HALVO_CO_TRY(uint64_t n1, co_await store.remove_chunk(rm1));
    EXPECT_EQ(n1, 1u);
    // Adds up both side tables. The one row left is the reference of chunk 5; the references and
    // sessions of chunk 1 went with its row.
    HALVO_CO_TRY(int64_t left, co_await count(conn, "select (select count(*) from chunk_ref) + (select count(*) from "
                                                      "chunk_trans) as n"));
    EXPECT_EQ(left, 1);

    // The values follow the column order of the table: id, insert, update and access times, state
    // 6, flags 0.
    HALVO_CO_CHECK(co_await conn.execute_sql(
        sql_stmt("insert into chunk values (?, 1, 1, 0, 6, 0)", chunk(6).to_string())));
    NdcGetChunkRequest six{0, chunk(6)};
    auto bad = co_await store.get_chunk(six);
    EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidData);
    // A find from the right limited to position 0 tests for a prefix, so text added after the
    // message does not break the check.
    EXPECT_EQ(bad.error().msg().rfind("unknown chunk-state: 6", 0), 0u) << bad.error().msg();
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Each step builds on damage done by the one before: tables are dropped one after another, so the
// order of the steps cannot be changed.
TEST(SqlNdcChunkTest, FailuresRollBackAndAreNeverReadAsAbsent) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNdcStore store(pool);
    HALVO_CO_CHECK(co_await store.init());
    // One character over the 256 that the trans_id column holds.
    NdcInsertChunkRequest long_trans{chunk(1), ChunkState::Pending, 0, std::vector<std::string>{std::string(257, 't')},
                                     std::nullopt};
    auto refused = co_await store.insert_chunk(long_trans);
    EXPECT_EQ(refused.error().code(), HalvoErrorCode::InvalidParam);
    HALVO_CO_TRY(auto conn, co_await pool.get_conn());
    // Only base58 ids are ever placed into a statement's text.
    auto hostile = co_await SqlNdcStore::query_ref_objects(conn, "x'; drop table chunk_ref; --", std::nullopt);
    EXPECT_EQ(hostile.error().code(), HalvoErrorCode::InvalidParam);
    // Without chunk_trans the insert of the chunk row still works and the session insert after it
    // fails. The empty chunk table below thus proves a rollback and not merely a refused request.
    HALVO_CO_CHECK(co_await conn.execute_sql(Statement("drop table chunk_trans")));
    NdcInsertChunkRequest ins{chunk(1), ChunkState::Pending, 0, std::vector<std::string>{"t"}, std::nullopt};
    auto failed = co_await store.insert_chunk(ins);
    EXPECT_EQ(failed.error().code(), HalvoErrorCode::SqliteError);
    HALVO_CO_TRY(auto rows, co_await conn.query_all(Statement("select chunk_id from chunk")));
    EXPECT_TRUE(rows.empty());
    // The chunk row is taken away under the refs update: the update_time
    // statement fails and nothing of the change stays.
    HALVO_CO_CHECK(co_await conn.execute_sql(Statement("drop table chunk")));
    // The reference insert succeeds first, as chunk_ref still exists; the later update of the
    // missing chunk table fails. An empty chunk_ref afterwards shows that the insert was undone.
    NdcUpdateChunkRefsRequest refs{chunk(1), {{dir_id(1), ChunkObjectRelation::FileBody}}, {}};
    auto up = co_await store.update_chunk_ref_objects(refs);
    EXPECT_FALSE(up.ok());
    HALVO_CO_TRY(auto ref_rows, co_await conn.query_all(Statement("select chunk_id from chunk_ref")));
    EXPECT_TRUE(ref_rows.empty());
    // With the table gone the query itself fails, and the caller must get that error and not a
    // false.
    NdcExistsChunkRequest ex{{chunk(1)}, {ChunkState::Ready}};
    auto e = co_await store.exists_chunks(ex);
    EXPECT_EQ(e.error().code(), HalvoErrorCode::SqliteError);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// The state changes between the read and the compare-and-set update of
// update_chunk_state: the update finds no row, never overwrites.
TEST(SqlNdcChunkTest, UpdateChunkStateLosesARaceCleanly) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNdcStore store(pool);
    HALVO_CO_CHECK(co_await store.init());
    NdcInsertChunkRequest ins{chunk(1), ChunkState::Pending, 0, std::nullopt, std::nullopt};
    HALVO_CO_CHECK(co_await store.insert_chunk(ins));
    // Two more connections are needed beside the store's own: other holds the row lock in an open
    // transaction, while watch polls the server to see when the store's update is blocked.
    HALVO_CO_TRY(auto other, co_await pool.get_conn());
    HALVO_CO_TRY(auto watch, co_await pool.get_conn());
    HALVO_CO_CHECK(co_await other.begin_transaction());
    // State 4 is Ready, as the final check confirms. The row stays locked until other commits.
    HALVO_CO_CHECK(co_await other.execute_sql(sql_stmt("update chunk set state=? where chunk_id=?", int64_t{4},
                                                       chunk(1).to_string())));
    // The store reads Pending (the change is not committed) and its update
    // waits for the row lock.
    NdcUpdateChunkStateRequest up{chunk(1), ChunkState::OnAir, ChunkState::Pending};
    auto ex = co_await boost::asio::this_coro::executor;
    // With use_awaitable the spawned coroutine starts when it is awaited, so this line and the
    // next one only prepare the two tasks; they run together at the && below.
    auto task = boost::asio::co_spawn(
        ex, [&]() -> Task<ChunkState> { co_return co_await store.update_chunk_state(up); },
        boost::asio::use_awaitable);
    auto waiting = boost::asio::co_spawn(
        ex,
        [&]() -> Task<bool> {
          for (int i = 0; i < 2000; ++i) {
            // Looks for the store's conditional UPDATE among the running statements. The pattern
            // is put together with concat so that the text of this query, which is itself in the
            // process list, does not match it.
            HALVO_CO_TRY(auto row, co_await watch.query_one(
                                       Statement("select count(*) as n from information_schema.processlist where info like "
                                                 "concat('%WHERE chunk_id=? AND ', 'state=?%')")));
            if (*row.get_i64("n") > 0) {
              // Committing once the update is seen waiting fixes the order: the store has read
              // Pending, and its WHERE clause is then tested against the committed Ready and
              // matches no row.
              HALVO_CO_CHECK(co_await other.commit_transaction());
              co_return true;
            }
          }
          // Commits even when the update was never seen, because it could otherwise stay blocked
          // on the row lock. The false makes the saw_wait check below fail.
          HALVO_CO_CHECK(co_await other.commit_transaction());
          co_return false;
        },
        boost::asio::use_awaitable);
    using namespace boost::asio::experimental::awaitable_operators;
    // Runs both tasks side by side and waits for the two results, which arrive as a tuple in
    // operand order. Awaiting the update alone first would block it on a lock that the second task
    // has to release.
    auto both = co_await (std::move(task) && std::move(waiting));
    auto& result = std::get<0>(both);
    auto& saw_wait = std::get<1>(both);
    EXPECT_TRUE(saw_wait.ok() && *saw_wait);
    // NotFound and not Unmatch, since the first comparison passed and the conflict appeared as an
    // update that affected no row.
    EXPECT_EQ(result.error().code(), HalvoErrorCode::NotFound);
    EXPECT_EQ(result.error().msg().rfind("update chunk state but not found or state unmatch! chunk=", 0), 0u);
    NdcGetChunkRequest get{0, chunk(1)};
    HALVO_CO_TRY(auto now, co_await store.get_chunk(get));
    EXPECT_EQ(now->state, ChunkState::Ready);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::yro_store::ndc
