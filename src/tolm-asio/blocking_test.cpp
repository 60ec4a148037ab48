#include "tolm_asio/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolm_base/base/result.h"

namespace {

TEST(RunBlockingTest, RunsOffTheExecutorAndResumesOnIt) {
  boost::asio::io_context ioc;
  auto io_thread = std::this_thread::get_id();
  auto fut = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<tolm_base::HalvoResult<std::thread::id>> {
        auto r = co_await tolm_asio::run_blocking(
            [] { return tolm_base::HalvoResult<std::thread::id>(std::this_thread::get_id()); });
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
        co_return r;
      },
      boost::asio::use_future);
  ioc.run();
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(*r, io_thread);
}

TEST(RunBlockingTest, CarriesErrors) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(
      ioc,
      []() -> boost::asio::awaitable<tolm_base::HalvoResult<int>> {
        co_return co_await tolm_asio::run_blocking([] {
          return tolm_base::HalvoResult<int>(
              tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "gone"));
        });
      },
      boost::asio::use_future);
  ioc.run();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "gone");
}

}  // namespace

namespace {

// Captures that own memory survive the trip to the pool and back exactly once.
TEST(RunBlockingTest, OwningCapturesAreFreedOnce) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(
      ioc,
      []() -> boost::asio::awaitable<tolm_base::HalvoResult<size_t>> {
        std::vector<std::string> parts(64, std::string(100, 'x'));
        std::string path = "/some/long/path/that/does/not/fit/in/small/string/storage";
        auto job = [parts, path] {
          return tolm_base::HalvoResult<size_t>(parts.size() * parts[0].size() + path.size());
        };
        co_return co_await tolm_asio::run_blocking(std::move(job));
      },
      boost::asio::use_future);
  ioc.run();
  auto r = fut.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 64u * 100u + 57u);
}

}  // namespace

namespace {

// The caller's side of one run: its context's thread sets `received` once
// the value is back; copies the pool leaves behind (moved from) wait at
// their end for that, then for the test to let them go, each wait bounded.
struct Gate {
  std::thread::id pool_side;
  std::atomic<bool> received{false};
  std::promise<void> let_go;
  std::shared_future<void> open = let_go.get_future().share();
};

struct LeavesLate {
  std::shared_ptr<Gate> gate;
  bool moved_from = false;
  LeavesLate() = default;
  explicit LeavesLate(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  LeavesLate(LeavesLate&& other) noexcept : gate(other.gate) { other.moved_from = true; }
  LeavesLate& operator=(LeavesLate&& other) noexcept {
    gate = other.gate;
    other.moved_from = true;
    return *this;
  }
  ~LeavesLate() {
    if (!moved_from || !gate || std::this_thread::get_id() != gate->pool_side) return;
    for (int i = 0; i < 50 && !gate->received; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gate->received) (void)gate->open.wait_for(std::chrono::seconds(5));
  }
};

// A caller's context stopped and gone while the pool thread still tidies up
// after handing the result back, as a test's threads end theirs: the pool
// must hold nothing of that context by then (it held the caller's work to
// the end of its own task, and let it go into the freed scheduler).
TEST(RunBlockingTest, ThePoolHoldsNothingOfTheCallerOnceTheResultIsBack) {
  auto gate = std::make_shared<Gate>();
  {
    boost::asio::io_context ioc;
    auto guard = boost::asio::make_work_guard(ioc);
    std::thread io([&ioc] { ioc.run(); });
    auto fut = boost::asio::co_spawn(
        ioc,
        [gate]() -> boost::asio::awaitable<bool> {
          auto job = [gate] {
            gate->pool_side = std::this_thread::get_id();
            return LeavesLate(gate);
          };
          auto got = co_await tolm_asio::run_blocking(std::move(job));
          gate->received = true;
          co_return !got.moved_from;
        },
        boost::asio::use_future);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    guard.reset();
    ioc.stop();
    io.join();
  }
  gate->let_go.set_value();
  // The pool's last steps come at once; ASan and UBSan watch them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
