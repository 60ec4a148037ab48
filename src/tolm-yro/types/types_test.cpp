/*
 * Pins down the value types' text and byte forms, the order and wrap-around of both id generators,
 * and how state waiters are woken, canceled and awaited. Clocks, random words and start values are
 * passed in, so the expected ids are exact. The coroutine test alone uses a second thread, joined
 * before its results are read.
 */
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tolm_yro/types/endpoint_pair.h"
#include "tolm_yro/types/increase_id.h"
#include "tolm_yro/types/state_waiter.h"
#include "tolm_yro/types/state_waiter_async.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::types {
namespace {

using Bytes = std::vector<uint8_t>;
namespace raw = tolm_base::codec::raw;

TEST(TempSeqTest, FormsAndCircularOrder) {
  EXPECT_EQ(TempSeq(1).to_vec(), (Bytes{0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(TempSeq(0x01020304).to_vec(), (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(TempSeq(7).to_string(), "7");
  EXPECT_EQ(TempSeq(7).debug_string(), "TempSeq(7)");
  EXPECT_EQ(*raw::to_vec(TempSeq(0xA0B0C0D0)), (Bytes{0xA0, 0xB0, 0xC0, 0xD0}));
  // Four bytes make 256 and the fifth, 0xEE, must come back as the unread rest.
  Bytes wire{0x00, 0x00, 0x01, 0x00, 0xEE};
  auto d = raw::decode<TempSeq>(wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, TempSeq(256));
  EXPECT_EQ(d->second.size(), 1u);
  EXPECT_EQ(raw::decode<TempSeq>(Bytes{1, 2, 3}).error().msg(), "not enough buffer for u32");

  struct Case {
    uint32_t a, b;
    int cmp;
  };
  const Case cases[] = {
      {5, 5, 0},
      {6, 5, 1},
      {5, 4294967290u, 1},           // 11 steps past the wrap
      {4294967290u, 5, -1},
      {0x80000000u, 0, -1},          // exactly half way: the smaller comes after
      {0x7FFFFFFFu, 0, 1},
  };
  for (const auto& c : cases) {
    // The result follows the distance modulo 2^32, not the plain values: 5 - 4294967290 wraps to
    // 11, so 5 counts as later.
    EXPECT_EQ(TempSeq(c.a).circular_cmp(TempSeq(c.b)), c.cmp) << c.a << " vs " << c.b;
  }
}

TEST(TempSeqTest, GeneratorStartsFromTheClockAndSkipsZero) {
  EXPECT_EQ(TempSeqGenerator::start_at(wall_time_from_unix_secs(1700000000)), 82856704u);
  TempSeqGenerator g(wall_time_from_unix_secs(1700000000));
  // The first id is the start value itself; the step comes afterwards.
  EXPECT_EQ(g.generate(), TempSeq(82856704));
  EXPECT_EQ(g.generate(), TempSeq(82856705));
  TempSeqGenerator w = TempSeqGenerator::starting_at_for_test(0xFFFFFFFFu);
  EXPECT_EQ(w.generate(), TempSeq(0xFFFFFFFFu));
  // After 0xFFFFFFFF the counter would wrap to 0, which is passed over, so 1 follows.
  EXPECT_EQ(w.generate(), TempSeq(1));
}

TEST(IncreaseIdTest, StartIsDrawnByTheRejectionRule) {
  struct Case {
    std::vector<uint32_t> words;
    uint32_t start;
    size_t used;
  };
  // An accepted word w gives the high half of w x 2147483646, plus 1. For 5 the high half is 2, so
  // the start is 3. A rejected word costs one more draw.
  const Case cases[] = {
      {{0}, 1, 1},
      {{1}, 1, 1},
      {{0xFFFFFFFFu}, 2147483646u, 1},          // top of the range
      {{5}, 3, 1},                              // 5 x 2147483646 = 2 x 2^32 + ...
      // The four words whose product's low half is above 4294967291.
      {{2, 0x80000002u, 0x40000001u, 0xC0000001u, 5}, 3, 5},
  };
  for (const auto& c : cases) {
    std::deque<uint32_t> words(c.words.begin(), c.words.end());
    size_t used = 0;
    // The constructor makes the draws, so the count is already final before generate is called.
    IncreaseIdGenerator g([&] {
      ++used;
      uint32_t w = words.front();
      words.pop_front();
      return w;
    });
    EXPECT_EQ(used, c.used);
    // Unlike TempSeqGenerator, this one steps before it returns, so the first id is start + 1.
    EXPECT_EQ(g.generate(), IncreaseId(c.start + 1)) << c.words.front();
  }
}

// Starts stay between 1 and 2147483646, but later ids use the full 32 bits and 0 is a valid one.
TEST(IncreaseIdTest, SeededStartsStayInRangeAndIdsWrapThroughZero) {
  std::mt19937 seeded(12345);
  for (int i = 0; i < 10000; ++i) {
    uint32_t s = IncreaseIdGenerator::draw_start([&] { return static_cast<uint32_t>(seeded()); });
    ASSERT_GE(s, 1u);
    ASSERT_LE(s, 2147483646u);
  }
  IncreaseIdGenerator g = IncreaseIdGenerator::starting_at_for_test(0xFFFFFFFEu);
  EXPECT_EQ(g.generate(), IncreaseId(0xFFFFFFFFu));
  EXPECT_EQ(g.generate(), IncreaseId(0));
  EXPECT_EQ(g.generate(), IncreaseId(1));
  EXPECT_EQ(IncreaseId(5).debug_string(), "IncreaseId(5)");
  EXPECT_EQ(IncreaseId(5).to_string(), "5");
  EXPECT_EQ(*raw::to_vec(IncreaseId(0x01020304)), (Bytes{1, 2, 3, 4}));
}

TEST(StateWaiterTest, WakesOldestFirstAndOnlyThoseMadeBefore) {
  StateWaiter list;
  list.wake();  // empty: nothing
  std::vector<int> order;
  std::vector<StateWaiterReceiver> rs;
  for (int i = 0; i < 3; ++i) {
    rs.push_back(list.new_waiter());
    // Registered while the slot is still pending, so the callback is stored and runs inside wake.
    rs.back().on_ready([&order, i] { order.push_back(i); });
  }
  // Moves the three slots to another list without completing them; their receivers stay valid.
  StateWaiter moved = list.transfer();
  EXPECT_TRUE(list.is_empty());
  EXPECT_EQ(moved.len(), 3u);
  // Joins the emptied list, so waking the moved one must leave it pending.
  StateWaiterReceiver later = list.new_waiter();
  moved.wake();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const auto& r : rs) EXPECT_TRUE(r.is_ready() && !r.is_canceled());
  EXPECT_FALSE(later.is_ready());
  bool ran = false;
  rs[0].on_ready([&] { ran = true; });  // already woken: at once
  EXPECT_TRUE(ran);
  list.wake();
  EXPECT_TRUE(later.is_ready());
}

TEST(StateWaiterTest, DroppedListCancelsItsWaiters) {
  // Declared outside the block so that the receiver outlives the list that made it.
  std::optional<StateWaiterReceiver> r;
  {
    StateWaiter list;
    r = list.new_waiter();
  }
  // A canceled waiter is also ready: readiness means only that the wait is over, so callers must
  // check is_canceled to tell the two apart.
  EXPECT_TRUE(r->is_ready());
  EXPECT_TRUE(r->is_canceled());
}

TEST(StateWaiterTest, CoroutineResumesOnItsExecutorWhenWokenFromAnotherThread) {
  boost::asio::io_context io;
  StateWaiter list;
  StateWaiterReceiver r = list.new_waiter();
  bool resumed = false;
  std::thread::id resumed_on;
  // Captures by reference, so the lambda and the locals it uses must outlive the coroutine; all
  // live until the test ends.
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    co_await async_wait(r);
    resumed = true;
    resumed_on = std::this_thread::get_id();
  };
  boost::asio::co_spawn(io, waiter, boost::asio::detached);
  // Runs the coroutine up to its suspension in async_wait, so the wake below meets a waiter
  // already registered.
  io.poll();
  EXPECT_FALSE(resumed);
  // Joined before io runs again: the wake can schedule the resumption but no thread is serving io
  // yet.
  std::thread([&] { list.wake(); }).join();
  // The time limit turns a lost wake-up into a failed check instead of a hang.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(resumed);
  // Resuming directly inside wake would have recorded the other thread's id.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(EndpointPairTest, Text) {
  auto local = tolm_base::base::endpoint::Endpoint::from_protocol_addr(
      tolm_base::base::endpoint::Protocol::Udp, tolm_base::base::endpoint::SocketAddr::v4({127, 0, 0, 1}, 8050));
  auto remote = tolm_base::base::endpoint::Endpoint::from_protocol_addr(
      tolm_base::base::endpoint::Protocol::Tcp, tolm_base::base::endpoint::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80));
  EndpointPair pair{local, remote};
  EXPECT_EQ(pair.to_string(), "{" + local.to_string() + "," + remote.to_string() + "}");
  EXPECT_EQ(pair.to_string(), "{L4udp127.0.0.1:8050,L6tcp[::1]:80}");
}

}  // namespace
}  // namespace tolm_yro::types
