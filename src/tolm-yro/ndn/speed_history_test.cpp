#include "tolm_yro/ndn/speed_history.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace tolm_yro::ndn {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kS = 1000000;  // one interval of the defaults, in microseconds
constexpr uint64_t kT0 = 1700000000 * kS;

SpeedHistory make(uint32_t initial, stack::SpeedHistorySettings s = {}) {
  auto h = SpeedHistory::create(initial, s, kT0);
  EXPECT_TRUE(h.ok());
  return *h;
}

std::vector<double> samples(const SpeedHistory& h) { return {h.samples().begin(), h.samples().end()}; }

TEST(SpeedHistoryTest, SettingsThatKeepNoSampleAreRefused) {
  struct Case {
    const char* name;
    stack::SpeedHistorySettings s;
    bool ok;
    uint64_t capacity;
  };
  const Case cases[] = {
      {"defaults", {}, true, 20},
      {"window of one interval", {0.5, 1s, 1s}, true, 1},
      {"window cut down to whole intervals", {0.5, 3s, 10s}, true, 3},
      {"zero interval", {0.5, 0s, 20s}, false, 0},
      {"interval under a microsecond", {0.5, 500ns, 20s}, false, 0},
      {"window under one interval", {0.5, 2s, 1s}, false, 0},
  };
  for (const auto& c : cases) {
    auto h = SpeedHistory::create(5, c.s, kT0);
    ASSERT_EQ(h.ok(), c.ok) << c.name;
    if (!h.ok()) {
      EXPECT_EQ(h.error().code(), tolm_base::HalvoErrorCode::InvalidParam) << c.name;
      continue;
    }
    EXPECT_EQ(h->capacity(), c.capacity) << c.name;
    EXPECT_EQ(samples(*h), std::vector<double>{5}) << c.name;
    EXPECT_EQ(h->last_update(), kT0) << c.name;
  }
}

TEST(SpeedHistoryTest, WholeIntervalsRecordAndPartOnesOnlyMoveTheClock) {
  SpeedHistory h = make(100);
  h.update(50, kT0 + 3 * kS + kS / 2);
  EXPECT_EQ(samples(h), (std::vector<double>{12.5, 12.5, 25, 50}));
  EXPECT_EQ(h.last_update(), kT0 + 3 * kS + kS / 2);
  EXPECT_EQ(h.latest(), 50u);
  EXPECT_EQ(h.average(), 25u);
  // 0.6 of an interval later: nothing recorded, the clock still moves, so
  // another 0.6 records nothing either.
  h.update(80, kT0 + 4 * kS + kS / 10);
  h.update(80, kT0 + 4 * kS + 7 * kS / 10);
  EXPECT_EQ(samples(h), (std::vector<double>{12.5, 12.5, 25, 50}));
  EXPECT_EQ(h.last_update(), kT0 + 4 * kS + 7 * kS / 10);
  // No value repeats the newest sample; a clock that did not move does nothing.
  h.update(std::nullopt, kT0 + 5 * kS + 7 * kS / 10);
  EXPECT_EQ(samples(h), (std::vector<double>{6.25, 6.25, 12.5, 25, 50}));
  h.update(1, kT0);
  EXPECT_EQ(h.samples().size(), 5u);
}

TEST(SpeedHistoryTest, IdleGapsAndRunsPastCapacity) {
  // An idle gap the owner reports as 0 decays the history toward 0.
  SpeedHistory idle = make(1000);
  idle.update(0, kT0 + 5 * kS);
  EXPECT_EQ(idle.latest(), 0u);
  EXPECT_EQ(idle.average(), 5u);  // 1000 / 2^5 over 6 samples
  // More intervals than the capacity: exactly `capacity` samples, the oldest
  // decayed capacity - 1 times. Without a value the newest sample is read
  // before the history is cleared.
  for (std::optional<uint32_t> value : {std::optional<uint32_t>{}, std::optional<uint32_t>{400}}) {
    SpeedHistory h = make(400);
    h.update(value, kT0 + 25 * kS);
    ASSERT_EQ(h.samples().size(), 20u);
    EXPECT_DOUBLE_EQ(h.samples().front(), 400 * std::pow(0.5, 19));
    EXPECT_EQ(h.samples().back(), 400);
    EXPECT_EQ(h.latest(), 400u);
    EXPECT_EQ(h.last_update(), kT0 + 25 * kS);
  }
  // Exactly the capacity: the first sample has just dropped out.
  SpeedHistory full = make(9);
  full.update(4, kT0 + 20 * kS);
  ASSERT_EQ(full.samples().size(), 20u);
  EXPECT_DOUBLE_EQ(full.samples().front(), 4 * std::pow(0.5, 19));
  // A long run keeps the size bounded.
  for (uint64_t t = 1; t <= 100; ++t) full.update(4, kT0 + 20 * kS + t * kS);
  EXPECT_EQ(full.samples().size(), 20u);
}

TEST(SpeedHistoryTest, ReadsAreClampedToU32) {
  SpeedHistory h = make(UINT32_MAX, {2.0, 1s, 20s});
  h.update(UINT32_MAX, kT0 + 2 * kS);
  EXPECT_EQ(h.latest(), UINT32_MAX);
  EXPECT_EQ(h.average(), UINT32_MAX);  // the decayed-up samples pass 2^32
  SpeedHistory neg = make(10, {-1.0, 1s, 20s});
  neg.update(std::nullopt, kT0 + 1 * kS);
  EXPECT_EQ(neg.samples().front(), -10);
  EXPECT_EQ(neg.average(), 0u);
}

}  // namespace
}  // namespace tolm_yro::ndn
