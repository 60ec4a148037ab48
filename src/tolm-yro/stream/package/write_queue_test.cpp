#include "tolm_yro/stream/package/write_queue.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

namespace tolm_yro::stream::package {
namespace {

using namespace std::chrono_literals;
using protocol::SessionData;

constexpr uint64_t kWriteT0 = 13'000'000'000'000'000;
constexpr uint64_t kWriteMs = 1000;

std::vector<uint8_t> bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

SessionData ack(uint64_t pos, uint16_t extra = 0) {
  SessionData p;
  p.ack_stream_pos = pos;
  p.flags = SessionData::kAck | extra;
  return p;
}

std::vector<uint64_t> block_sizes(const SendQueue& q) {
  std::vector<uint64_t> out;
  for (const auto& b : q.blocks()) out.push_back(b.data.size());
  return out;
}

TEST(SendQueueTest, AppendCutsSegmentsAndKeepsAPartialOneInTheNagle) {
  SendQueue q("s", 262144);
  auto data = bytes(3000);
  EXPECT_EQ(q.append(data, kWriteT0), 3000u);
  EXPECT_EQ(block_sizes(q), (std::vector<uint64_t>{1292, 1292}));
  EXPECT_EQ(q.nagle_fill(), 416u);
  EXPECT_EQ(q.blocks()[1].start, 1292u);
  EXPECT_EQ(std::vector<uint8_t>(q.blocks()[1].data.begin(), q.blocks()[1].data.end()),
            std::vector<uint8_t>(data.begin() + 1292, data.begin() + 2584));
  // Topped up, the nagle keeps its first start time.
  EXPECT_EQ(q.append(bytes(100), kWriteT0 + 5), 100u);
  EXPECT_EQ(q.nagle_fill(), 516u);
  EXPECT_EQ(q.nagle_since(), kWriteT0);
  // Filling it makes a block and the rest a new nagle.
  EXPECT_EQ(q.append(bytes(1000), kWriteT0 + 6), 1000u);
  EXPECT_EQ(block_sizes(q), (std::vector<uint64_t>{1292, 1292, 1292}));
  EXPECT_EQ(q.nagle_fill(), 224u);
  EXPECT_EQ(q.nagle_since(), kWriteT0 + 6);
  EXPECT_EQ(q.queued(), 4100u);

  SendQueue exact("s", 262144);
  EXPECT_EQ(exact.append(bytes(1292), kWriteT0), 1292u);
  EXPECT_EQ(block_sizes(exact), (std::vector<uint64_t>{1292}));
  EXPECT_EQ(exact.nagle_fill(), 0u);
}

TEST(SendQueueTest, AppendTakesOnlyTheFreeSpace) {
  SendQueue q("s", 3000);
  EXPECT_EQ(q.append(bytes(5000), kWriteT0), 3000u);
  EXPECT_EQ(q.free_space(), 0u);
  EXPECT_EQ(q.append(bytes(1), kWriteT0), 0u);
  PackageList list;
  q.check_wnd(kWriteT0, 1000 * kWriteMs, 1 << 20, list, false);
  EXPECT_EQ(q.confirm(1292, false), (std::pair<uint64_t, bool>{1292, false}));
  EXPECT_EQ(q.free_space(), 1292u);
}

TEST(SendQueueTest, NagleLeavesAfterItsTime) {
  SendQueue q("s", 262144);
  q.append(bytes(10), kWriteT0);
  EXPECT_FALSE(q.exit_nagle_on_timeout(kWriteT0, 0s));  // not after its start
  EXPECT_TRUE(q.exit_nagle_on_timeout(kWriteT0 + 1, 0s));
  EXPECT_EQ(block_sizes(q), (std::vector<uint64_t>{10}));
  q.append(bytes(10), kWriteT0 + 10);
  EXPECT_FALSE(q.exit_nagle_on_timeout(kWriteT0 + 10 + 5 * kWriteMs, 5ms));
  EXPECT_TRUE(q.exit_nagle_on_timeout(kWriteT0 + 10 + 5 * kWriteMs + 1, 5ms));
}

TEST(SendQueueTest, CloseQueuesTheFinOnce) {
  SendQueue with_nagle("s", 262144);
  with_nagle.append(bytes(500), kWriteT0);
  with_nagle.close();
  with_nagle.close();
  ASSERT_EQ(with_nagle.blocks().size(), 1u);
  EXPECT_TRUE(with_nagle.blocks()[0].fin);
  EXPECT_EQ(with_nagle.blocks()[0].data.size(), 500u);
  EXPECT_EQ(with_nagle.nagle_fill(), 0u);

  SendQueue bare("s", 262144);
  bare.append(bytes(1292), kWriteT0);
  bare.close();
  bare.close();
  ASSERT_EQ(bare.blocks().size(), 2u);
  EXPECT_TRUE(bare.blocks()[1].fin);
  EXPECT_EQ(bare.blocks()[1].to_string(), "Block [1292..1292) state Wait fin true");
}

TEST(SendQueueTest, ConfirmTakesWholeBlocksAndTheFinOnlyWithFinAck) {
  struct Case {
    uint64_t ack_pos;
    bool fin_ack;
    std::pair<uint64_t, bool> result;
    size_t blocks_left;
  };
  // Blocks [0..1292) [1292..2584) [2584..3084 fin).
  const Case cases[] = {
      {0, false, {0, false}, 3},     {1291, false, {0, false}, 3}, {1292, false, {1292, false}, 2},
      {3000, false, {2584, false}, 1}, {3084, false, {2584, false}, 1},  // a plain ack leaves the fin
      {3084, true, {3084, true}, 0},  {UINT64_MAX, true, {3084, true}, 0},
      {2584, true, {2584, false}, 1},
  };
  for (const auto& c : cases) {
    SendQueue q("s", 262144);
    q.append(bytes(3084), kWriteT0);
    q.close();
    PackageList list;
    q.check_wnd(kWriteT0, 1000 * kWriteMs, 1 << 20, list, false);
    EXPECT_EQ(q.flight(), 3084u);
    EXPECT_EQ(q.confirm(c.ack_pos, c.fin_ack), c.result) << c.ack_pos;
    EXPECT_EQ(q.blocks().size(), c.blocks_left) << c.ack_pos;
    EXPECT_EQ(q.start(), c.result.first);
    EXPECT_EQ(q.flight(), 3084u - c.result.first);
  }
}

TEST(SendQueueTest, CheckWndSendsWithinTheWindowAndTakesBackWhatFallsOutside) {
  SendQueue q("s", 262144);
  q.append(bytes(1292 * 5), kWriteT0);
  PackageList list;
  q.check_wnd(kWriteT0, 300 * kWriteMs, 1292 * 3, list, true);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(q.flight(), 1292u * 3);
  EXPECT_EQ(list[2].stream_pos, 2584u);
  EXPECT_EQ(list[2].flags, 0x0080);
  EXPECT_EQ(list[2].send_time, kWriteT0);
  EXPECT_EQ(list[2].payload.data.size(), 1292u);
  EXPECT_FALSE(list[2].id_part);
  // The window shrinks under what is on air: the blocks beyond go back to
  // waiting and leave the flight.
  list.clear();
  q.check_wnd(kWriteT0 + 1, 300 * kWriteMs, 1292 + 100, list, false);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(q.flight(), 1292u);
  EXPECT_TRUE(q.blocks()[0].on_air);
  EXPECT_FALSE(q.blocks()[1].on_air);
  EXPECT_FALSE(q.blocks()[2].on_air);
  // Older than the rto: resent; younger: not.
  q.check_wnd(kWriteT0 + 300 * kWriteMs, 300 * kWriteMs, 1292 * 2, list, false);
  ASSERT_EQ(list.size(), 1u);  // the second block, sent now
  EXPECT_EQ(list[0].stream_pos, 1292u);
  list.clear();
  q.check_wnd(kWriteT0 + 300 * kWriteMs + 1, 300 * kWriteMs, 1292 * 2, list, false);
  ASSERT_EQ(list.size(), 1u);  // the first block, resent
  EXPECT_EQ(list[0].stream_pos, 0u);
  EXPECT_EQ(list[0].send_time, kWriteT0 + 300 * kWriteMs + 1);
}

// ---- WriteQueue --------------------------------------------------------------------

struct WriteQueueFixture : ::testing::Test {
  stack::StreamConfig config;
  Wakers wake;
  PackageList list;
  WriteQueue make(uint64_t now = kWriteT0) {
    return WriteQueue("ws", config, now, types::IncreaseIdGenerator::starting_at_for_test(99));
  }
  static Waker counter(int& n) {
    return [&n] { ++n; };
  }
};

TEST_F(WriteQueueFixture, AWriteSendsSegmentsAndTheFirstCarriesAnEstimate) {
  auto q = make();
  auto r = q.poll_write({}, bytes(3000), kWriteT0, list);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value, 3000u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].flags, 0x0081);
  ASSERT_TRUE(list[0].id_part);
  EXPECT_EQ(list[0].id_part->package_id.value(), 100u);
  EXPECT_EQ(list[1].flags, 0x0080);
  ASSERT_EQ(q.estimates().size(), 1u);
  EXPECT_EQ(q.estimates()[0].end_pos, 1292u);
  // The nagle's 416 bytes leave at the first tick after they came.
  list.clear();
  EXPECT_EQ(q.on_time_escape(kWriteT0 + 1, list, wake), WriteQueue::Tick::Open);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stream_pos, 2584u);
  EXPECT_EQ(list[0].payload.data.size(), 416u);
  // The fin: flags 0x0480 (it carries an estimate too: it is more than the
  // smoothed rtt, 0 so far, after the last).
  list.clear();
  EXPECT_TRUE(q.close_write(std::nullopt, kWriteT0 + 2, list, wake).is_pending());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].flags, 0x0480 | SessionData::kPackageId);
  EXPECT_EQ(list[0].stream_pos, 3000u);
  EXPECT_TRUE(list[0].payload.data.empty());
  EXPECT_TRUE(q.poll_write({}, bytes(1), kWriteT0 + 3, list).is_error());  // nothing after the fin
}

TEST_F(WriteQueueFixture, EstimateAnswersSampleTheRtt) {
  auto q = make();
  q.poll_write({}, bytes(1292), kWriteT0, list);
  ASSERT_EQ(q.estimates().size(), 1u);
  SessionData stranger;
  stranger.flags = SessionData::kAckPackageId;
  stranger.id_part = protocol::SessionDataPackageIdPart{types::IncreaseId(7), 0};
  EXPECT_TRUE(q.on_ack(stranger, kWriteT0 + 50 * kWriteMs, list, wake));  // consumed, nothing else
  EXPECT_EQ(q.estimates().size(), 1u);
  EXPECT_EQ(q.congestion().rto(), 1s);
  SessionData answer = stranger;
  answer.id_part->package_id = types::IncreaseId(100);
  EXPECT_TRUE(q.on_ack(answer, kWriteT0 + 100 * kWriteMs, list, wake));
  EXPECT_TRUE(q.estimates().empty());
  EXPECT_EQ(q.congestion().srtt(), 100ms);
  EXPECT_EQ(q.congestion().rto(), 300ms);
  // An answer is no sign of life for the break timer.
  EXPECT_EQ(q.last_ack_time(), kWriteT0);
}

TEST_F(WriteQueueFixture, AnEstimateOfThePeerIsAnswered) {
  auto q = make();
  SessionData est;
  est.flags = kDataFlag | SessionData::kPackageId;
  est.id_part = protocol::SessionDataPackageIdPart{types::IncreaseId(55), 9};
  est.payload = protocol::TailedOwnedData(bytes(10));
  EXPECT_FALSE(q.on_ack(est, kWriteT0 + 7, list, wake));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].flags, SessionData::kAckPackageId);
  EXPECT_EQ(list[0].id_part, (protocol::SessionDataPackageIdPart{types::IncreaseId(55), 0}));
  EXPECT_EQ(list[0].send_time, kWriteT0 + 7);
  EXPECT_EQ(list[0].stream_pos, 0u);
  EXPECT_TRUE(list[0].payload.data.empty());
  EXPECT_EQ(q.last_ack_time(), kWriteT0 + 7);
}

TEST_F(WriteQueueFixture, LaterEstimatesWaitForAnRttAndStopAt64) {
  auto q = make();
  q.poll_write({}, bytes(1292), kWriteT0, list);
  // srtt is 0 before a sample: every later write more than 0 us on carries one.
  for (uint64_t i = 1; i <= 100; ++i) q.poll_write({}, bytes(1292), kWriteT0 + i, list);
  EXPECT_EQ(q.estimates().size(), WriteQueue::kMaxEstimates);
  EXPECT_EQ(q.estimates().back().end_pos, 101u * 1292);
  EXPECT_EQ(q.estimates().front().end_pos, 38u * 1292);
}

TEST_F(WriteQueueFixture, AcksConfirmWakeAndTheFinAckCloses) {
  config.send_buffer = 4000;
  auto q = make();
  int writes = 0, flushes = 0, closes = 0;
  EXPECT_EQ(q.poll_write(counter(writes), bytes(5000), kWriteT0, list).value, 4000u);
  EXPECT_TRUE(q.poll_write(counter(writes), bytes(10), kWriteT0, list).is_pending());
  EXPECT_TRUE(q.poll_write(counter(writes), bytes(10), kWriteT0, list).is_pending());  // refused
  EXPECT_TRUE(q.poll_flush(counter(flushes), kWriteT0, list).is_pending());
  EXPECT_FALSE(q.on_ack(ack(1292), kWriteT0 + kWriteMs, list, wake));
  EXPECT_TRUE(wake.empty());  // 2708 queued: not under the drain level 2000
  EXPECT_FALSE(q.on_ack(ack(2584), kWriteT0 + 2 * kWriteMs, list, wake));
  wake_all(wake);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(flushes, 0);
  q.on_time_escape(kWriteT0 + 3 * kWriteMs, list, wake);  // the 124 bytes of the nagle left with the flush
  q.close_write(counter(closes), kWriteT0 + 3 * kWriteMs, list, wake);
  q.on_ack(ack(4000), kWriteT0 + 4 * kWriteMs, list, wake);
  wake_all(wake);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(q.closed());
  q.on_ack(ack(4000, SessionData::kFinAck), kWriteT0 + 5 * kWriteMs, list, wake);
  wake_all(wake);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(q.closed());
  auto w = q.poll_write({}, bytes(1), kWriteT0, list);
  EXPECT_TRUE(w.is_error());
  EXPECT_EQ(w.message, "write closed");
  EXPECT_TRUE(q.poll_flush({}, kWriteT0, list).is_error());
  EXPECT_TRUE(q.close_write(std::nullopt, kWriteT0, list, wake).is_ready());
  EXPECT_EQ(q.on_time_escape(kWriteT0, list, wake), WriteQueue::Tick::Closed);
}

// A flush waits for the ack of every byte; the peer acks a partial segment
// as soon as it comes, so that segment leaves with the flush, not a tick
// later.
TEST_F(WriteQueueFixture, AFlushSendsThePartialSegmentAtOnce) {
  auto q = make();
  const auto data = bytes(1500);
  q.poll_write({}, data, kWriteT0, list);
  ASSERT_EQ(list.size(), 1u);  // one whole segment; 208 bytes wait in the nagle
  list.clear();
  int flushed = 0;
  EXPECT_TRUE(q.poll_flush(counter(flushed), kWriteT0, list).is_pending());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stream_pos, 1292u);
  EXPECT_EQ(list[0].payload.data, std::vector<uint8_t>(data.begin() + 1292, data.end()));
  // The tick finds nothing more to send; the ack of all frees the flush.
  list.clear();
  EXPECT_EQ(q.on_time_escape(kWriteT0 + 1, list, wake), WriteQueue::Tick::Open);
  EXPECT_TRUE(list.empty());
  q.on_ack(ack(1500), kWriteT0 + kWriteMs, list, wake);
  wake_all(wake);
  EXPECT_EQ(flushed, 1);
  // Nothing queued: ready, nothing sent.
  list.clear();
  EXPECT_TRUE(q.poll_flush({}, kWriteT0 + kWriteMs, list).is_ready());
  EXPECT_TRUE(list.empty());
}

TEST_F(WriteQueueFixture, AZeroByteWriteCompletesAtOnce) {
  config.send_buffer = 1292;
  auto q = make();
  q.poll_write({}, bytes(1292), kWriteT0, list);
  auto r = q.poll_write({}, {}, kWriteT0, list);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value, 0u);
}

TEST_F(WriteQueueFixture, OverdueBlocksAreResentAndTheControllerSetsTheNextRto) {
  struct Step {
    uint64_t at;          // us after the write
    bool resent;
    Duration rto_after;
  };
  struct Case {
    stack::CcConfig cc;
    std::vector<Step> steps;
  };
  stack::CcConfig ledbat;
  ledbat.algorithm = stack::LedbatConfig{};
  const Case cases[] = {
      // LEDBAT doubles the rto at every timeout resend: the next resend
      // waits for the doubled time from the last.
      {ledbat,
       {{1000 * kWriteMs - 1, false, 1s}, {1000 * kWriteMs, false, 1s}, {1000 * kWriteMs + 1, true, 2s},
        {3000 * kWriteMs + 1, false, 2s}, {3000 * kWriteMs + 2, true, 4s}, {7000 * kWriteMs + 3, true, 8s}}},
      // BBR keeps it: a resend every rto.
      {stack::CcConfig{}, {{1000 * kWriteMs + 1, true, 1s}, {2000 * kWriteMs + 1, false, 1s}, {2000 * kWriteMs + 2, true, 1s}}},
  };
  for (const auto& c : cases) {
    config.cc = c.cc;
    auto q = make();
    q.poll_write({}, bytes(1292), kWriteT0, list);
    for (const auto& s : c.steps) {
      list.clear();
      EXPECT_EQ(q.on_time_escape(kWriteT0 + s.at, list, wake), WriteQueue::Tick::Open);
      EXPECT_EQ(list.size(), s.resent ? 1u : 0u) << s.at;
      if (!list.empty()) {
        EXPECT_EQ(list[0].send_time, kWriteT0 + s.at);
      }
      EXPECT_EQ(q.congestion().rto(), s.rto_after) << s.at;
    }
  }
}

TEST_F(WriteQueueFixture, BlocksOlderThanTheRtoAreResentWhilePackagesArrive) {
  auto q = make();
  q.poll_write({}, bytes(1292), kWriteT0, list);
  SessionData peer_data;
  peer_data.flags = kDataFlag;
  peer_data.payload = protocol::TailedOwnedData(bytes(100));
  for (uint64_t t = 100 * kWriteMs; t <= 1000 * kWriteMs; t += 100 * kWriteMs) {
    list.clear();
    q.on_ack(peer_data, kWriteT0 + t, list, wake);
    q.on_time_escape(kWriteT0 + t, list, wake);
    EXPECT_TRUE(list.empty()) << t;
  }
  list.clear();
  q.on_time_escape(kWriteT0 + 1000 * kWriteMs + 1, list, wake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stream_pos, 0u);
  EXPECT_EQ(q.congestion().rto(), 1s);  // packages came: no timeout
}

// Five blocks on air, none acked: the rto resends the first alone. An ack
// that takes that resend and stops at the third block shows the third lost
// as well (it left before the resend that arrived): resent at once, and only
// it.
TEST_F(WriteQueueFixture, AnRtoResendsTheFirstBlockAloneAndAnAckOverItShowsTheNextGap) {
  auto q = make();
  q.poll_write({}, bytes(1292 * 5), kWriteT0, list);
  ASSERT_EQ(list.size(), 5u);
  SessionData answer;
  answer.flags = SessionData::kAckPackageId;
  answer.id_part = protocol::SessionDataPackageIdPart{types::IncreaseId(100), 0};
  q.on_ack(answer, kWriteT0 + 10 * kWriteMs, list, wake);  // rtt 10 ms: rto 210 ms
  list.clear();
  const uint64_t rto_at = kWriteT0 + 210 * kWriteMs + 1;
  q.on_time_escape(rto_at, list, wake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stream_pos, 0u);
  list.clear();
  q.on_time_escape(rto_at + 1, list, wake);
  EXPECT_TRUE(list.empty());
  q.on_ack(ack(2584), rto_at + 10 * kWriteMs, list, wake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stream_pos, 2584u);
  EXPECT_EQ(list[0].send_time, rto_at + 10 * kWriteMs);
  // So on: an ack over that resend that stops at the fourth shows it lost.
  list.clear();
  q.on_ack(ack(3876), rto_at + 20 * kWriteMs, list, wake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stream_pos, 3876u);
  list.clear();
  q.on_ack(ack(6460), rto_at + 30 * kWriteMs, list, wake);
  EXPECT_TRUE(list.empty());
}

// Acks that stop at the first block, with later blocks on air, count once
// its ack is overdue (twice the slowest round trip and the peer's tick: 21
// ms here); the third resends it, once.
TEST_F(WriteQueueFixture, TheThirdAckStoppingAtAnOverdueBlockResendsItAlone) {
  struct Still {
    uint64_t at_ms;
    bool resent;
  };
  const std::vector<Still> steps = {{5, false},  {15, false}, {20, false}, {22, false},
                                    {23, false}, {24, true},  {25, false}, {26, false}};
  auto q = make();
  q.poll_write({}, bytes(1292 * 5), kWriteT0, list);
  SessionData answer;
  answer.flags = SessionData::kAckPackageId;
  answer.id_part = protocol::SessionDataPackageIdPart{types::IncreaseId(100), 0};
  q.on_ack(answer, kWriteT0 + 10 * kWriteMs, list, wake);
  for (const auto& s : steps) {
    list.clear();
    q.on_ack(ack(0), kWriteT0 + s.at_ms * kWriteMs, list, wake);
    ASSERT_EQ(list.size(), s.resent ? 1u : 0u) << s.at_ms;
    if (s.resent) {
      EXPECT_EQ(list[0].stream_pos, 0u);
    }
  }
  // An ack that carries data of the peer's stream, or the fin, counts for
  // nothing; nor does one with nothing on air behind the first block.
  auto lone = make();
  lone.poll_write({}, bytes(1292), kWriteT0, list);
  answer.id_part = protocol::SessionDataPackageIdPart{types::IncreaseId(101), 0};
  lone.on_ack(answer, kWriteT0 + 10 * kWriteMs, list, wake);
  list.clear();
  for (uint64_t ms = 22; ms < 30; ++ms) lone.on_ack(ack(0), kWriteT0 + ms * kWriteMs, list, wake);
  EXPECT_TRUE(list.empty());
  auto busy = make();
  busy.poll_write({}, bytes(1292 * 5), kWriteT0, list);
  answer.id_part = protocol::SessionDataPackageIdPart{types::IncreaseId(102), 0};
  busy.on_ack(answer, kWriteT0 + 10 * kWriteMs, list, wake);
  list.clear();
  for (uint64_t ms = 22; ms < 30; ++ms) {
    SessionData with_data = ack(0);
    with_data.flags |= kDataFlag;
    with_data.payload = protocol::TailedOwnedData(bytes(10));
    with_data.stream_pos = ms * 10;
    busy.on_ack(with_data, kWriteT0 + ms * kWriteMs, list, wake);
  }
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const SessionData& p) { return p.is_flags_contain(kDataFlag); }),
            0);
}

TEST_F(WriteQueueFixture, NoAckForTheBreakTimeoutBreaksAndFreesEveryWaiter) {
  config.send_buffer = 1292;
  auto q = make();
  int woken = 0;
  q.poll_write({}, bytes(1292), kWriteT0, list);
  EXPECT_TRUE(q.poll_write(counter(woken), bytes(1), kWriteT0, list).is_pending());
  EXPECT_TRUE(q.poll_flush(counter(woken), kWriteT0, list).is_pending());
  EXPECT_EQ(q.on_time_escape(kWriteT0 + 60'000 * kWriteMs, list, wake), WriteQueue::Tick::Open);
  EXPECT_EQ(q.on_time_escape(kWriteT0 + 60'000 * kWriteMs + 1, list, wake), WriteQueue::Tick::Broke);
  wake_all(wake);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(WriteQueue::break_error().msg(), "write break");
  EXPECT_EQ(WriteQueue::break_error().code(), tolm_base::HalvoErrorCode::ErrorState);
}

TEST_F(WriteQueueFixture, AnUnackedEmptyFinIsResentAndBreaks) {
  auto q = make();
  int closed = 0;
  q.close_write(counter(closed), kWriteT0, list, wake);
  ASSERT_EQ(list.size(), 1u);
  list.clear();
  q.on_time_escape(kWriteT0 + 1000 * kWriteMs + 1, list, wake);
  EXPECT_EQ(list.size(), 1u);  // resent
  EXPECT_EQ(q.on_time_escape(kWriteT0 + 60'000 * kWriteMs + 1, list, wake), WriteQueue::Tick::Broke);
  wake_all(wake);
  EXPECT_EQ(closed, 1);
}

TEST_F(WriteQueueFixture, AWriteAfterALongQuietSpellDoesNotBreak) {
  auto q = make();
  const uint64_t later = kWriteT0 + 100'000 * kWriteMs;
  q.poll_write({}, bytes(10), later, list);
  EXPECT_EQ(q.last_ack_time(), later);
  EXPECT_EQ(q.on_time_escape(later + 1, list, wake), WriteQueue::Tick::Open);
  EXPECT_EQ(q.on_time_escape(later + 2, list, wake), WriteQueue::Tick::Open);
  EXPECT_FALSE(q.closed());
}

TEST_F(WriteQueueFixture, HostileAcksConfirmOnlyWhatWasSent) {
  auto q = make();
  q.poll_write({}, bytes(3000), kWriteT0, list);
  SessionData no_id;
  no_id.flags = SessionData::kAckPackageId | SessionData::kPackageId;  // no id part
  EXPECT_TRUE(q.on_ack(no_id, kWriteT0, list, wake));
  EXPECT_FALSE(q.on_ack(ack(UINT64_MAX, SessionData::kFinAck), kWriteT0 + 1, list, wake));
  // Both blocks confirmed; the nagle's bytes were never a block.
  EXPECT_EQ(q.send_queue().start(), 2584u);
  EXPECT_EQ(q.send_queue().queued(), 416u);
  EXPECT_FALSE(q.closed());
}

}  // namespace
}  // namespace tolm_yro::stream::package
