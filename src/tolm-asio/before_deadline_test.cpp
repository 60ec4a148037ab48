#include "tolm_asio/before_deadline.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolm_test/eventually.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An operation that waits `wait` on a timer of its own and tells whether it
// saw its wait cancelled.
asio::awaitable<int> sleeper(std::chrono::microseconds wait, std::shared_ptr<std::atomic<int>> ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  ended->store(ec ? 2 : 1);
  co_return 7;
}

std::optional<int> race_once(asio::io_context& ioc, std::chrono::microseconds op_wait,
                             std::chrono::microseconds limit, std::shared_ptr<std::atomic<int>> ended) {
  auto body = [op_wait, limit, ended]() -> asio::awaitable<std::optional<int>> {
    auto op = sleeper(op_wait, ended);
    auto race = tolm_asio::before_deadline(std::move(op), std::chrono::steady_clock::now() + limit);
    auto got = co_await std::move(race);
    co_return got;
  };
  auto fut = asio::co_spawn(ioc, body, asio::use_future);
  return fut.get();
}

class BeforeDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

TEST_F(BeforeDeadlineTest, ResultOrTimeoutAndTheLateOperationIsStopped) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(race_once(ioc_, 0us, 10s, ended), std::optional<int>(7));
  EXPECT_EQ(ended->load(), 1);

  ended = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(race_once(ioc_, std::chrono::microseconds(60s), 1ms, ended), std::nullopt);
  // Cancelled, not left waiting its minute: bounded wait for it to end.
  (void)tolm_test::eventually([&] { return ended->load() != 0; }, 2s);
  EXPECT_EQ(ended->load(), 2);
}

// Both reports at nearly the same time on four threads: the race between a
// branch that ends and one that starts or stops is where a parallel group's
// cancellation signal corrupted the heap. Every round gives one answer and
// the sanitizers see no fault.
TEST_F(BeforeDeadlineTest, NearTiesOnAThreadPool) {
  int results = 0;
  int timeouts = 0;
  for (int i = 0; i < 3000; ++i) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto got = race_once(ioc_, std::chrono::microseconds(i % 50), std::chrono::microseconds(25), ended);
    if (got) {
      EXPECT_EQ(*got, 7);
      ++results;
    } else {
      ++timeouts;
    }
  }
  EXPECT_EQ(results + timeouts, 3000);
}

}  // namespace
