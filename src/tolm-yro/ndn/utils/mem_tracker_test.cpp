/*
 * Checks an in-memory chunk table that answers both as a chunk store and as a position tracker:
 * its limit turns new chunks away without dropping old records, and handles cloned from it work on
 * the same records. Both tests clone their handles first and then run the calls as one coroutine
 * through run_coro. Checks inside the coroutine are EXPECT ones, since gtest's ASSERT macros
 * expand to a plain return, which a coroutine may not contain.
 */
#include "tolm_yro/ndn/utils/mem_tracker.h"

#include <gtest/gtest.h>

#include "ndn/chunk/test_util.h"

namespace tolm_yro::ndn::utils {
namespace {

using chunk::test::chunk_of;
using chunk::test::pattern_bytes;
using chunk::test::run_coro;
using tolm_base::ChunkState;
using tolm_base::HalvoErrorCode;
using tolm_util::cache::Task;
namespace nd = tolm_util::cache::ndc_store;
namespace tr = tolm_util::cache::tracker_cache;

TEST(MemTrackerTest, BoundRefusesNewChunksAndKeepsEveryRecord) {
  // Two chunks fill the table, so a and b fit and c is the one over the limit.
  MemTracker mem(MemTrackerSettings{2});
  auto ndc = mem.clone_as_ndc();
  auto tracker = mem.clone_as_tracker();
  const auto a = chunk_of(pattern_bytes(10, 1));
  const auto b = chunk_of(pattern_bytes(10, 2));
  const auto c = chunk_of(pattern_bytes(10, 3));
  run_coro([&]() -> boost::asio::awaitable<void> {
    for (auto id : {a, b}) {
      nd::NdcInsertChunkRequest r{id, ChunkState::Pending, 0, std::nullopt, std::nullopt};
      EXPECT_TRUE((co_await ndc->insert_chunk(r)).ok());
    }
    tr::TrackerAddPositionRequest add{a.to_string(), tr::TrackerPostion(tr::TrackerPostion::File{"/x"}),
                                      tr::TrackerDirection::Store, 0};
    EXPECT_TRUE((co_await tracker->add_position(add)).ok());
    nd::NdcInsertChunkRequest full{c, ChunkState::Pending, 0, std::nullopt, std::nullopt};
    auto refused = co_await ndc->insert_chunk(full);
    EXPECT_FALSE(refused.ok());
    // The error is read only when there is one, so an insert wrongly taken shows up as the failed
    // check above.
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().code(), HalvoErrorCode::OutOfLimit);
    }
    // A known chunk is still taken, and nothing made room for the new one.
    nd::NdcInsertChunkRequest again{b, ChunkState::Ready, 0, std::nullopt, std::nullopt};
    EXPECT_TRUE((co_await ndc->insert_chunk(again)).ok());
    tr::TrackerGetPositionRequest q{a.to_string(), std::nullopt};
    auto got = co_await tracker->get_positions(q);
    EXPECT_TRUE(got.ok() && got->size() == 1u);
    nd::NdcGetChunkRequest gc{0, c};
    auto none = co_await ndc->get_chunk(gc);
    // Looking up an absent chunk succeeds with an empty optional, so the refused insert must have
    // left no record of c.
    EXPECT_TRUE(none.ok() && !none->has_value());
    // Room again once a chunk goes.
    nd::NdcRemoveChunkRequest rm{b};
    EXPECT_EQ(*(co_await ndc->remove_chunk(rm)), 1u);
    // The very request refused earlier now passes: removing b took the table from two records to
    // one.
    EXPECT_TRUE((co_await ndc->insert_chunk(full)).ok());
  });
  EXPECT_EQ(mem.size(), 2u);
}

TEST(MemTrackerTest, EveryHandleSeesOneTable) {
  MemTracker mem{MemTrackerSettings{1000}};
  auto ndc = mem.clone_as_ndc();
  // The tracker handle cloned from here is a temporary that dies with this statement, so its clone
  // has to work without it.
  auto as_tracker_then_ndc = mem.clone_as_tracker()->clone_handle();
  auto ndc2 = ndc->clone_handle();
  const auto a = chunk_of(pattern_bytes(10));
  run_coro([&]() -> boost::asio::awaitable<void> {
    nd::NdcInsertChunkRequest r{a, ChunkState::Pending, 0, std::nullopt, std::nullopt};
    EXPECT_TRUE((co_await ndc->insert_chunk(r)).ok());
    nd::NdcUpdateChunkStateRequest u{a, ChunkState::Ready, std::nullopt};
    EXPECT_TRUE((co_await ndc2->update_chunk_state(u)).ok());
    tr::TrackerAddPositionRequest add{a.to_string(), tr::TrackerPostion(tr::TrackerPostion::File{"/x"}),
                                      tr::TrackerDirection::Store, 0};
    EXPECT_TRUE((co_await as_tracker_then_ndc->add_position(add)).ok());
    nd::NdcGetChunkRequest q{0, a};
    // This handle is cloned after the writes and must still see Ready, which was set through ndc2
    // on a record inserted through ndc.
    auto got = co_await mem.clone_as_ndc()->get_chunk(q);
    EXPECT_TRUE(got.ok() && got->has_value() && (*got)->state == ChunkState::Ready);
  });
}

}  // namespace
}  // namespace tolm_yro::ndn::utils
