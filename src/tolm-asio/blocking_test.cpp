#include "tolm_asio/blocking.h"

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
        // Named first: GCC 12 destroys a temporary inside a co_await expression
        // twice, so a capturing lambda is never written inline there.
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
