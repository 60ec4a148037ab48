#include "tolm_base/log/backoff_limiter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tolm_base::log {
namespace {

constexpr uint64_t kSecond = 1'000'000;

// The lines of a loop that fails on a back-off of 60 s doubling to an hour
// (each pass a second early or late by its own work): the first seven steps'
// lines pass, then one a day, each with the count held back; a day of
// success starts the schedule over.
TEST(BackoffLogLimiterTest, OncePerStepOfTheLoopsBackOffThenOnceADay) {
  BackoffLogLimiter limiter;
  uint64_t now = 1000 * kSecond;
  uint64_t delay = 60;
  // (pass index, suppressed) of every line that passed.
  std::vector<std::pair<int, uint64_t>> passed;
  for (int pass = 0; pass < 60; ++pass) {
    uint64_t held = 0;
    const uint64_t jitter = pass % 2 == 0 ? 0 : 2 * kSecond;
    if (limiter.allow_at(now + jitter - (pass % 3 == 0 ? kSecond : 0), held)) passed.emplace_back(pass, held);
    now += delay * kSecond;
    delay = std::min<uint64_t>(delay * 2, 3600);
  }
  // 0 .. 6 at 0, 60, 180, ... 3780 s; 7 at 7380 s ends the schedule; then a
  // day of hourly passes is held back: 21 of them.
  const std::vector<std::pair<int, uint64_t>> want = {{0, 0}, {1, 0}, {2, 0},  {3, 0},  {4, 0},
                                                      {5, 0}, {6, 0}, {7, 0}, {29, 21}, {51, 21}};
  EXPECT_EQ(passed, want);

  // The loop got through: its next failure is a day later.
  now += 86400 * kSecond;
  uint64_t held = 99;
  EXPECT_TRUE(limiter.allow_at(now, held));
  EXPECT_EQ(held, 8U);  // passes 52 .. 59
  EXPECT_FALSE(limiter.allow_at(now + 30 * kSecond, held));
  EXPECT_TRUE(limiter.allow_at(now + 60 * kSecond, held));
  EXPECT_EQ(held, 1U);
  // A clock that went back holds the line.
  EXPECT_FALSE(limiter.allow_at(now, held));
}

}  // namespace
}  // namespace tolm_base::log
