#include "pool_core.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tolm_test/db_options.h"
#include "tolm_test/eventually.h"
#include "tolm_test/test_db.h"

namespace tolm_sql::detail {
namespace {

using namespace std::chrono_literals;

// A connection handed back after a waiter began to receive but before its
// wait started (another thread gives it back in that gap) must reach the
// waiter at once, not sit undelivered until the acquire time-out, with
// every waiter behind it queued.
TEST(PoolCoreTest, AWaiterServedBeforeItsWaitStartsTakesTheConnectionAtOnce) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  const MysqlConnectOptions o = tolm_test::db_options(db);
  PoolSettings settings;
  settings.max_connections = 1;
  // Far past the bound below: a waiter that sleeps it out fails the test.
  settings.acquire_timeout = 600s;
  auto core = std::make_shared<PoolCore>(o, settings, LogTargets{"pool_test", "pool_test"});
  std::unique_ptr<RawConn> held;
  std::atomic<bool> finished{false};
  bool served = false;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          auto warm = co_await core->warm_up();
          auto first = co_await core->acquire("pool_test");
          if (warm.ok() && first.ok()) {
            held = std::move(*first);
            core->between_receive_and_wait_for_test = [&] {
              core->release(std::move(held));
              // The receive's handler runs meanwhile, here or on the
              // context's other thread.
              std::this_thread::sleep_for(50ms);
            };
            auto second = co_await core->acquire("pool_test");
            served = second.ok() && *second != nullptr;
            if (served) core->release(std::move(*second));
          }
          finished = true;
        },
        boost::asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    (void)tolm_test::eventually([&] { return finished.load(); }, 30s, 100ms);
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  EXPECT_TRUE(finished.load()) << "the waiter slept out its acquire time-out";
  EXPECT_TRUE(served);
  EXPECT_EQ(core->info().open, 1u);
}

}  // namespace
}  // namespace tolm_sql::detail
