#include "tolm_asio/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

namespace {

// Tells when its context's shutdown has begun: made after the context's
// other services, it is the first to be shut down.
struct ShutdownBegun final : boost::asio::execution_context::service {
  static inline boost::asio::execution_context::id id;
  ShutdownBegun(boost::asio::execution_context& ctx, std::promise<void>* begun)
      : boost::asio::execution_context::service(ctx), begun_(begun) {}
  void shutdown() override { begun_->set_value(); }
  std::promise<void>* begun_;
};

// A job that runs on while its context ends, and what its task saw.
struct HeldJob {
  std::promise<void> started;
  std::promise<void> begun;
  std::promise<void> ended;
  std::shared_future<void> begun_seen = begun.get_future().share();
  std::shared_future<void> ended_seen = ended.get_future().share();
  std::atomic<bool> ended_while_running{false};
  bool resumed = false;
};

boost::asio::awaitable<void> await_held(HeldJob& h, std::shared_ptr<int> held) {
  int seen = 0;
  (void)co_await tolm_asio::run_blocking([&h, &seen] {
    h.started.set_value();
    (void)h.begun_seen.wait_for(std::chrono::seconds(10));
    // The context's end must wait for this job; each bound is passed only
    // when it does.
    h.ended_while_running = h.ended_seen.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    seen = 7;  // the frame is still there
    return tolm_base::HalvoResult<int>(seen);
  });
  h.resumed = true;
}

// A caller's context ended while its job runs, as a test ends its context
// at once: the end waits for the job (it uses the task's frame), then frees
// the task unresumed, and nothing is posted into the freed context after
// (AddressSanitizer sees such a post).
TEST(RunBlockingTest, AContextEndedWhileItsJobRunsWaitsForItAndFreesTheTask) {
  auto in_frame = std::make_shared<int>(0);
  HeldJob h;
  std::optional<boost::asio::io_context> ctx(std::in_place);
  boost::asio::co_spawn(*ctx, await_held(h, in_frame), boost::asio::detached);
  ctx->poll();
  ASSERT_EQ(h.started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  boost::asio::make_service<ShutdownBegun>(*ctx, &h.begun);
  std::thread ender([&] {
    ctx.reset();
    h.ended.set_value();
  });
  ender.join();
  EXPECT_FALSE(h.ended_while_running);
  EXPECT_FALSE(h.resumed);
  EXPECT_EQ(in_frame.use_count(), 1);
}

}  // namespace
