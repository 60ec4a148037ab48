#include "tolm_yro/ndn/channel/tunnel/udp_channel_tunnel.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/fake_session_channel.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_yro::ndn::channel {
namespace {

using namespace std::chrono_literals;
using test::kSec;
using test::kStart;

// Hands out up to `per_tick` pieces of 100 data bytes until reset.
class CountingSource final : public PieceSource {
 public:
  size_t next_piece(std::span<uint8_t> buf) override {
    if (given >= per_tick) return 0;
    ++given;
    if (clock) {
      // Making a piece takes a moment, as on a running clock.
      if (first_made == 0) first_made = clock->now();
      clock->advance(1us);
    }
    auto rest = PieceData::encode_header(buf, TempSeq(7), ChunkId(), PieceDesc::range(given, 1416));
    if (!rest.ok()) return 0;
    return 1 + PieceData::header_len + 100;
  }
  void on_pieces_delivered(uint64_t sent_at, bool answered) override { delivered.emplace_back(sent_at, answered); }
  size_t per_tick = 1;
  size_t given = 0;
  types::ManualScheduler* clock = nullptr;
  uint64_t first_made = 0;
  std::vector<std::pair<uint64_t, bool>> delivered;
};

struct UdpRig {
  std::shared_ptr<types::ManualScheduler> clock = std::make_shared<types::ManualScheduler>(kStart);
  std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
  std::shared_ptr<stack::test::FakeTunnel> raw = std::make_shared<stack::test::FakeTunnel>(
      types::EndpointPair{stack::test::ep("udp", "127.0.0.1:1000"), stack::test::ep("udp", "127.0.0.1:2000")},
      tunnel::ProxyType::none(), std::weak_ptr<tunnel::TunnelOwner>());
  std::shared_ptr<UdpChannelTunnel> tunnel;

  explicit UdpRig(const stack::NdnChannelConfig& config = {}) {
    raw->set_state(tunnel::TunnelState::active(77));
    tunnel = UdpChannelTunnel::create(source, "Channel{local:a, remote:b}", config, 10ms, clock, raw, 77);
    tunnel->set_next_est_seq_for_test(100);
  }
  // One tick after `step`, with `pieces` for the channel to give.
  HalvoResult<void> tick(std::chrono::microseconds step, size_t pieces) {
    clock->advance(step);
    source->per_tick = pieces;
    source->given = 0;
    return tunnel->on_time_escape(clock->now());
  }
  // The estimate sequence of a sent piece (0: none).
  uint32_t est_seq_of(size_t sent) const {
    return raw::load_be<uint32_t>(raw->raw_sent.at(sent).data() + 8 + PieceData::kEstSeqOffset);
  }
  // That of the last piece sent, which closes its round.
  TempSeq last_est_seq() const { return TempSeq(est_seq_of(raw->raw_sent.size() - 1)); }
};

// An answer tells the channel that what went out up to the answered round
// arrived, by a time no earlier than when any piece of the round was made:
// the sessions that made them may then send past their first window.
TEST(UdpChannelTunnelTest, AnAnswerCoversEveryPieceOfItsRound) {
  UdpRig rig;
  rig.source->clock = rig.clock.get();
  ASSERT_TRUE(rig.tick(0us, 5).ok());
  ASSERT_EQ(rig.raw->raw_sent.size(), 5u);
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{TempSeq(100), 5}).ok());
  ASSERT_EQ(rig.source->delivered.size(), 1u);
  EXPECT_GE(rig.source->delivered[0].first, rig.source->first_made + 4);
  EXPECT_TRUE(rig.source->delivered[0].second);  // the remote said so
  // An answer to no round tells nothing.
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{TempSeq(100), 5}).ok());
  EXPECT_EQ(rig.source->delivered.size(), 1u);
}

TEST(UdpChannelTunnelTest, OnlyTheLastPieceOfARoundCarriesTheEstimateSequence) {
  UdpRig rig;
  ASSERT_TRUE(rig.tick(0us, 2).ok());
  ASSERT_EQ(rig.raw->raw_sent.size(), 2u);
  EXPECT_EQ(rig.raw->raw_sent[0].size(), 8u + 48u + 100u);
  EXPECT_EQ(rig.est_seq_of(0), 0u);
  EXPECT_EQ(rig.est_seq_of(1), 100u);
  auto v = rig.tunnel->send_view();
  EXPECT_EQ(v.records, 1u);
  EXPECT_EQ(v.on_air, 2u);
  // Nothing to give: no record.
  ASSERT_TRUE(rig.tick(1000us, 0).ok());
  EXPECT_EQ(rig.tunnel->send_view().records, 1u);
  // The window bounds a round: what is on air counts against it.
  const uint64_t window = v.cwnd / UdpChannelTunnel::kPieceLen;
  ASSERT_TRUE(rig.tick(1000us, 100000).ok());
  EXPECT_EQ(rig.raw->raw_sent.size(), 2u + (window - 2));
  EXPECT_EQ(rig.tunnel->send_view().on_air, window);
}

// A round longer than a batch carries an estimate sequence on the last
// piece of each batch of 64 and on its own last: when the answers of the
// first batches are lost, the next one's covers them, and the round's
// pieces leave what is on air without waiting for a time-out.
TEST(UdpChannelTunnelTest, EachBatchOfARoundCarriesAnEstimateSequence) {
  UdpRig rig;
  ASSERT_TRUE(rig.tick(0us, 150).ok());
  ASSERT_EQ(rig.raw->raw_sent.size(), 150u);
  std::vector<std::pair<size_t, uint32_t>> marked;
  for (size_t i = 0; i < 150; ++i) {
    if (rig.est_seq_of(i) != 0) marked.emplace_back(i, rig.est_seq_of(i));
  }
  const std::vector<std::pair<size_t, uint32_t>> expected{{63, 100}, {127, 101}, {149, 102}};
  EXPECT_EQ(marked, expected);
  EXPECT_EQ(rig.tunnel->send_view().records, 3u);
  EXPECT_EQ(rig.tunnel->send_view().on_air, 150u);
  rig.clock->advance(2ms);
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{TempSeq(101), 128}).ok());
  auto v = rig.tunnel->send_view();
  EXPECT_EQ(v.records, 1u);
  EXPECT_EQ(v.on_air, 22u);
  EXPECT_EQ(v.delivery_rate, 64000u);  // the round's first 128 pieces in 2 ms
}

TEST(UdpChannelTunnelTest, OutcomeRoundsWithoutAnswersBreakOnTheEleventh) {
  UdpRig rig;
  ASSERT_TRUE(rig.tick(0us, 1).ok());
  // (loss rounds, no-response rounds) after each round with a timed-out
  // record: rounds 4 and 8 are no-response outcomes (defaults 3 and 10).
  const std::vector<std::pair<uint32_t, uint32_t>> rounds{{1, 1}, {2, 2}, {3, 3}, {0, 4}, {1, 5},
                                                          {2, 6}, {3, 7}, {0, 8}, {1, 9}, {2, 10}};
  for (size_t i = 0; i < rounds.size(); ++i) {
    auto r = rig.tick(1100ms, 1);
    ASSERT_TRUE(r.ok()) << "round " << i + 1;
    auto v = rig.tunnel->send_view();
    EXPECT_EQ(v.loss_rounds, rounds[i].first) << "round " << i + 1;
    EXPECT_EQ(v.no_resp_rounds, rounds[i].second) << "round " << i + 1;
    EXPECT_EQ(v.records, 1u);  // the timed-out one dropped, this tick's added
    EXPECT_EQ(v.on_air, 1u);
  }
  const size_t sent = rig.raw->raw_sent.size();
  auto r = rig.tick(1100ms, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "udp outcome break");
  EXPECT_EQ(rig.raw->raw_sent.size(), sent);  // nothing sent in that tick
  auto v = rig.tunnel->send_view();
  EXPECT_EQ(v.records, 0u);
  EXPECT_EQ(v.on_air, 0u);
  EXPECT_EQ(v.no_resp_rounds, 0u);
}

TEST(UdpChannelTunnelTest, AnAnswerAcknowledgesItsRoundAndEveryOlderOne) {
  UdpRig rig;
  ASSERT_TRUE(rig.tick(0us, 1).ok());
  ASSERT_TRUE(rig.tick(1100ms, 2).ok());  // the first round times out: one loss round
  ASSERT_TRUE(rig.tick(10ms, 3).ok());
  ASSERT_TRUE(rig.tick(10ms, 4).ok());
  auto v = rig.tunnel->send_view();
  ASSERT_EQ(v.records, 3u);  // est_seq 101, 102, 103
  EXPECT_EQ(v.on_air, 9u);
  EXPECT_EQ(v.loss_rounds, 1u);
  // Unknown and repeated answers change nothing.
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{TempSeq(100), 1}).ok());
  EXPECT_EQ(rig.tunnel->send_view().records, 3u);
  rig.clock->advance(20ms);
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{TempSeq(102), 5}).ok());
  v = rig.tunnel->send_view();
  EXPECT_EQ(v.records, 1u);
  EXPECT_EQ(v.on_air, 4u);
  EXPECT_EQ(v.loss_rounds, 0u);
  EXPECT_EQ(v.no_resp_rounds, 0u);
  // The rtt sample (30 ms) set the rto.
  EXPECT_LT(v.rto, 1s);
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{TempSeq(102), 5}).ok());
  EXPECT_EQ(rig.tunnel->send_view().records, 1u);
}

// With the default controller the window grows once answers come: each
// answer is a round start, so the rtt probe ends and the window follows
// what was delivered.
TEST(UdpChannelTunnelTest, AnswersGrowTheDefaultControllersWindow) {
  UdpRig rig;
  const uint64_t first = rig.tunnel->send_view().cwnd;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(rig.tick(100ms, 100000).ok());
    rig.clock->advance(5ms);
    const TempSeq last(rig.est_seq_of(rig.raw->raw_sent.size() - 1));
    ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{last, 1}).ok());
  }
  EXPECT_GT(rig.tunnel->send_view().cwnd, first);
}

// The default controller with a window that never bounds a tick here.
stack::NdnChannelConfig wide_window() {
  stack::NdnChannelConfig config;
  stack::BbrConfig bbr;
  bbr.init_cwnd_segments = 100000;
  config.cc.algorithm = bbr;
  return config;
}

// The window of the default controller only grows, so it alone would let a
// tick burst out whatever the sessions hold. Once answers give a delivery
// rate, a tick keeps at most twice that rate over the tick's span and the
// round trip on air (the span at least the 10 ms tick, at most two ticks):
// over a tick's span alone, a round trip longer than the tick would carry
// less each round than the answers showed, down to the least.
TEST(UdpChannelTunnelTest, ATickSendsWhatTheDeliveryRateAllows) {
  UdpRig rig(wide_window());
  const uint64_t first_window = UdpChannelTunnel::kStartPieces;
  ASSERT_TRUE(rig.tick(0us, 100000).ok());  // no rate yet: the start allowance
  ASSERT_EQ(rig.raw->raw_sent.size(), first_window);
  EXPECT_EQ(rig.tunnel->send_view().delivery_rate, 0u);
  ASSERT_TRUE(rig.tick(45ms, 100000).ok());  // the allowance is on air: nothing
  ASSERT_EQ(rig.raw->raw_sent.size(), first_window);
  // The round is answered 50 ms after it went out.
  rig.clock->advance(5ms);
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{rig.last_est_seq(), first_window}).ok());
  auto v = rig.tunnel->send_view();
  const uint64_t rate = first_window * 20;  // pieces per second
  EXPECT_EQ(v.delivery_rate, rate);
  ASSERT_GT(v.cwnd / UdpChannelTunnel::kPieceLen, 100 * rate / 100);  // never what bounds here
  struct Step {
    std::chrono::microseconds after;
    uint64_t sent;
    uint64_t on_air;
  };
  // The round trip was 50 ms.
  const std::vector<Step> steps{
      {5ms, 2 * rate * 60 / 1000, 2 * rate * 60 / 1000},  // 10 ms since the last tick
      {10ms, 0, 2 * rate * 60 / 1000},                    // what is on air counts against it
      {50ms, 2 * rate * 10 / 1000, 2 * rate * 70 / 1000},  // a late tick: two ticks' span at most
      {1ms, 0, 2 * rate * 70 / 1000},                     // an early one: one tick's span at least
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const size_t before = rig.raw->raw_sent.size();
    ASSERT_TRUE(rig.tick(steps[i].after, 100000).ok()) << "step " << i;
    EXPECT_EQ(rig.raw->raw_sent.size() - before, steps[i].sent) << "step " << i;
    EXPECT_EQ(rig.tunnel->send_view().on_air, steps[i].on_air) << "step " << i;
  }
}

// However fast the answers come, what a tick keeps on air stays within what
// the receiver's socket buffer takes at once (a tick's pieces arrive there
// as one burst), and a rate never counts more pieces than the receiver did.
TEST(UdpChannelTunnelTest, TheOnAirLimitHoldsToTheReceiversCountAndBuffer) {
  UdpRig rig(wide_window());
  ASSERT_TRUE(rig.tick(0us, 100000).ok());
  rig.clock->advance(1ms);
  // The receiver counted 50 of the 200: 50 pieces in 1 ms.
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{rig.last_est_seq(), 50}).ok());
  EXPECT_EQ(rig.tunnel->send_view().delivery_rate, 50000u);
  ASSERT_TRUE(rig.tick(9ms, 100000).ok());
  ASSERT_EQ(rig.raw->raw_sent.size(), 200u + 1100u);  // 2 × 50000/s × (10 ms + 1 ms)
  rig.clock->advance(100us);
  ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{rig.last_est_seq(), 1050}).ok());  // 1000 of the 1100
  EXPECT_EQ(rig.tunnel->send_view().delivery_rate, 10000000u);  // 1000 in 100 us
  const size_t before = rig.raw->raw_sent.size();
  ASSERT_TRUE(rig.tick(9900us, 100000).ok());
  EXPECT_EQ(rig.raw->raw_sent.size() - before, UdpChannelTunnel::kMaxOnAirPieces);
}

// A rate says nothing of a receiver that has been idle (it may be busy
// setting up its next chunk when the burst comes): once nothing was on air
// and nothing sent for more than ten ticks, a tick starts again from the
// start allowance.
TEST(UdpChannelTunnelTest, AfterIdlingATickStartsAgainFromTheStartAllowance) {
  struct Case {
    int quiet_ticks;  // of 10 ms each, from 20 ms after the last send
    uint64_t sent;
  };
  // 90 ms after the last send the rate holds (2 × 102400 pieces/s × (10 ms
  // + the 2 ms round trip), past the burst bound); just past 100 ms it is
  // gone.
  const std::vector<Case> cases{{7, UdpChannelTunnel::kMaxOnAirPieces}, {8, UdpChannelTunnel::kStartPieces}};
  for (const auto& c : cases) {
    UdpRig rig(wide_window());
    ASSERT_TRUE(rig.tick(0us, 100000).ok());
    rig.clock->advance(2ms);
    ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{rig.last_est_seq(), 200}).ok());
    ASSERT_EQ(rig.tunnel->send_view().delivery_rate, 100000u);  // 200 pieces in 2 ms
    ASSERT_TRUE(rig.tick(8ms, 100000).ok());
    // 2 × 100000/s × (10 ms + 2 ms), within the burst bound.
    ASSERT_EQ(rig.raw->raw_sent.size(), 200u + UdpChannelTunnel::kMaxOnAirPieces);
    rig.clock->advance(20ms);
    ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{rig.last_est_seq(), 2248}).ok());
    ASSERT_EQ(rig.tunnel->send_view().on_air, 0u);
    ASSERT_EQ(rig.tunnel->send_view().delivery_rate, 102400u);  // 2048 pieces in 20 ms
    for (int i = 0; i < c.quiet_ticks; ++i) ASSERT_TRUE(rig.tick(10ms, 0).ok());
    const size_t before = rig.raw->raw_sent.size();
    ASSERT_TRUE(rig.tick(1us, 100000).ok());
    EXPECT_EQ(rig.raw->raw_sent.size() - before, c.sent) << c.quiet_ticks << " quiet ticks";
  }
}

TEST(UdpChannelTunnelTest, ARecordSentNowNeverTimesOutInThisTick) {
  UdpRig rig;
  ASSERT_TRUE(rig.tick(0us, 1).ok());
  ASSERT_TRUE(rig.tick(0us, 0).ok());
  EXPECT_EQ(rig.tunnel->send_view().loss_rounds, 0u);
  EXPECT_EQ(rig.tunnel->send_view().records, 1u);
}

TEST(UdpChannelTunnelTest, TheReceiverAnswersOnlyEstimateSequencesAfterTheLastAnswered) {
  UdpRig rig;
  auto piece = [](std::optional<uint32_t> est) {
    PieceData p;
    if (est) p.est_seq = TempSeq(*est);
    p.session_id = TempSeq(7);
    return p;
  };
  struct Case {
    std::optional<uint32_t> est;
    bool answered;
    uint64_t recved;
  };
  const std::vector<Case> cases{{std::nullopt, false, 1}, {5, true, 2},          {5, false, 3},
                                {4, false, 4},            {0xFFFFFFF0, false, 5}, {6, true, 6}};
  for (const auto& c : cases) {
    const size_t before = rig.raw->raw_sent.size();
    ASSERT_TRUE(rig.tunnel->on_piece_data(piece(c.est)).ok());
    EXPECT_EQ(rig.tunnel->recved(), c.recved);
    ASSERT_EQ(rig.raw->raw_sent.size(), before + (c.answered ? 1 : 0)) << c.recved;
    if (!c.answered) continue;
    const auto& sent = rig.raw->raw_sent.back();
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(sent[8], 0x62);
    EXPECT_EQ(raw::load_be<uint32_t>(sent.data() + 9), *c.est);
    EXPECT_EQ(raw::load_be<uint64_t>(sent.data() + 13), c.recved);
  }
  // After 0xFFFFFFF0 was answered, 5 comes after it on the circle.
  UdpRig wrap;
  ASSERT_TRUE(wrap.tunnel->on_piece_data(piece(0xFFFFFFF0)).ok());
  ASSERT_TRUE(wrap.tunnel->on_piece_data(piece(5)).ok());
  EXPECT_EQ(wrap.raw->raw_sent.size(), 2u);
}

}  // namespace
}  // namespace tolm_yro::ndn::channel
