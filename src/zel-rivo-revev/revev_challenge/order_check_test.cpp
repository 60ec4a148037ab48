// The order check against the loopback tracker and the store in memory: the
// week boundary, the check-time step, the removal of an ended contract with
// its references, proof entry and statistics, and the loop's back-off; on
// the real MariaDB, a removal whose stored row fails it inside its
// transaction.
#include <algorithm>

#include <gtest/gtest.h>

#include "miner_world_test_util.h"
#include "tolm_base/log/log.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

using namespace zel_rivo_revev::test;
// 604,800 seconds times 1,000,000 gives 604,800,000,000 microseconds. The ull suffixes keep the
// product in 64 bits, as it would overflow a 32-bit int.
constexpr uint64_t kWeek = 604800ull * 1000000ull;

// Drives check_orders directly, one pass per call, so a test sets stored check times and tracker
// states and then reads back what that pass did.
class OrderCheckTest : public MinerWorld {
 protected:
  // Set in the constructor because gtest runs it before SetUp, and a derived fixture can still
  // override it in its own constructor.
  OrderCheckTest() { in_memory_ = true; }
  // The lambda captures a copy of the shared pointer, which keeps the object alive until the
  // coroutine has finished.
  tolm_base::HalvoResult<void> pass() {
    auto r = revev_;
    return run_coro([r]() { return r->check_orders(); });
  }
  // Reads the whole record and writes it back with one field changed, so the status and the other
  // fields survive. A failed ASSERT here leaves this helper but not the calling test.
  void set_check_time(ObjectId id, uint64_t t) {
    auto info = info_of(id);
    info.latest_check_time = static_cast<int64_t>(t);
    auto r = with_conn([id, info](StoreConnection& c) { return c.set_contract_info(id, info); });
    ASSERT_TRUE(r.ok());
  }
  // An empty result stands for a chunk without a reference record and also for a failed read; the
  // EXPECT marks the test failed in the second case, so the two can't be confused.
  std::optional<std::vector<std::string>> refs(const ChunkId& c) {
    auto r = with_conn([c](StoreConnection& conn) { return conn.get_chunk_ref(c); });
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
};

// Three contracts sit one microsecond apart around the limit. All have order state 1, so a missing
// query can come only from the check time and not from the tracker's answer.
TEST_F(OrderCheckTest, TheWeekBoundaryToTheMicrosecond) {
  auto due = store_contract(make_contract("1", 1024, id_of(0x33), 1), {});
  auto early = store_contract(make_contract("2", 1024, id_of(0x33), 2), {});
  auto late = store_contract(make_contract("3", 1024, id_of(0x33), 3), {});
  // The elapsed times are exactly kWeek, kWeek - 1 and kWeek + 1. The comparison is inclusive: the
  // first and third are due, the second is not.
  set_check_time(due, kNow - kWeek);
  set_check_time(early, kNow - kWeek + 1);
  set_check_time(late, kNow - kWeek - 1);
  chain_->set_order_state("1", 1);
  chain_->set_order_state("2", 1);
  chain_->set_order_state("3", 1);
  ASSERT_TRUE(pass().ok());
  auto asked = chain_->order_queries();
  // The order in which contracts are listed is not part of what is tested, so the queries are
  // sorted before the comparison.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(info_of(due).latest_check_time, static_cast<int64_t>(kNow));
  EXPECT_EQ(info_of(early).latest_check_time, static_cast<int64_t>(kNow - kWeek + 1));
  // The step is added to the stored time and not taken from the clock: kNow - kWeek - 1 plus kWeek
  // is kNow - 1. A check that ran late therefore doesn't shift the weekly schedule.
  EXPECT_EQ(info_of(late).latest_check_time, static_cast<int64_t>(kNow - 1));
}

// A new contract starts with check time 0, so it is far overdue. It catches up by one week per
// pass, 0 to kWeek to 2 * kWeek, instead of jumping to the present. Order state 2 keeps the
// contract, as state 1 does in the other tests.
TEST_F(OrderCheckTest, ARunningOrderMovesTheCheckTimeOneWeekPerPass) {
  auto id = store_contract(make_contract("5", 1024, id_of(0x33)), {});
  chain_->set_order_state("5", 2);
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(info_of(id).latest_check_time, static_cast<int64_t>(kWeek));
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(info_of(id).latest_check_time, static_cast<int64_t>(2 * kWeek));
  EXPECT_EQ(info_of(id).down_status, ContractStatus::Storing);
  // A check time ahead of the clock is due as well (unsigned difference).
  set_check_time(id, kNow + 5);
  // kNow - (kNow + 5) wraps to 2^64 - 5, which is far more than a week, so the order is asked for
  // and the week is added to the future time.
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(info_of(id).latest_check_time, static_cast<int64_t>(kNow + 5 + kWeek));
}

// The ended contract holds one chunk of its own and one it shares with a live contract, so the
// test tells a deleted reference record from one that merely loses an entry.
TEST_F(OrderCheckTest, AnEndedOrderRemovesTheContractAndLowersTheFiguresAfterTheCommit) {
  auto own = put_chunk(pattern(3000, 1));
  auto shared = put_chunk(pattern(2000, 2));
  auto other = store_contract(make_contract("8", 1024, id_of(0x33), 8), {shared});
  auto ended = store_contract(make_contract("9", 1024, id_of(0x33), 9), {own, shared});
  // Gives the ended contract a pending proof entry, so that the empty proof list further down
  // shows a removal and not a list that was empty from the start.
  auto add_proof = with_conn([ended](StoreConnection& c) {
    std::vector<ObjectId> ids{ended};
    return c.add_proof_contract(ids);
  });
  ASSERT_TRUE(add_proof.ok());
  // State 4 is the answer that leads to removal; state 1 on order 8 keeps the other contract in
  // place.
  chain_->set_order_state("9", 4);
  chain_->set_order_state("8", 1);
  set_setting("used_space", "4000");  // less than the 5000 bytes removed
  // Both figures start below what is taken off: 4000 - 5000 and 0 - 1 must stop at 0 and not wrap
  // round to a huge unsigned number.
  set_setting("order_count", "0");

  tolm_base::log::ScopedCapture capture;
  ASSERT_TRUE(pass().ok());
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget,
                                "contract " + ended.to_string() + " end.zel order 9"));
  EXPECT_EQ(available(), (std::vector<ObjectId>{other}));
  EXPECT_TRUE(proof_entries().empty());
  // No other contract refers to this chunk, so its reference record goes entirely, while the
  // shared chunk keeps the remaining contract's id.
  EXPECT_FALSE(refs(own).has_value());
  EXPECT_EQ(refs(shared), (std::vector<std::string>{other.to_string()}));
  EXPECT_EQ(setting("used_space"), "0");
  EXPECT_EQ(setting("order_count"), "0");
}

// Reuses the helpers above on the real database, where a removal runs in a transaction that can
// roll back.
class OrderCheckSqlTest : public OrderCheckTest {
 protected:
  // The base constructor has already set the flag to true; this body runs after it and wins.
  OrderCheckSqlTest() { in_memory_ = false; }
};

// The failing contract is the only one listed, and the pass as a whole reports an error. In
// AFailingContractSkipsOnlyItself a running contract stands beside the failing ones and the pass
// stays ok.
TEST_F(OrderCheckSqlTest, ARemovalThatFailsBeforeItsCommitLeavesTheFigures) {
  auto a = put_chunk(pattern(3000, 1));
  auto id = store_contract(make_contract("9", 1024, id_of(0x33)), {a});
  // The chunk list is read inside the removal's transaction; bytes that are
  // no list fail it there.
  auto broken = run_coro([this, id]() -> zel_revev::db_helper::Task<void> {
    HALVO_CO_TRY(auto conn, co_await zel_revev::db_helper::RevevSqlConnection::connect(db_options(*db_)));
    tolm_sql::SqlBytes junk{std::vector<uint8_t>{0xFF}};
    // The row is overwritten with raw SQL because the store's own calls take typed chunk lists and
    // could not write such bytes.
    auto st = zel_revev::db_helper::sql_stmt("update contract_meta set chunks = ? where contract_id = ?",
                                             std::move(junk), id.to_string());
    HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(broken.ok()) << broken.error().to_string();
  chain_->set_order_state("9", 4);
  // High enough that a wrong decrement would show as 7000 and 2 and not be hidden by the floor at
  // 0.
  set_setting("used_space", "10000");
  set_setting("order_count", "3");
  EXPECT_FALSE(pass().ok());
  EXPECT_EQ(available(), (std::vector<ObjectId>{id}));
  EXPECT_EQ(refs(a), (std::vector<std::string>{id.to_string()}));
  EXPECT_EQ(setting("used_space"), "10000");
  EXPECT_EQ(setting("order_count"), "3");
}

// The space figure falls by the sum of the chunk lengths and the order count by one per removed
// contract. The 1024 passed to make_contract plays no part in it.
TEST_F(OrderCheckTest, FiguresDropByTheChunkLengths) {
  auto a = put_chunk(pattern(3000, 1));
  auto id = store_contract(make_contract("9", 1024, id_of(0x33)), {a});
  (void)id;
  chain_->set_order_state("9", 4);
  set_setting("used_space", "abc");  // unreadable: counts as 0
  set_setting("order_count", "3");
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(setting("used_space"), "0");
  // An unreadable space figure doesn't hold back the order count, which still goes from 3 to 2.
  EXPECT_EQ(setting("order_count"), "2");
  set_setting("used_space", "10000");
  auto b = put_chunk(pattern(1500, 3));
  store_contract(make_contract("10", 1024, id_of(0x33), 2), {b});
  chain_->set_order_state("10", 4);
  ASSERT_TRUE(pass().ok());
  // 10000 - 1500 = 8500, and the count goes on from the 2 left by the first removal.
  EXPECT_EQ(setting("used_space"), "8500");
  EXPECT_EQ(setting("order_count"), "1");
}

// Order 1 fails at the tracker and order 2 has no state set there. Neither counts as ended, so
// both contracts stay listed.
TEST_F(OrderCheckTest, TrackerTroubleSkipsOnlyThatContract) {
  auto failing = store_contract(make_contract("1", 1024, id_of(0x33), 1), {});
  auto unknown = store_contract(make_contract("2", 1024, id_of(0x33), 2), {});
  auto running = store_contract(make_contract("3", 1024, id_of(0x33), 3), {});
  chain_->fail_order("1", true);
  chain_->set_order_state("3", 1);
  tolm_base::log::ScopedCapture capture;
  ASSERT_TRUE(pass().ok());
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget, "get 1 order err "));
  // The check time is left at 0, so the contract is still due and the next pass asks again.
  EXPECT_EQ(info_of(failing).latest_check_time, 0);
  EXPECT_EQ(info_of(unknown).latest_check_time, 0);
  EXPECT_EQ(info_of(running).latest_check_time, static_cast<int64_t>(kWeek));
  EXPECT_EQ(available().size(), 3u);
}

TEST_F(OrderCheckTest, AFailingContractSkipsOnlyItself) {
  // Listed without their records, around the running contract in any order
  // of the listing: each fails alone, the running one is still checked.
  auto add = with_conn([](StoreConnection& c) {
    std::vector<ObjectId> ids{id_of(0x00), id_of(0xFF)};
    return c.add_available_contract(ids);
  });
  ASSERT_TRUE(add.ok());
  auto running = store_contract(make_contract("3", 1024, id_of(0x33), 3), {});
  chain_->set_order_state("3", 1);
  tolm_base::log::ScopedCapture capture;
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(info_of(running).latest_check_time, static_cast<int64_t>(kWeek));
  for (auto broken : {id_of(0x00), id_of(0xFF)}) {
    EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget,
                                  "check order of contract " + broken.to_string() + " err "));
  }
}

// A passing entry needs a level number above that of Info, so a pass with nothing to do must log
// nothing at Info or at the levels numbered below it.
TEST_F(OrderCheckTest, EmptyListMakesAQuietPass) {
  tolm_base::log::ScopedCapture capture;
  ASSERT_TRUE(pass().ok());
  EXPECT_TRUE(chain_->order_queries().empty());
  for (const auto& e : capture->entries()) {
    EXPECT_GT(static_cast<int>(e.level), static_cast<int>(tolm_base::log::LogLevel::Info)) << e.target << " " << e.message;
  }
}

// The waits double from 3600 seconds and stop at 21600, since the next doubling, 28800, would go
// past that cap.
TEST_F(OrderCheckTest, TheLoopRunsAtOnceAndBacksOffAfterFailedPasses) {
  // A listed contract without its record fails every pass it is due in.
  auto add = with_conn([](StoreConnection& c) {
    std::vector<ObjectId> ids{id_of(0x71)};
    return c.add_available_contract(ids);
  });
  ASSERT_TRUE(add.ok());
  // With a budget of 4 the loop gets through four waits and ends at the fifth, which is still
  // recorded. The clock must be replaced before build, and revev_ copied after it, for the loop to
  // run on this clock.
  clock_ = std::make_shared<ManualRevevClock>(kNow, 4);
  build(1800);
  auto r = revev_;
  tolm_base::log::ScopedCapture capture;
  run_coro([r]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::check_orders_loop(r);
    co_return 0;
  });
  EXPECT_EQ(clock_->waits(), (std::vector<uint64_t>{3600, 7200, 14400, 21600, 21600}));
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget, "check out time err: "));
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
