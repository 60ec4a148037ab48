/*
 * Runs the tracker store against a real per-test database, first through its own methods and then
 * on rows written by hand. Each test does its work inside one coroutine driven by run_coro, so an
 * error from any checked step ends the coroutine and shows up in the final assertion on its
 * result. Plain SQL beside the store's calls checks what is really in the columns.
 */
#include "tolm_mini/yro_store/tracker_cache.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "yro_store/test_util.h"

namespace tolm_mini::yro_store::tracker_cache {
namespace {

using db_helper::sql_stmt;
using db_helper::Statement;
using test::open_pool;
using test::run_coro;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// Wraps one alternative, such as File or ChunkManager, in the position's variant, so the cases
// below stay short.
template <class P>
TrackerPostion pos(P p) {
  return TrackerPostion(TrackerPostion::Value(std::move(p)));
}
TrackerPostion file_pos(std::string path) { return pos(TrackerPostion::File{std::move(path)}); }

// One set of rows is added, listed, filtered and removed in turn, so each expected count depends
// on the steps before it.
TEST(SqlTrackerCacheTest, AddsFindsAndRemovesPositions) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  ScopedCapture cap;
  test::ManualClock clock;
  // 22 CJK characters: 66 bytes, past the 64 of pos_hash.
  std::string cjk;
  for (int i = 0; i < 22; ++i) cjk += "\xe6\x96\x87";
  // One character more than pos_hash can hold, so storing the text itself there would not fit.
  const std::string long_path = std::string(65, 'p');
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    // The manual clock stands still, so the insert_time of each row can be compared exactly with
    // clock.get().
    SqlTrackerCache cache(pool, clock.fn());
    HALVO_CO_CHECK(co_await cache.init());
    TrackerGetPositionRequest none{"nobody", std::nullopt};
    HALVO_CO_TRY(auto empty, co_await cache.get_positions(none));
    EXPECT_TRUE(empty.empty());

    // The first five rows belong to c1 and the last to c2. Rows two and three share text and
    // direction and differ only in kind, which keeps them apart in the key. The flags of the first
    // have the top bit set, to test the trip through a signed column.
    const TrackerAddPositionRequest adds[] = {
        {"c1", file_pos(cjk), TrackerDirection::Store, 0x80000000u},
        {"c1", file_pos(long_path), TrackerDirection::From, 1},
        {"c1", pos(TrackerPostion::Unknown{long_path}), TrackerDirection::From, 2},
        {"c1", pos(TrackerPostion::FileRange{{"/a:b", 0, 1048576}}), TrackerDirection::To, 3},
        {"c1", pos(TrackerPostion::ChunkManager{}), TrackerDirection::Store, 0},
        {"c2", pos(TrackerPostion::ChunkManager{}), TrackerDirection::Store, 0},
    };
    for (const auto& add : adds) HALVO_CO_CHECK(co_await cache.add_position(add));
    // The same id, position and direction again must be refused, not written over.
    auto again = co_await cache.add_position(adds[0]);
    EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);

    TrackerGetPositionRequest all{"c1", std::nullopt};
    HALVO_CO_TRY(auto got, co_await cache.get_positions(all));
    EXPECT_EQ(got.size(), 5u);
    // Each added row is looked for among all the results, because the query promises no order. The
    // second bound avoids a follow-on failure for each row when fewer came back.
    for (size_t i = 0; i < 5 && i < got.size(); ++i) {
      bool found = false;
      for (const auto& g : got) {
        if (g == TrackerPositionData{adds[i].pos, adds[i].direction, clock.get(), adds[i].flags}) found = true;
      }
      EXPECT_TRUE(found) << adds[i].pos.debug_string();
    }
    TrackerGetPositionRequest from{"c1", TrackerDirection::From};
    HALVO_CO_TRY(auto only_from, co_await cache.get_positions(from));
    // These are the File and the Unknown position that share long_path.
    EXPECT_EQ(only_from.size(), 2u);

    HALVO_CO_TRY(auto conn, co_await pool.get_conn());
    HALVO_CO_TRY(auto rows, co_await conn.query_all(sql_stmt(
                                "select pos, pos_hash from tracker where id=? and pos_type=?", std::string("c1"),
                                int64_t{2})));
    // A hash fills the char(64) column exactly, however long the text it was made from.
    for (const auto& row : rows) EXPECT_EQ(row.get_text("pos_hash")->size(), 64u);
    HALVO_CO_TRY(auto range, co_await conn.query_one(Statement("select pos from tracker where pos_type=3")));
    // The path stands last, after start and length, so the colon inside /a:b does not blur the
    // numbers.
    EXPECT_EQ(*range.get_text("pos"), "0:1048576:/a:b");

    // A position removed without a direction goes under every direction.
    TrackerRemovePositionRequest by_pos{"c1", file_pos(long_path), std::nullopt};
    HALVO_CO_TRY(uint64_t n, co_await cache.remove_position(by_pos));
    // Only the File row goes; the Unknown row with the same text has another pos_type and stays.
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(cap->contains(LogLevel::Debug, "tolm_mini::yro_store::tracker_cache",
                              "will exec delete tracker sql: DELETE FROM tracker WHERE id=? AND pos_type=? AND "
                              "pos_hash=?"));
    TrackerRemovePositionRequest by_id{"c1", std::nullopt, std::nullopt};
    HALVO_CO_TRY(uint64_t rest, co_await cache.remove_position(by_id));
    // Five rows less the one removed above leave four.
    EXPECT_EQ(rest, 4u);
    // Removing what is already gone succeeds with a count of zero.
    HALVO_CO_TRY(uint64_t zero, co_await cache.remove_position(by_id));
    EXPECT_EQ(zero, 0u);
    TrackerGetPositionRequest other{"c2", std::nullopt};
    HALVO_CO_TRY(auto c2, co_await cache.get_positions(other));
    // The row of c2 has outlived both deletes made for c1.
    EXPECT_EQ(c2.size(), 1u);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Rows are inserted by plain SQL to reach values that the typed requests would not normally
// produce.
TEST(SqlTrackerCacheTest, StoredRowsAndLimits) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlTrackerCache cache(pool);
    HALVO_CO_CHECK(co_await cache.init());
    HALVO_CO_TRY(auto conn, co_await pool.get_conn());
    // A position type of 5 reads back as Unknown with its text.
    HALVO_CO_CHECK(co_await conn.execute_sql(
        Statement("insert into tracker values ('x', 'txt', 'txt', 5, 7, 1, 1, -1)")));
    TrackerGetPositionRequest get{"x", std::nullopt};
    HALVO_CO_TRY(auto got, co_await cache.get_positions(get));
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].pos, pos(TrackerPostion::Unknown{"txt"}));
      // The row was written with direction 7, which no known direction uses.
      EXPECT_EQ(got[0].direction, TrackerDirection::Unknown);
      // The row's flags of -1 come back as the unsigned value with all 32 bits set.
      EXPECT_EQ(got[0].flags, 0xFFFFFFFFu);
    }
    // A device position whose text is no id fails the read.
    HALVO_CO_CHECK(co_await conn.execute_sql(
        Statement("insert into tracker values ('y', 'nodev', 'nodev', 1, 1, 1, 1, 0)")));
    TrackerGetPositionRequest bad{"y", std::nullopt};
    // The error of a single row is passed up and not skipped over.
    EXPECT_FALSE((co_await cache.get_positions(bad)).ok());
    // An id longer than its column is refused before any SQL.
    TrackerAddPositionRequest long_id{std::string(46, 'i'), pos(TrackerPostion::ChunkManager{}), TrackerDirection::Store, 0};
    auto refused = co_await cache.add_position(long_id);
    EXPECT_EQ(refused.error().code(), HalvoErrorCode::InvalidParam);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(refused.error().msg().rfind("SqlTrackerCache::add_position/id error: ", 0), 0u) << refused.error().msg();
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::yro_store::tracker_cache
