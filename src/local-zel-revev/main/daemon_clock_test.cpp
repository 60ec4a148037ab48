/*
 * Two coroutines on one `io_context` each sleep an hour twice while another thread stops their
 * shared clock, which must end the sleeps under way and those begun afterwards.
 */
#include "local_zel_revev/main/daemon_clock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <thread>

namespace local_zel_revev::main {
namespace {

TEST(DaemonClockTest, StopEndsEverySleepAndLaterOnes) {
  boost::asio::io_context ioc;
  auto clock = std::make_shared<DaemonClock>();
  int woke = 0;
  auto sleeper = [clock, &woke]() -> boost::asio::awaitable<void> {
    co_await clock->sleep(std::chrono::hours(1));
    ++woke;
    co_await clock->sleep(std::chrono::hours(1));
    ++woke;
  };
  boost::asio::co_spawn(ioc, sleeper, boost::asio::detached);
  boost::asio::co_spawn(ioc, sleeper, boost::asio::detached);
  EXPECT_FALSE(clock->stopped());
  // From another thread, as a signal handler's stop comes.
  std::thread stopper([clock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock->stop();
  });
  // Returns as soon as both coroutines finish; the 20 s only bound a failing run.
  ioc.run_for(std::chrono::seconds(20));
  stopper.join();
  EXPECT_TRUE(clock->stopped());
  // Two sleepers, two wakes each: the second sleep finds the stop already set and returns without
  // waiting.
  EXPECT_EQ(woke, 4);
  EXPECT_GT(clock->now(), 13358995200000000ull);  // after 2024-05-01
}

}  // namespace
}  // namespace local_zel_revev::main
