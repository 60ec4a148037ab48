// The loops' waits: the back-off sequence, and the test clock that ends a
// loop instead of sleeping.
#include "zel_rivo_revev/revev_challenge/revev_clock.h"

#include <gtest/gtest.h>

#include "tolm_test/run_coro.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

// Feeds each wait back in as the previous one, as a loop does, and collects the whole sequence.
std::vector<uint64_t> waits_after(uint64_t interval, const std::vector<bool>& results) {
  std::vector<uint64_t> out;
  uint64_t wait = interval;
  for (bool ok : results) {
    wait = next_backoff_wait(wait, interval, ok);
    out.push_back(wait);
  }
  return out;
}

TEST(BackoffTest, DoublesToTheCapAndResetsOnSuccess) {
  // The fourth failure would double 14400 to 28800 and is cut to 21600. A success goes straight
  // back to the interval.
  EXPECT_EQ(waits_after(1800, {false, false, false, false, false, true, false}),
            (std::vector<uint64_t>{3600, 7200, 14400, 21600, 21600, 1800, 3600}));
  // An interval above the cap: the first failure already waits the cap.
  EXPECT_EQ(waits_after(30000, {false, false, true}), (std::vector<uint64_t>{21600, 21600, 30000}));
  EXPECT_EQ(waits_after(20000, {false}), (std::vector<uint64_t>{21600}));
  // Both sides of the cap: 10799 doubles to 21598, just below it, and only the next failure
  // reaches it.
  EXPECT_EQ(waits_after(10799, {false, false}), (std::vector<uint64_t>{21598, 21600}));
  EXPECT_EQ(waits_after(10800, {false}), (std::vector<uint64_t>{21600}));
  static_assert(next_backoff_wait(5, 5, true) == 5);
}

TEST(ManualRevevClockTest, SleepsAdvanceTimeAndTheBudgetStopsTheLoop) {
  auto clock = std::make_shared<ManualRevevClock>(1000, 2);
  size_t hooked = 0;
  clock->set_on_sleep([&](size_t) { ++hooked; });
  int passes = tolm_test::run_coro([clock]() -> boost::asio::awaitable<int> {
    int n = 0;
    for (;;) {
      ++n;
      co_await clock->sleep(std::chrono::seconds(5));
      if (clock->stopped()) co_return n;
    }
  });
  // A budget of two lets two sleeps through and the third stops the loop. That third sleep still
  // counts for the hook and the waits, but time moves by only two times five seconds.
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(hooked, 3u);
  EXPECT_EQ(clock->waits(), (std::vector<uint64_t>{5, 5, 5}));
  EXPECT_EQ(clock->now(), 1000u + 10000000u);
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
