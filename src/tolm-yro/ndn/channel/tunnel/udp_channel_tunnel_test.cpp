#include "tolm_yro/ndn/channel/tunnel/udp_channel_tunnel.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "ndn/channel/fake_session_channel.h"
#include "stack/test_stack.h"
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
    auto rest = PieceData::encode_header(buf, TempSeq(7), ChunkId(), PieceDesc::range(given, 1416));
    if (!rest.ok()) return 0;
    return 1 + PieceData::header_len + 100;
  }
  size_t per_tick = 1;
  size_t given = 0;
};

struct UdpRig {
  std::shared_ptr<types::ManualScheduler> clock = std::make_shared<types::ManualScheduler>(kStart);
  std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
  std::shared_ptr<stack::test::FakeTunnel> raw = std::make_shared<stack::test::FakeTunnel>(
      types::EndpointPair{stack::test::ep("udp", "127.0.0.1:1000"), stack::test::ep("udp", "127.0.0.1:2000")},
      tunnel::ProxyType::none(), std::weak_ptr<tunnel::TunnelOwner>());
  std::shared_ptr<UdpChannelTunnel> tunnel;

  UdpRig() {
    raw->set_state(tunnel::TunnelState::active(77));
    tunnel = UdpChannelTunnel::create(source, "Channel{local:a, remote:b}", stack::NdnChannelConfig{}, clock, raw, 77);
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
};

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
  uint32_t next = 100;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(rig.tick(100ms, 100000).ok());
    rig.clock->advance(5ms);
    ASSERT_TRUE(rig.tunnel->on_resp_estimate(RespEstimate{TempSeq(next++), 1}).ok());
  }
  EXPECT_GT(rig.tunnel->send_view().cwnd, first);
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
