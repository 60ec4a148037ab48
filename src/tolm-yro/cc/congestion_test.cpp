#include "tolm_yro/cc/congestion.h"

#include <gtest/gtest.h>

#include "tolm_yro/cc/bbr.h"
#include "tolm_yro/cc/ledbat.h"

namespace tolm_yro::cc {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr uint64_t kMss = 1292;
constexpr uint64_t kT0 = 13'000'000'000'000'000;  // some transport time

TEST(CongestionTest, FirstSampleSetsRtoFromTheDeviationFloor) {
  struct Case {
    Duration rtt;
    microseconds srtt, rto;
  };
  const Case cases[] = {
      {100ms, 100000us, 300000us},
      {10ms, 10000us, 210000us},
      {0ms, 1us, 200001us},      // a zero sample counts as 1 us
      {999ns, 1us, 200001us},    // below a microsecond, too
      {500ms, 500000us, 1500000us},  // 2 x rtt above the floor
  };
  for (const auto& c : cases) {
    Congestion cong(kMss, CcConfig{}, kT0);
    EXPECT_EQ(cong.rto(), 1s);
    EXPECT_EQ(cong.srtt(), 0s);
    cong.on_estimate(c.rtt, c.rtt / 2);
    EXPECT_EQ(cong.srtt(), c.srtt) << c.rtt.count();
    EXPECT_EQ(cong.rto(), c.rto) << c.rtt.count();
  }
}

TEST(CongestionTest, LaterSamplesSmoothAndTheDeviationDecaysToTheFloor) {
  Congestion cong(kMss, CcConfig{}, kT0);
  const std::pair<Duration, microseconds> steps[] = {
      {100ms, 300000us}, {300ms, 475000us}, {100ms, 471875us}, {100ms, 469140us}, {100ms, 429248us},
  };
  for (const auto& [rtt, rto] : steps) {
    cong.on_estimate(rtt, rtt / 2);
    EXPECT_EQ(cong.rto(), rto);
  }
  // Steady samples bring the rto down toward srtt + min_rto, never below.
  for (int i = 0; i < 200; ++i) cong.on_estimate(100ms, 50ms);
  EXPECT_GE(cong.rto(), cong.srtt() + 200ms);
  EXPECT_LE(cong.rto(), cong.srtt() + 201ms);
}

TEST(CongestionTest, TheConfigurationChoosesTheController) {
  CcConfig config;
  EXPECT_NE(dynamic_cast<BbrCongestion*>(&Congestion(kMss, config, kT0).controller()), nullptr);
  config.algorithm = LedbatConfig{};
  EXPECT_NE(dynamic_cast<LedbatCongestion*>(&Congestion(kMss, config, kT0).controller()), nullptr);
}

TEST(CongestionTest, EstimatesReachTheController) {
  CcConfig config;
  config.algorithm = LedbatConfig{};
  Congestion cong(kMss, config, kT0);
  cong.on_estimate(100ms, 50ms);
  auto& ledbat = dynamic_cast<LedbatCongestion&>(cong.controller());
  EXPECT_EQ(ledbat.current_history().back(), 50000);
  Congestion bbr(kMss, CcConfig{}, kT0);
  bbr.on_estimate(100ms, 50ms);
  EXPECT_EQ(dynamic_cast<BbrCongestion&>(bbr.controller()).rtt(), 100ms);
}

// ---- BBR ---------------------------------------------------------------------------

TEST(BbrCongestionTest, StartupAndProbeRtt) {
  BbrCongestion bbr(kMss, BbrConfig{});
  EXPECT_EQ(bbr.cwnd(), 258400u);
  // The first ack enters ProbeRtt; the window stays and does not grow. Bytes
  // in flight are already under 201 segments: the exit is due in 200 ms.
  bbr.on_ack(100000, 1292, 1292, kT0);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::ProbeRtt);
  EXPECT_EQ(bbr.cwnd(), 258400u);
  bbr.on_ack(100000, 1292, 1292, kT0 + 199999);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::ProbeRtt);
  EXPECT_EQ(bbr.cwnd(), 258400u);
  // Acked 0 is no round start: it does not end ProbeRtt.
  bbr.on_ack(100000, 0, 0, kT0 + 200000);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::ProbeRtt);
  // The 1292-byte ack 200 ms on ends it and already grows the window.
  bbr.on_ack(100000, 1292, 1292, kT0 + 200000);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::Startup);
  EXPECT_EQ(bbr.cwnd(), 259692u);
  bbr.on_ack(100000, 1000, 1000, kT0 + 300000);
  EXPECT_EQ(bbr.cwnd(), 260692u);
  // The next ProbeRtt begins only more than 10 s after the last one began.
  bbr.on_ack(100000, 8, 8, kT0 + 10'000'000);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::Startup);
  EXPECT_EQ(bbr.cwnd(), 260700u);
  bbr.on_ack(100000, 8, 8, kT0 + 10'000'001);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::ProbeRtt);
  EXPECT_EQ(bbr.cwnd(), 258400u);
}

TEST(BbrCongestionTest, ProbeRttWaitsForFlightUnderItsWindowPlusOneSegment) {
  BbrCongestion bbr(kMss, BbrConfig{});
  bbr.on_ack(259692, 1292, 1292, kT0);  // not under 201 segments: no exit time yet
  bbr.on_ack(259692, 1292, 1292, kT0 + 1'000'000);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::ProbeRtt);
  bbr.on_ack(259691, 1292, 1292, kT0 + 2'000'000);  // the exit is due 200 ms from here
  bbr.on_ack(0, 1292, 1292, kT0 + 2'199'999);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::ProbeRtt);
  bbr.on_ack(0, 1292, 1292, kT0 + 2'200'000);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::Startup);
}

TEST(BbrCongestionTest, ProbeRttWindowWithoutTheBdpIsTheMinimum) {
  BbrConfig config;
  config.probe_rtt_use_bdp = false;
  BbrCongestion bbr(kMss, config);
  bbr.on_ack(0, 1292, 1292, kT0);
  EXPECT_EQ(bbr.cwnd(), 2584u);
}

TEST(BbrCongestionTest, LossesAndTimeoutsLeaveTheWindowAndTheRto) {
  BbrCongestion bbr(kMss, BbrConfig{});
  bbr.on_loss(5000);
  EXPECT_EQ(bbr.on_no_resp(300ms, 0), 300ms);
  EXPECT_EQ(bbr.cwnd(), 258400u);
  EXPECT_EQ(bbr.loss(), 5000u);
  bbr.on_ack(0, 1, 1, kT0);
  EXPECT_EQ(bbr.loss(), 0u);
}

TEST(BbrCongestionTest, WindowSumsSaturate) {
  BbrConfig config;
  config.init_cwnd_segments = UINT64_MAX / 2;  // times 1292: saturates too
  BbrCongestion bbr(kMss, config);
  EXPECT_EQ(bbr.cwnd(), UINT64_MAX);
  bbr.on_ack(0, 1, 1, kT0);
  bbr.on_ack(0, UINT64_MAX, 1, kT0 + 300000);
  bbr.on_ack(0, UINT64_MAX, 1, kT0 + 300001);
  EXPECT_EQ(bbr.mode(), BbrCongestion::Mode::Startup);
  EXPECT_EQ(bbr.cwnd(), UINT64_MAX);
}

// ---- LEDBAT ------------------------------------------------------------------------

LedbatConfig ledbat_config() {
  LedbatConfig c;
  c.target = 100ms;
  c.min_cwnd = 2;
  c.gain = 1;
  c.history_size = 2;
  c.base_history_interval = 60s;
  return c;
}

TEST(LedbatCongestionTest, WindowFollowsTheQueuingDelay) {
  LedbatCongestion ledbat(kMss, ledbat_config(), kT0);
  EXPECT_EQ(ledbat.cwnd(), 2584u);
  struct Step {
    std::vector<Duration> delays;  // fed before the ack
    uint64_t acked;
    uint64_t cwnd;
  };
  const Step steps[] = {
      {{20ms}, 2584, 3876},        // no queuing: a full window adds the gain
      {{}, 10000, 4376},           // more than the window: cwnd / acked of the gain
      {{220ms, 220ms}, 4376, 3084},  // queuing twice the target removes the gain
      {{}, 10000, 2686},
      {{1020ms, 1020ms}, 2686, 2584},  // far above: held at the minimum
  };
  for (const auto& s : steps) {
    for (auto d : s.delays) ledbat.on_estimate(2 * d, 3 * d, d);
    ledbat.on_ack(0, s.acked, s.acked, kT0);
    EXPECT_EQ(ledbat.cwnd(), s.cwnd) << s.acked;
  }
}

TEST(LedbatCongestionTest, LossAndNoResponse) {
  LedbatCongestion ledbat(kMss, ledbat_config(), kT0);
  ledbat.on_ack(0, 2584, 2584, kT0);
  ledbat.on_ack(0, 3876, 3876, kT0);
  ledbat.on_ack(0, 5168, 5168, kT0);
  EXPECT_EQ(ledbat.cwnd(), 6460u);
  ledbat.on_loss(1);
  EXPECT_EQ(ledbat.cwnd(), 3230u);
  ledbat.on_loss(1);
  EXPECT_EQ(ledbat.cwnd(), 2584u);  // not below the minimum
  ledbat.on_ack(0, 2584, 2584, kT0);
  EXPECT_EQ(ledbat.on_no_resp(300ms, 0), 600ms);
  EXPECT_EQ(ledbat.cwnd(), 2584u);
}

TEST(LedbatCongestionTest, BaseHistoryRotatesOncePerInterval) {
  LedbatCongestion ledbat(kMss, ledbat_config(), kT0);
  ledbat.on_estimate(0s, 0s, 20ms);
  const auto e = LedbatCongestion::kEmpty;
  EXPECT_EQ(ledbat.base_history(), (std::vector<int64_t>{e, 20000}));
  // Made one interval before its creation: exactly one interval is not yet.
  ledbat.on_time_escape(kT0);
  EXPECT_EQ(ledbat.base_history(), (std::vector<int64_t>{e, 20000}));
  ledbat.on_time_escape(kT0 + 1);
  EXPECT_EQ(ledbat.base_history(), (std::vector<int64_t>{20000, e}));
  EXPECT_EQ(ledbat.current_history(), (std::vector<int64_t>{e, 20000}));
  ledbat.on_time_escape(kT0 + 60'000'001);  // exactly one interval after the last
  EXPECT_EQ(ledbat.base_history(), (std::vector<int64_t>{20000, e}));
  ledbat.on_time_escape(kT0 + 60'000'002);  // two rotations empty both histories
  EXPECT_EQ(ledbat.base_history(), (std::vector<int64_t>{e, e}));
  EXPECT_EQ(ledbat.current_history(), (std::vector<int64_t>{e, e}));
  ledbat.on_time_escape(kT0);  // a time before the last rotation changes nothing
  EXPECT_EQ(ledbat.base_history(), (std::vector<int64_t>{e, e}));
  // Empty histories read as no queuing: the window grows again.
  ledbat.on_ack(0, 2584, 2584, kT0);
  EXPECT_EQ(ledbat.cwnd(), 3876u);
}

TEST(LedbatCongestionTest, DegenerateSettingsStayFinite) {
  LedbatConfig c = ledbat_config();
  c.target = 0s;
  c.min_cwnd = 0;
  c.history_size = 0;  // at least one slot
  LedbatCongestion ledbat(kMss, c, 5);
  EXPECT_EQ(ledbat.base_history().size(), 1u);
  ledbat.on_ack(0, 0, 0, 5);  // 0 / 0 everywhere
  EXPECT_EQ(ledbat.cwnd(), 0u);
  ledbat.on_estimate(0s, 0s, 1s);
  ledbat.on_ack(0, 100, 100, 5);  // a ratio of 0: NaN gives no change
  EXPECT_EQ(ledbat.cwnd(), 0u);
  EXPECT_EQ(ledbat.on_no_resp(Duration::max(), 0), Duration::max());
}

}  // namespace
}  // namespace tolm_yro::cc
