/*
 * Checks the receive side at two levels: RecvQueue alone, through what push() returns and keeps,
 * and ReadQueue, through the acks, wakers and timeouts it hands back. Each payload byte is
 * computed from its stream position, so lost, repeated or misplaced data shows up when it is read.
 * Time is a plain argument, which lets the tests step over long timers and probe their exact
 * limits.
 */
#include "tolm_yro/stream/package/read_queue.h"

#include <gtest/gtest.h>

namespace tolm_yro::stream::package {
namespace {

using protocol::SessionData;

constexpr uint64_t kReadT0 = 13'000'000'000'000'000;
// Times are in microseconds.
constexpr uint64_t kMs = 1000;

// The pos / 251 term keeps the pattern from repeating every 256 bytes: position 0 gives 3 and
// position 256 gives 4.
uint8_t byte_at(uint64_t pos) { return static_cast<uint8_t>(pos * 7 + pos / 251 + 3); }

std::vector<uint8_t> stream_bytes(uint64_t pos, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = byte_at(pos + i);
  return v;
}

SessionData seg(uint64_t pos, uint64_t n, uint16_t flags = kDataFlag) {
  SessionData p;
  p.stream_pos = pos;
  p.payload = protocol::TailedOwnedData(stream_bytes(pos, n));
  p.flags = flags;
  return p;
}

// With n at 0 this is an empty fin, which marks the end at pos without carrying data.
SessionData fin(uint64_t pos, uint64_t n) { return seg(pos, n, kDataFlag | SessionData::kFin); }

// Reads everything buffered and checks it against the stream's bytes.
void expect_stream_bytes(RecvQueue& q, uint64_t from, uint64_t n) {
  // Ten bytes of spare room, so surplus data in the queue would raise the count above n.
  std::vector<uint8_t> out(n + 10);
  ASSERT_EQ(q.read(out), n);
  out.resize(n);
  EXPECT_EQ(out, stream_bytes(from, n));
}

TEST(RecvQueueTest, OutOfOrderSegmentsWaitForTheGap) {
  RecvQueue q("r", 262144);
  EXPECT_EQ(q.push(seg(1292, 1292)), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(q.push(seg(2584, 1292)), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(q.push(seg(2584, 1292)), (std::pair<uint64_t, bool>{0, false}));  // duplicate
  EXPECT_EQ(q.blocks().size(), 2u);
  // The first segment closes the gap and both held ones follow: 3 * 1292 = 3876.
  EXPECT_EQ(q.push(seg(0, 1292)), (std::pair<uint64_t, bool>{3876, false}));
  EXPECT_TRUE(q.blocks().empty());
  expect_stream_bytes(q, 0, 3876);
}

TEST(RecvQueueTest, SegmentsAreTrimmedDroppedOrHeldByWhereTheyLie) {
  struct Case {
    const char* name;
    std::vector<SessionData> before;  // pushed first
    SessionData package;
    // Bytes made contiguous by this push, and whether the fin was reached.
    std::pair<uint64_t, bool> result;
    uint64_t received_end;  // after
    size_t blocks;
  };
  // The limits are hit exactly. 262134 + 11 ends one byte past the 262144 window, and [50, 150)
  // over 100 received bytes adds 50. In the last case [0, 320) swallows the held [100, 150) and
  // takes the final 30 bytes of [300, 350).
  const Case cases[] = {
      {"ends at the received end", {seg(0, 100)}, seg(50, 50), {0, false}, 100, 0},
      {"empty payload", {}, seg(0, 0), {0, false}, 0, 0},
      {"over the received end: trimmed", {seg(0, 100)}, seg(50, 100), {50, false}, 150, 0},
      {"beyond the window", {}, seg(262144 - 10, 11), {0, false}, 0, 0},
      {"up to the window's end", {}, seg(0, 1292), {1292, false}, 1292, 0},
      {"overlapping a held block", {seg(2000, 500)}, seg(2400, 500), {0, false}, 0, 1},
      {"inside a held block", {seg(2000, 500)}, seg(2100, 100), {0, false}, 0, 1},
      {"between held blocks", {seg(2000, 500), seg(4000, 500)}, seg(3000, 500), {0, false}, 0, 3},
      {"before held blocks", {seg(2000, 500)}, seg(1000, 500), {0, false}, 0, 2},
      {"beyond a held fin", {fin(2000, 500)}, seg(3000, 500), {0, false}, 0, 1},
      {"a fin before held blocks", {seg(3000, 500)}, fin(2000, 500), {0, false}, 0, 1},
      {"position wraps", {}, seg(UINT64_MAX - 5, 10), {0, false}, 0, 0},
      {"in order over held blocks it passes", {seg(100, 50), seg(300, 50)}, seg(0, 320), {350, false}, 350, 0},
  };
  for (const auto& c : cases) {
    // A fresh queue for each case, so positions start at 0 and nothing held carries over.
    RecvQueue q("r", 262144);
    for (const auto& p : c.before) q.push(p);
    EXPECT_EQ(q.push(c.package), c.result) << c.name;
    EXPECT_EQ(q.received_end(), c.received_end) << c.name;
    EXPECT_EQ(q.blocks().size(), c.blocks) << c.name;
    // Reading exactly received_end bytes also shows that held blocks are not readable yet.
    expect_stream_bytes(q, 0, c.received_end);
  }
}

TEST(RecvQueueTest, AFinObeysTheWindowAndEndsTheStream) {
  RecvQueue small("r", 1000);
  // One byte over the window refuses the whole fin; the same fin with 1000 bytes then fits
  // exactly.
  EXPECT_EQ(small.push(fin(0, 1001)), (std::pair<uint64_t, bool>{0, false}));  // never cut
  EXPECT_EQ(small.received_end(), 0u);
  EXPECT_EQ(small.push(fin(0, 1000)), (std::pair<uint64_t, bool>{1000, true}));

  RecvQueue q("r", 262144);
  q.push(seg(0, 100));
  q.push(seg(5000, 100));
  EXPECT_EQ(q.push(fin(100, 0)), (std::pair<uint64_t, bool>{0, true}));  // an empty fin at the end
  EXPECT_TRUE(q.blocks().empty());  // what lay beyond is gone

  RecvQueue held("r", 262144);
  held.push(fin(1292, 10));
  // The plain segment reports the end, because the held fin [1292, 1302) joins behind it.
  EXPECT_EQ(held.push(seg(0, 1292)), (std::pair<uint64_t, bool>{1302, true}));
  expect_stream_bytes(held, 0, 1302);
}

TEST(RecvQueueTest, HeldBlocksStayBoundedByCountAndWindow) {
  RecvQueue q("r", 1 << 20);
  // Position 0 is left out, so nothing can leave the held list. Once the count limit is reached,
  // later blocks are dropped and the earliest remain.
  for (uint64_t i = 0; i < 2000; ++i) q.push(seg(10 + i * 10, 10));
  EXPECT_EQ(q.blocks().size(), RecvQueue::kMaxBlocks);
  EXPECT_EQ(q.held_bytes(), 10240u);
  // The missing 10 bytes release all 10240 held ones.
  EXPECT_EQ(q.push(seg(0, 10)), (std::pair<uint64_t, bool>{10250, false}));
  EXPECT_TRUE(q.blocks().empty());

  // Within the window: what would lie beyond it is never held.
  RecvQueue small("r", 4096);
  // The last block to fit is [3900, 4000), as the next would end at 4100, past 4096. That leaves
  // 39 blocks of 100 bytes.
  for (uint64_t pos = 100; pos < 10000; pos += 100) small.push(seg(pos, 100));
  EXPECT_EQ(small.held_bytes(), 3900u);
}

// ---- ReadQueue ---------------------------------------------------------------------

struct ReadQueueFixture : ::testing::Test {
  // Default settings; the sizes and times expected below depend on them.
  stack::StreamConfig config;
  PackageList list;
  Wakers wake;
  std::optional<uint64_t> timeout;
  // The waker keeps a reference to n, so the counter must outlive each queue or list that holds
  // the waker.
  static Waker counter(int& n) {
    return [&n] { ++n; };
  }
};

TEST_F(ReadQueueFixture, AShortSegmentIsAckedAtOnceAFullOneAtTheNextTick) {
  ReadQueue q("rq", config);
  q.on_session_data(seg(0, 1292), kReadT0, list, wake);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(q.delayed_ack(), kReadT0);
  q.on_time_escape(kReadT0, list, wake);
  EXPECT_TRUE(list.empty());  // not after its start
  // One microsecond is enough only because the default ack_delay is zero.
  q.on_time_escape(kReadT0 + 1, list, wake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].flags, SessionData::kAck);
  EXPECT_EQ(list[0].send_time, kReadT0 + 1);
  EXPECT_EQ(q.touch_ack(), (std::pair<uint64_t, bool>{1292, false}));
  EXPECT_FALSE(q.delayed_ack());

  // An ack left at the back of the list would stand in for the next one, and no new one would be
  // added.
  list.clear();
  q.on_session_data(seg(1292, 100), kReadT0 + 2, list, wake);
  q.on_session_data(seg(1392, 100), kReadT0 + 2, list, wake);  // one ack for both
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].flags, SessionData::kAck);
}

// The peer may send a window (its send buffer, as large as our receive
// buffer) beyond the last acknowledgement it got, however far the user's
// reads lag behind it.
TEST_F(ReadQueueFixture, ALaggingReaderStillTakesAWindowBeyondTheLastAck) {
  const uint64_t w = config.recv_buffer;
  ReadQueue q("rq", config);
  uint64_t pos = 0;
  // Builds up 129200 unread bytes, so the acknowledged position runs ahead of the read point.
  for (; pos < 100 * 1292; pos += 1292) q.on_session_data(seg(pos, 1292), kReadT0, list, wake);
  EXPECT_EQ(q.touch_ack().first, pos);  // nothing read yet
  // The far end of the peer's window arrives first, then the rest.
  const uint64_t far = pos + w - 1292;
  q.on_session_data(seg(far, 1292), kReadT0, list, wake);
  EXPECT_EQ(q.recv_queue().blocks().size(), 1u);
  // The last of these may overlap the held far segment, in which case only the held bytes beyond
  // it are added.
  for (; pos < far; pos += 1292) q.on_session_data(seg(pos, 1292), kReadT0, list, wake);
  EXPECT_EQ(q.recv_queue().received_end(), far + 1292);
  // What lies beyond that window is not taken.
  EXPECT_EQ(q.recv_queue().window_end(), 100 * 1292 + w);
  // Starts exactly at the window's end, so it is refused whole.
  q.on_session_data(seg(far + 1292, 1293), kReadT0, list, wake);
  EXPECT_EQ(q.recv_queue().received_end(), far + 1292);

  // The acknowledgement stops a window beyond the read point, so the peer
  // never gets more than two windows ahead of the reader; a read that lets
  // it move on sends it at the next tick.
  EXPECT_EQ(q.touch_ack().first, w);
  list.clear();
  std::vector<uint8_t> buf(5000);
  // Reading 5000 bytes lets the ack position move from w to w + 5000, which starts a delayed ack
  // at this time.
  ASSERT_EQ(q.poll_read({}, buf, kReadT0 + 1, timeout, wake).value, 5000u);
  EXPECT_EQ(buf, stream_bytes(0, 5000));
  q.on_time_escape(kReadT0 + 2, list, wake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].flags, SessionData::kAck);
  EXPECT_EQ(q.touch_ack().first, w + 5000);
  // Asks for more than is buffered, so it is the drain level that completes this read.
  std::vector<uint8_t> rest(2 * w);
  auto r = q.poll_read({}, rest, kReadT0 + 3, timeout, wake);
  ASSERT_EQ(r.value, far + 1292 - 5000);
  rest.resize(r.value);
  EXPECT_EQ(rest, stream_bytes(5000, r.value));
}

TEST_F(ReadQueueFixture, TheFinClosesTheDirectionAfterTheLinger) {
  ReadQueue q("rq", config);
  q.on_session_data(seg(0, 10), kReadT0, list, wake);
  // Removes the short segment's ack, so the one counted below belongs to the fin.
  list.clear();
  q.on_session_data(fin(10, 0), kReadT0 + 1, list, wake);
  EXPECT_TRUE(q.remote_closed());
  ASSERT_EQ(list.size(), 1u);  // acknowledged at once
  EXPECT_EQ(q.touch_ack(), (std::pair<uint64_t, bool>{10, true}));
  std::vector<uint8_t> buf(100);
  // Ten bytes satisfy a read of 100 here, since no more can come after the fin.
  auto r = q.poll_read({}, buf, kReadT0 + 2, timeout, wake);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value, 10u);
  r = q.poll_read({}, buf, kReadT0 + 3, timeout, wake);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(q.readable({}).value, 0u);  // the end of the stream, not a wait
  q.on_session_data(seg(10, 5), kReadT0 + 4, list, wake);  // after the fin: not stored
  EXPECT_EQ(q.recv_queue().received_end(), 10u);
  // The fin came at kReadT0 + 1, so exactly 120 seconds have passed, and the close needs more. The
  // next tick, a microsecond later, closes the queue yet still returns true; the one after returns
  // false.
  EXPECT_TRUE(q.on_time_escape(kReadT0 + 1 + 120'000 * kMs, list, wake));
  EXPECT_FALSE(q.closed());
  EXPECT_TRUE(q.on_time_escape(kReadT0 + 2 + 120'000 * kMs, list, wake));
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.on_time_escape(kReadT0 + 3 + 120'000 * kMs, list, wake));
  // A closed queue keeps answering with its final position and the fin.
  EXPECT_EQ(q.touch_ack(), (std::pair<uint64_t, bool>{10, true}));
  r = q.poll_read({}, buf, kReadT0, timeout, wake);
  EXPECT_TRUE(r.is_ready());
  EXPECT_EQ(r.value, 0u);
}

TEST_F(ReadQueueFixture, ShortReadsWaitForTheReadTimeoutOrTheDrainLevel) {
  ReadQueue q("rq", config);
  int woken = 0;
  std::vector<uint8_t> buf(100);
  q.on_session_data(seg(0, 40), kReadT0, list, wake);
  EXPECT_TRUE(q.poll_read(counter(woken), buf, kReadT0 + 1, timeout, wake).is_pending());
  // The start handed out here is what on_read_timeout() must be given back; the earlier time below
  // is rejected.
  EXPECT_EQ(timeout, kReadT0 + 1);
  EXPECT_TRUE(q.poll_read(counter(woken), buf, kReadT0 + 1, timeout, wake).is_pending());  // refused
  EXPECT_FALSE(q.on_read_timeout(kReadT0));  // another read's timeout
  auto w = q.on_read_timeout(kReadT0 + 1);
  ASSERT_TRUE(w);
  (*w)();
  EXPECT_EQ(woken, 1);
  // The woken read polls again and now gets its 40 bytes, though it asked for 100.
  auto r = q.poll_read({}, buf, kReadT0 + 200 * kMs, timeout, wake);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value, 40u);

  // A large read completes once more than half the buffer is there.
  std::vector<uint8_t> big(200000);
  timeout.reset();
  EXPECT_TRUE(q.poll_read(counter(woken), big, kReadT0 + 300 * kMs, timeout, wake).is_pending());
  uint64_t pos = 40;
  // Runs while one more segment cannot exceed the level: 101 segments make 130492 bytes, and the
  // one after the loop makes 131784. Time stands still, so no timeout can cause the wake.
  while (pos - 40 <= 131072 - 1292) {
    q.on_session_data(seg(pos, 1292), kReadT0 + 300 * kMs, list, wake);
    pos += 1292;
    EXPECT_TRUE(wake.empty());
  }
  q.on_session_data(seg(pos, 1292), kReadT0 + 300 * kMs, list, wake);
  EXPECT_EQ(wake.size(), 1u);
  r = q.poll_read({}, big, kReadT0 + 300 * kMs, timeout, wake);
  EXPECT_EQ(r.value, pos + 1292 - 40);
}

TEST_F(ReadQueueFixture, ABreakFreesEveryWaiterAndLaterReadsFail) {
  ReadQueue q("rq", config);
  int woken = 0;
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(q.readable(counter(woken)).is_pending());
  EXPECT_TRUE(q.poll_read(counter(woken), buf, kReadT0, timeout, wake).is_pending());
  // The readable waiter and the read waiter are stored apart, so one error has to release both.
  q.on_error(wake);
  wake_all(wake);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(q.poll_read({}, buf, kReadT0, timeout, wake).is_error());
  EXPECT_TRUE(q.readable({}).is_error());
}

TEST_F(ReadQueueFixture, TheLingerCloseWakesAReadableWaiter) {
  ReadQueue q("rq", config);
  int woken = 0;
  EXPECT_TRUE(q.readable(counter(woken)).is_pending());
  // An empty fin appends no bytes but still wakes the readable waiter, so the count is 1 before
  // any linger has passed.
  q.on_session_data(fin(0, 0), kReadT0, list, wake);
  wake_all(wake);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(q.readable(counter(woken)).value, 0u);
  // One microsecond beyond the 120-second linger after the fin.
  q.on_time_escape(kReadT0 + 120'000 * kMs + 1, list, wake);
  EXPECT_TRUE(q.closed());
}

}  // namespace
}  // namespace tolm_yro::stream::package
